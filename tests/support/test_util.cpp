/*
 * Helpers shared by the tests: temporary directories, whole-file reads and writes, child programs
 * run with a time limit and captured output, processes run as uid 65534, and small network and
 * query-string probes. run_program and NobodyProcess build every argument and environment string
 * before starting the child, and they add the test's sanitizer settings to an explicit
 * environment. sanitizer_report finds a sanitizer's report in captured standard error, and
 * run_program turns any such report into a test failure. Helpers that need root answer nullopt or
 * a skip reason without it. Children that fail before running report the reason through a pipe, so
 * a program's own exit status is not mistaken for such a failure.
 */
#include "support/test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

// environ is the test process's own environment, which a NobodyProcess gets unchanged when it is
// given no env.
extern char** environ;

namespace fernwick_desktop::testing {

namespace {
std::string tmp_base() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp.
  return base && *base ? base : "/tmp";
}
}  // namespace

TempDir::TempDir() : TempDir(tmp_base()) {}

TempDir::TempDir(const std::string& parent) {
  // mkdtemp replaces the six X's in the buffer itself, which is why it is given templ.data().
  std::string templ = parent + "/fernwick-test-XXXXXX";
  // The throw means a constructed TempDir always names a directory that exists.
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed in " + parent);
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore permissions a test may have taken away, so removal succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Each directory is made 0700 when the iterator reaches it, before increment descends into it,
    // so a directory the test left unreadable can still be listed; symlinks are not followed.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(path_.c_str(), 0700);
  // Errors are collected in ec and ignored, so the destructor never throws.
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, const std::string& content, int mode) {
  // Missing parent directories are created first; a failure here throws.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  // The chmod comes after the content is written, so a mode such as 0400 does not stop the write.
  f.close();
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A missing or unreadable file answers nullopt, whereas an empty file answers "".
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

int file_mode(const std::string& path) {
  struct stat st{};
  // lstat reports a symlink's own mode, not its target's; a missing path gives -1.
  if (::lstat(path.c_str(), &st) != 0) return -1;
  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type: a regular
  // file with mode 0644 gives 0644.
  return static_cast<int>(st.st_mode & 07777);
}

void write_script(const std::string& path, const std::string& body) {
  // Mode 0755 lets run_program start the script directly.
  write_file(path, "#!/bin/sh\n" + body, 0755);
}

RunResult run_program(const RunOptions& options, const std::string& program) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 actions still give the child
  // plain descriptors 0, 1 and 2.
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Without stdin_data the child reads /dev/null and sees end of file at once.
  if (options.stdin_data) {
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);

  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  // add_sanitizer_options only adds names the caller's env lacks, so a value the caller gave wins.
  auto env = options.env;
  add_sanitizer_options(env);
  std::vector<std::string> env_s;
  for (auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid;
  // program must be a path: plain posix_spawn does not search PATH.
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) throw std::runtime_error("posix_spawn failed");

  if (options.stdin_data) {
    // A program may stop reading its input early; that must end this write,
    // not the test process.
    std::signal(SIGPIPE, SIG_IGN);
    std::string_view rest = *options.stdin_data;
    while (!rest.empty()) {
      ssize_t n = ::write(in_pipe[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  ::close(in_pipe[1]);
  // The read end is closed, so the child's writes to standard output find no reader and result.out
  // stays empty.
  if (options.close_stdout) {
    ::close(out_pipe[0]);
    out_pipe[0] = -1;
  }

  RunResult result;
  // The deadline is counted from here, after the input has been written.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeout_ms);
  std::vector<pollfd> fds;
  // Both pipes are read together, so neither can fill up and stall the child.
  if (out_pipe[0] >= 0) fds.push_back({out_pipe[0], POLLIN, 0});
  fds.push_back({err_pipe[0], POLLIN, 0});
  while (!fds.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // On timeout the child is killed and any output not yet read is dropped; the status then reads
    // 137, that is 128 plus SIGKILL.
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    // A failed poll, such as one ended by EINTR, is retried until the deadline.
    if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0) continue;
    for (std::size_t i = 0; i < fds.size();) {
      if (fds[i].revents) {
        char buf[4096];
        // revents also reports POLLHUP; read then returns 0 once the pipe is drained, and the pipe
        // is dropped.
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          (fds[i].fd == err_pipe[0] ? result.err : result.out).append(buf, static_cast<std::size_t>(n));
        } else {
          ::close(fds[i].fd);
          // i is not advanced, because erase moves the next entry into place i.
          fds.erase(fds.begin() + static_cast<long>(i));
          continue;
        }
      }
      ++i;
    }
  }
  // Pipes still open after a timeout are closed here.
  for (auto& f : fds) ::close(f.fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // For example, exit(2) gives 2 and SIGKILL gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // A sanitizer report fails the test, but the result is still returned to the caller.
  if (auto report = sanitizer_report(result.err); !report.empty()) ADD_FAILURE() << program << ":\n" << report;
  return result;
}

void add_sanitizer_options(std::map<std::string, std::string>& env) {
  // try_emplace leaves any value already in env in place.
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) env.try_emplace(name, value);
}

std::string sanitizer_report(const std::string& err) {
  std::size_t first = std::string::npos;
  // The earliest position of any marker wins.
  for (const char* marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "ThreadSanitizer:",
                             "runtime error: ", "UndefinedBehaviorSanitizer"})
    first = std::min(first, err.find(marker));
  if (first == std::string::npos) return {};
  std::size_t line = err.rfind('\n', first);
  // Returns from the start of the marker's line to the end of err, so the report's whole tail is
  // kept, along with any prefix on that line.
  return err.substr(line == std::string::npos ? 0 : line + 1);
}

}  // namespace fernwick_desktop::testing

namespace fernwick_desktop::testing {
namespace {

// The exit status of a child that could not drop privileges; it also writes
// why to its report pipe, so a body that returns the same number is not
// taken for it.
constexpr int kCannotDrop = 250;
// A child that was never told to go.
constexpr int kNoGo = 251;

// In the forked child: becomes uid/gid 65534 or exits, saying why.
void drop_to_nobody(int report_fd) {
  // The order matters: groups and gid can be changed only while still root, and setuid gives that
  // up.
  const char* failed = ::setgroups(0, nullptr) != 0 ? "setgroups"
                       : ::setgid(65534) != 0      ? "setgid"
                       : ::setuid(65534) != 0      ? "setuid"
                                                   : nullptr;
  // On success this returns, and the caller goes on to run the body as uid 65534.
  if (!failed) return;
  std::string why = std::string(failed) + ": " + std::strerror(errno);
  (void)!::write(report_fd, why.data(), why.size());
  ::_exit(kCannotDrop);
}

// Waits for the child and reads how it ended; see run_as_nobody.
std::optional<int> child_result(int pid, int report_fd) {
  int status = 0;
  // waitpid is retried only when a signal interrupts it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Read only once the child has gone: a process it left behind may still
  // hold the pipe open.
  char buf[256];
  // The read end is non-blocking, so this returns at once; n > 0 only when drop_to_nobody wrote a
  // reason.
  ssize_t n = ::read(report_fd, buf, sizeof buf);
  ::close(report_fd);
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    // kCannotDrop together with a reason means privileges could not be dropped, and nullopt lets
    // the caller skip; the same code without a reason is the body's own result.
    if (code == kCannotDrop && n > 0) return std::nullopt;
    // kNoGo comes from NobodyChild's child, which read no byte because the go pipe closed without
    // go().
    if (code == kNoGo) ADD_FAILURE() << "the child running as uid 65534 exited before it was told to go";
    return code;
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    ADD_FAILURE() << "the child running as uid 65534 was killed by signal " << sig << " (" << ::strsignal(sig) << ")";
    // For example, SIGSEGV (11) gives 139.
    return 128 + sig;
  }
  ADD_FAILURE() << "the child running as uid 65534 ended with wait status " << status;
  return 255;
}

// A pipe whose read end never blocks and whose ends close on exec.
bool report_pipe(int fds[2]) {
  // The report ends close if the child executes another program.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  return true;
}

}  // namespace

std::optional<int> run_as_nobody(const std::function<int()>& body) {
  // Without root the answer is nullopt, which the caller treats as a skip.
  if (::geteuid() != 0) return std::nullopt;
  int report[2];
  if (!report_pipe(report)) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return 255;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    // Runs before the body, so the body never runs unless the drop succeeded.
    drop_to_nobody(report[1]);
    ::_exit(body());
  }
  ::close(report[1]);
  // The parent's write end is closed before this check, so the read end sees only what the child
  // writes.
  if (pid < 0) {
    ::close(report[0]);
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return 255;
  }
  // Blocks until the child ends.
  return child_result(pid, report[0]);
}

// The child is forked now and drops privileges at once, but its body waits until go() writes one
// byte.
NobodyChild::NobodyChild(const std::function<int()>& body) {
  // Any early return here leaves no child running.
  if (::geteuid() != 0) return;
  int go[2], report[2];
  if (::pipe(go) != 0) return;
  if (!report_pipe(report)) {
    ::close(go[0]);
    ::close(go[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(go[1]);
    ::close(report[0]);
    drop_to_nobody(report[1]);
    char c;
    // End of file here means the parent closed the write end without go(), as the destructor does.
    if (::read(go[0], &c, 1) != 1) ::_exit(kNoGo);
    ::_exit(body());
  }
  ::close(go[0]);
  ::close(report[1]);
  go_fd_ = go[1];
  report_fd_ = report[0];
}

NobodyChild::~NobodyChild() {
  // Closing the go pipe first gives a child still waiting end of file, so it exits with kNoGo and
  // the waitpid below does not hang.
  if (go_fd_ >= 0) ::close(go_fd_);
  if (report_fd_ >= 0) ::close(report_fd_);
  // After go() pid_ is -1, so a child is never waited for twice.
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
}

std::optional<int> NobodyChild::go() {
  // Reached without root, after a failed start, or on a second call to go().
  if (pid_ <= 0) {
    if (::geteuid() != 0) return std::nullopt;
    ADD_FAILURE() << "could not start the child that runs as uid 65534";
    return 255;
  }
  (void)!::write(go_fd_, "g", 1);
  ::close(go_fd_);
  go_fd_ = -1;
  // The fields are cleared before child_result, so the destructor has nothing left to close or
  // wait for.
  int pid = pid_, report = report_fd_;
  pid_ = -1;
  report_fd_ = -1;
  return child_result(pid, report);
}
}  // namespace fernwick_desktop::testing

namespace fernwick_desktop::testing {
// Reads until the blank line that ends an HTTP head; bytes read past it stay in the result, and
// end of file or an error returns what has arrived so far.
std::string read_request_head(int fd) {
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
  }
  return request;
}
}  // namespace fernwick_desktop::testing

namespace fernwick_desktop::testing {

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // done() is checked at least once, even with a zero limit, and then every 20 ms.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace fernwick_desktop::testing

namespace fernwick_desktop::testing {

namespace {

// -1 marks a character that is not a hex digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // In form encoding, '+' stands for a space.
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      // "%41" becomes 'A', and i skips the two digits; a '%' without two hex digits after it, as
      // in "%zz", is kept as it is.
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// Splits at '&' and takes the key up to the first '='. The first pair whose decoded key matches
// answers its decoded value: "a=1&b=x+y" with name "b" gives "x y". A key without '=' gives "",
// and an absent key gives nullopt.
std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    auto eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    if (form_decode(key) == name)
      return eq == std::string_view::npos ? std::string{} : form_decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

}  // namespace fernwick_desktop::testing

namespace fernwick_desktop::testing {

std::optional<std::string> system_daemon_program() {
  for (const char* path : {"/usr/local/bin/fernwick", "/usr/bin/fernwick"}) {
    struct stat st{};
    // Only a regular file with some execute bit set counts, and the first path in the list wins.
    if (::stat(path, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111)) return path;
  }
  return std::nullopt;
}

bool loopback_port_in_use(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool in_use = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return in_use;
}

std::optional<std::string> lan_address() {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return std::nullopt;
  std::optional<std::string> found;
  // Stops at the first match, in getifaddrs order.
  for (ifaddrs* at = all; at && !found; at = at->ifa_next) {
    // Skips entries with no address, addresses that are not IPv4, and interfaces that are down.
    if (!at->ifa_addr || at->ifa_addr->sa_family != AF_INET || !(at->ifa_flags & IFF_UP)) continue;
    auto* in = reinterpret_cast<sockaddr_in*>(at->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) found = text;
  }
  ::freeifaddrs(all);
  return found;
}

bool has_ipv6_loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  // Binding ::1 at port 0 succeeds only when IPv6 is available and holds its loopback address.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace fernwick_desktop::testing

namespace fernwick_desktop::testing {
namespace {

// Whether every directory from the root down to `dir` lets others through.
bool searchable_by_others(const std::string& dir) {
  std::error_code ec;
  // weakly_canonical resolves symlinks, so the directories actually crossed are the ones checked.
  auto path = std::filesystem::weakly_canonical(dir, ec);
  if (ec) return false;
  std::filesystem::path walked;
  // Iterating a path gives "/" first and then each name, so every prefix from the root down must
  // be a directory with the others' execute bit.
  for (const auto& part : path) {
    walked /= part;
    struct stat st{};
    if (::stat(walked.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !(st.st_mode & S_IXOTH)) return false;
  }
  return true;
}

std::string shared_parent() {
  std::string base = tmp_base();
  // /tmp is used without this check.
  return searchable_by_others(base) ? base : "/tmp";
}

// A program run as uid 65534 exits with these when it never got to run:
// 125 when privileges could not be dropped, 127 when it could not be started.
constexpr int kNobodyCannotDrop = 125;
constexpr int kNobodyCannotStart = 127;
// The longest output kept while waiting for a newline, 64 KiB.
constexpr std::size_t kMaxLine = 64 * 1024;

// What the child reports before it exits in place of running the program.
struct StartFailure {
  int step;
  int error;
};
// Indexed by the step number that fail() sends from the child: 0 to 2 are the privilege drop, 3 is
// the standard descriptors, and 4 is execve.
constexpr const char* kSteps[] = {"setgroups", "setgid", "setuid", "stdin/stdout", "execve"};

}  // namespace

// 0777 lets uid 65534 create files in the directory.
SharedTempDir::SharedTempDir() : TempDir(shared_parent()) { ::chmod(path().c_str(), 0777); }

NobodyProcess::NobodyProcess(const std::string& program, const std::vector<std::string>& args,
                             const std::optional<std::map<std::string, std::string>>& env) {
  if (::geteuid() != 0) {
    skip_reason_ = "not running as root (euid " + std::to_string(::geteuid()) +
                   "): cannot start a program as uid 65534";
    return;
  }
  // Everything the child uses is made before fork: other threads of the test
  // may hold locks, so the child makes async-signal-safe calls only.
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  std::vector<char*> envp;
  // Without env, the child gets the test process's environment as it is, sanitizer settings
  // included.
  char** child_env = environ;
  if (env) {
    auto all = *env;
    add_sanitizer_options(all);
    for (auto& [k, v] : all) env_s.push_back(k + "=" + v);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    child_env = envp.data();
  }

  int out[2], report[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    // errno is captured when fail is called, before write can change it, and is sent together with
    // the step number.
    auto fail = [&](int step, int code) {
      StartFailure f{step, errno};
      (void)!::write(report[1], &f, sizeof f);
      ::_exit(code);
    };
    // Started as from a shell, not with what the test blocked or ignored.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Standard output goes to the pipe, while standard error stays the test's.
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out[1], 1) < 0) fail(3, kNobodyCannotStart);
    if (::setgroups(0, nullptr) != 0) fail(0, kNobodyCannotDrop);
    if (::setgid(65534) != 0) fail(1, kNobodyCannotDrop);
    if (::setuid(65534) != 0) fail(2, kNobodyCannotDrop);
    ::execve(argv[0], argv.data(), child_env);
    // Reached only when execve failed.
    fail(4, kNobodyCannotStart);
  }
  ::close(out[1]);
  ::close(report[1]);
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    ::close(out[0]);
    ::close(report[0]);
    return;
  }
  // The report pipe closes on exec: end of file with nothing in it means the
  // program runs.
  StartFailure failure{};
  ssize_t n;
  // Blocks until the child either executes the program, which closes the write end, or writes its
  // failure and exits.
  while ((n = ::read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  // The program is running, and its output pipe is kept for wait_line.
  if (n == 0) {
    pid_ = pid;
    out_fd_ = out[0];
    return;
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A short report or a step out of range is not trusted, and the wait status is shown instead.
  const bool known = n == static_cast<ssize_t>(sizeof failure) && failure.step >= 0 && failure.step <= 4;
  const std::string why = known ? std::string(kSteps[failure.step]) + ": " + std::strerror(failure.error)
                                : "the child ended with wait status " + std::to_string(status);
  // Only a failed privilege drop that exited with 125 becomes a skip; failures with the
  // descriptors or execve fail the test.
  if (known && failure.step <= 2 && WIFEXITED(status) && WEXITSTATUS(status) == kNobodyCannotDrop)
    skip_reason_ = "cannot drop privileges to uid/gid 65534: " + why;
  else
    ADD_FAILURE() << "cannot start " << program << " as uid 65534: " << why;
}

NobodyProcess::~NobodyProcess() {
  // terminate does nothing when no program is running.
  terminate();
  if (out_fd_ >= 0) ::close(out_fd_);
}

std::optional<std::string> NobodyProcess::wait_line(std::string_view prefix, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Complete lines are taken in order, and those without the prefix are dropped for good.
    for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      // After an overlong line was cleared, its remainder up to the next newline is dropped first.
      if (std::exchange(skipping_, false)) continue;
      if (line.starts_with(prefix)) return line;
    }
    // The output is the other user's: an endless line must not grow without bound.
    if (pending_.size() > kMaxLine) {
      pending_.clear();
      // The rest of that line, up to its newline, is then dropped by the loop above.
      skipping_ = true;
    }
    // Lines already buffered are served first; once the output has ended and none match, the
    // answer is nullopt.
    if (out_fd_ < 0 || out_ended_) return std::nullopt;
    // Rounded up, so the wait never ends before the limit.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    // poll also returns on hang-up; read then gives 0 and marks the output as ended.
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t got = ::read(out_fd_, buf, sizeof buf);
    if (got > 0) {
      pending_.append(buf, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      out_ended_ = true;
    }
  }
}

void NobodyProcess::signal(int sig) {
  // Does nothing when no program runs or it has already been reaped.
  if (pid_ > 0) ::kill(pid_, sig);
}

// Sends SIGTERM and checks every 10 ms; once the grace period is over it sends SIGKILL and waits.
// It answers the exit code or 128 plus the signal, so a program ended by SIGTERM gives 143, and -1
// when there is nothing to wait for.
int NobodyProcess::terminate(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    // Any waitpid error other than EINTR means there is no child to reap here, and pid_ is
    // dropped.
    if (r < 0 && errno != EINTR) {
      pid_ = -1;
      return -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Cleared so that a second call, or the destructor, does nothing.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace fernwick_desktop::testing
