// Helpers shared by the tests: private temporary directories, files, and
// running the built program with a controlled environment.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fernwick_desktop::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it.
// mkdtemp makes it mode 0700: only its owner (and root) can reach inside.
class TempDir {
 public:
  TempDir();
  explicit TempDir(const std::string& parent);  // under `parent` instead
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

void write_file(const std::string& path, const std::string& content, int mode = 0644);
std::optional<std::string> read_file(const std::string& path);
int file_mode(const std::string& path);  // permission bits, -1 when missing
// Writes an executable shell script (creating parent directories).
void write_script(const std::string& path, const std::string& body);

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct RunOptions {
  std::vector<std::string> args{};
  // The whole environment of the child; nothing is inherited.
  std::map<std::string, std::string> env{};
  std::optional<std::string> stdin_data{};  // absent: stdin is /dev/null
  bool close_stdout = false;              // stdout is a pipe whose reader is gone
  int timeout_ms = 30000;
};

// Runs `program` (default: the built fernwick-desktop) and collects both streams.
// A sanitizer report in its standard error fails the calling test.
RunResult run_program(const RunOptions& options, const std::string& program = FERNWICK_BINARY);

// Sanitized builds: the sanitizer settings of the test's own environment
// (ASAN_OPTIONS, LSAN_OPTIONS, UBSAN_OPTIONS, TSAN_OPTIONS) that `env` does
// not set itself, so a child with an otherwise complete environment reports
// the way the test does.
void add_sanitizer_options(std::map<std::string, std::string>& env);
// The first sanitizer report in a child's standard error, from its first line
// on; empty when there is none.
std::string sanitizer_report(const std::string& err);

}  // namespace fernwick_desktop::testing

#include <functional>

namespace fernwick_desktop::testing {
// Runs `body` in a forked child that has dropped to uid/gid 65534 and answers
// its return value. Nothing only when the child could not drop privileges
// (not root, or the system refused): the one case a caller may skip. A child
// that ended any other way (a signal, an exit before its body returned)
// fails the calling test with what happened and answers 128 + signal (or
// its exit status), never a success.
std::optional<int> run_as_nobody(const std::function<int()>& body);
}  // namespace fernwick_desktop::testing

namespace fernwick_desktop::testing {
// Forking a process whose other threads hold locks can leave the child stuck
// on them. This forks at construction, before the test starts any thread; the
// child drops to uid/gid 65534 and runs `body` only once go() is called, so
// the body must learn what the parent made since then from files.
class NobodyChild {
 public:
  explicit NobodyChild(const std::function<int()>& body);
  ~NobodyChild();
  NobodyChild(const NobodyChild&) = delete;
  NobodyChild& operator=(const NobodyChild&) = delete;
  // Lets the child run and answers its result as run_as_nobody does.
  std::optional<int> go();

 private:
  int pid_ = -1;
  int go_fd_ = -1;
  int report_fd_ = -1;  // why the child could not drop privileges
};
}  // namespace fernwick_desktop::testing

namespace fernwick_desktop::testing {
// Reads from a connected socket until an HTTP request head has arrived (or
// the peer stops sending); answers what was read.
std::string read_request_head(int fd);
}  // namespace fernwick_desktop::testing

#include <chrono>

namespace fernwick_desktop::testing {
// Polls `done` every 20 ms until it holds (true) or `limit` has passed (false).
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));
}  // namespace fernwick_desktop::testing

#include <string_view>

namespace fernwick_desktop::testing {
// The value of `name` in a query made by URLSearchParams, decoded.
std::optional<std::string> query_param(std::string_view query, std::string_view name);
}  // namespace fernwick_desktop::testing

namespace fernwick_desktop::testing {
// What this machine holds beyond the test's reach, for the few cases whose
// answer depends on it; found without the code under test.
//
// The daemon program a system-wide install put where the program looks after
// PATH (/usr/local/bin, then /usr/bin); nothing when there is none.
std::optional<std::string> system_daemon_program();
// Whether something accepts connections on 127.0.0.1:`port`.
bool loopback_port_in_use(int port);
// Whether this machine has the IPv6 loopback address ::1 to listen on.
bool has_ipv6_loopback();
// A non-loopback IPv4 address of this machine, if it has one.
std::optional<std::string> lan_address();
}  // namespace fernwick_desktop::testing

#include <sys/types.h>

namespace fernwick_desktop::testing {
// A TempDir that uid 65534 can reach and write in, mode 0777: under $TMPDIR
// when every directory on the way is searchable by others, else under /tmp.
// What uid 65534 creates there the test, as root, reads and removes with it.
class SharedTempDir : public TempDir {
 public:
  SharedTempDir();
};

// A program run as uid/gid 65534 (no supplementary groups), for a test in
// which another local user holds a port or a file: stdin is /dev/null,
// stdout a pipe read through wait_line, stderr and the working directory the
// test's own. Ended (SIGTERM, then SIGKILL) and reaped at destruction.
//
//   NobodyProcess other(FAKE_DAEMON_BINARY, {"--port", "0"});
//   if (!other.dropped()) GTEST_SKIP() << other.skip_reason();
//   auto line = other.wait_line("listening on ", 10s);
class NobodyProcess {
 public:
  // `env`: the whole environment of the program (plus the test's sanitizer
  // settings, as run_program adds them); nothing: the test's environment.
  NobodyProcess(const std::string& program, const std::vector<std::string>& args,
                const std::optional<std::map<std::string, std::string>>& env = std::nullopt);
  ~NobodyProcess();
  NobodyProcess(const NobodyProcess&) = delete;
  NobodyProcess& operator=(const NobodyProcess&) = delete;

  // False only when privileges cannot be dropped here (the test is not root,
  // or the system refused): then nothing runs and skip_reason() says why.
  // Anything else that keeps the program from starting (pipe, fork, execve)
  // fails the calling test instead, with dropped() true and pid() -1.
  bool dropped() const { return skip_reason_.empty(); }
  const std::string& skip_reason() const { return skip_reason_; }
  pid_t pid() const { return pid_; }  // -1 when it does not run or was reaped

  // The next whole line of output (without its newline) that starts with
  // `prefix`; earlier lines are consumed. Nothing when `limit` passes first or
  // the output ends. A line longer than 64 KiB is skipped unread.
  std::optional<std::string> wait_line(std::string_view prefix, std::chrono::milliseconds limit);
  void signal(int sig);  // no-op once reaped
  // Sends SIGTERM, waits up to `grace`, then SIGKILL; reaps it and answers
  // its exit status, or 128 + signal. -1 when it was not running.
  int terminate(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  bool out_ended_ = false;
  bool skipping_ = false;  // inside an overlong line, up to its newline
  std::string pending_;    // output read but not yet a whole line
  std::string skip_reason_;
};
}  // namespace fernwick_desktop::testing
