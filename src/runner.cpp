/*
 * Runs an external program to the end and returns what it printed, and opens web links through it.
 * run_program starts the program with standard input on /dev/null and its output and error streams
 * on two pipes. It reads both pipes until each closes, then waits for the child. On exit status 0
 * it returns the trimmed text of both streams; otherwise it returns an error naming the command,
 * how it ended, and that text. open_link only passes http(s) links to xdg-open and reports any
 * failure as a diagnostic instead of returning it.
 */
#include "runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "fileio.h"
#include "stderr_line.h"
#include "text.h"

extern char** environ;

namespace fernwick_desktop::runner {
namespace {

// A normal exit gives "exit status: 3"; a signal gives its number and abbreviation, for example 9
// gives "signal: 9 (SIGKILL)", plus a note when core was dumped.
std::string status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  int sig = WTERMSIG(status);
  const char* name = sigabbrev_np(sig);
  std::string text = fmt::format("signal: {} (SIG{})", sig, name ? name : "UNKNOWN");
  if (WCOREDUMP(status)) text += " (core dumped)";
  return text;
}

}  // namespace

std::expected<std::string, std::string> run_program(std::string_view program, const std::vector<std::string>& args) {
  std::string prog(program);
  int out[2], err[2];
  // The pipes are close-on-exec, so the child keeps only the copies that dup2 puts on descriptors
  // 1 and 2.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(fmt::format("run {}: {}", prog, fileio::os_error(errno)));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return std::unexpected(fmt::format("run {}: {}", prog, fileio::os_error(e)));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // Children get default signal handling and an empty mask, whatever ours are.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_s{prog};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawnp reports a missing or unrunnable program as its result
  // (glibc uses a private error pipe), never as exit status 127.
  int rc = ::posix_spawnp(&pid, prog.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  // The parent's write ends are closed first; without that, the reads below would never see end of
  // file.
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return std::unexpected(fmt::format("run {}: {}", prog, fileio::os_error(rc)));
  }

  // Drain both streams together so neither pipe fills and blocks the child.
  std::string captured[2];
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  // This counts the streams still open. A stream is closed at end of file or on a read error other
  // than EINTR.
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      char buf[8192];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        captured[i].append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Output text comes before error text in one string; the two are not interleaved.
  std::string output(text::trim(text::lossy(captured[0]) + text::lossy(captured[1])));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return output;
  std::string command = prog;
  for (const auto& a : args) command += " " + a;
  return std::unexpected(fmt::format("`{}` failed ({}): {}", command, status_text(status), output));
}

void open_link(std::string url) {
  std::expected<std::string, std::string> result;
  if (!url.starts_with("https://") && !url.starts_with("http://"))
    result = std::unexpected(fmt::format("refusing to open {}: not an http(s) link", url));
  else
    result = run_program("xdg-open", {url});
  if (!result) print_diagnostic(result.error());
}

}  // namespace fernwick_desktop::runner
