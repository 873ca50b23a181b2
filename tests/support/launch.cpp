/*
 * Starts a program in a forked child with exactly the given environment plus the test's sanitizer
 * settings, and tracks it until it ends. The constructor builds argv and envp as owned strings
 * before fork, so the child only redirects descriptors and calls execve. wait polls with WNOHANG
 * and marks the process as exited. The destructor kills and reaps a process that is still running.
 * Whichever of wait or the destructor comes first reads the standard-error file and reports any
 * sanitizer report, once only, guarded by checked_.
 */
#include "support/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace fernwick_desktop::testing {

using namespace std::chrono_literals;

Launch::Launch(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
               std::string err_path, const std::string& program)
    : err_path_(std::move(err_path)) {
  // argv[0] is the program path, which execve also uses as the file to run, so `program` must be a
  // path and is not looked up in PATH.
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  auto full_env = env;
  // Checked before add_sanitizer_options, so only an ASAN_OPTIONS taken from the test's own
  // environment gets the extra flag; a value the caller gave is passed through unchanged.
  bool own_asan_options = env.contains("ASAN_OPTIONS");
  add_sanitizer_options(full_env);
  // This toolchain's LeakSanitizer crashes while it walks the dynamic
  // thread-local storage that ASan tracks through __tls_get_addr, which the
  // windowed program has plenty of (its module and GTK come in by dlopen).
  // Without that tracking the leak check at quit runs; memory held only from
  // such storage would show as a leak, so a report is never hidden.
  if (!own_asan_options && full_env.contains("ASAN_OPTIONS")) full_env["ASAN_OPTIONS"] += ":intercept_tls_get_addr=0";
  std::vector<std::string> env_s;
  // The map keeps its keys sorted, so the child's environment is in name order, with each name
  // once.
  for (const auto& [k, v] : full_env) env_s.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  // These pointers point into argv_s and env_s, which live until the constructor returns and so
  // outlive the child's execve call.
  for (auto& a : argv_s) argv.push_back(a.data());
  for (auto& e : env_s) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    int null = ::open("/dev/null", O_RDWR);
    // O_TRUNC empties the file at each launch, so err() shows only this run's standard error.
    int errfd = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(errfd, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
}

Launch::~Launch() {
  // exited_ is set only by wait, so a process never waited for is killed and reaped here and
  // leaves no zombie.
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Runs after the process is gone, so its standard error is complete; it does nothing when wait
  // already checked.
  if (pid_ > 0) check_sanitizer_report();
}

void Launch::check_sanitizer_report() {
  if (checked_) return;
  checked_ = true;
  if (auto report = sanitizer_report(err()); !report.empty()) ADD_FAILURE() << err_path_ << ":\n" << report;
}

std::optional<int> Launch::wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      check_sanitizer_report();
      // Example: exit(3) gives 3, and a process killed by SIGKILL (9) gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Checked after one waitpid, so a zero limit still looks once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

// wait(0ms) reaps a process that has ended, so this call can set exited_ and trigger the sanitizer
// check.
bool Launch::running() { return !exited_ && !wait(0ms); }

// A missing file reads as empty.
std::string Launch::err() const { return read_file(err_path_).value_or(""); }

std::map<std::string, std::string> desktop_env(const std::string& home) {
  std::string runtime = home + "/run";
  ::mkdir(runtime.c_str(), 0700);
  std::map<std::string, std::string> e{{"HOME", home},
                                       {"PATH", home + "/bin:/usr/bin:/bin"},
                                       {"XDG_RUNTIME_DIR", runtime},
                                       {"XDG_DATA_HOME", home + "/data"},
                                       {"XDG_CACHE_HOME", home + "/cache"}};
  // Each name is copied only when it is set in the test's environment; names that are absent stay
  // absent for the program.
  for (const char* name : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "WEBKIT_DISABLE_COMPOSITING_MODE",
                           "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"})
    if (const char* v = std::getenv(name)) e[name] = v;
  return e;
}

}  // namespace fernwick_desktop::testing
