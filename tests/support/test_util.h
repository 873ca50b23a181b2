// Helpers shared by the tests: private temporary directories, files, and
// running the built program with a controlled environment.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fernwick_desktop::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir();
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
}  // namespace fernwick_desktop::testing
