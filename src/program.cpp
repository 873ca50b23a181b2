#include "program.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>

#include <fmt/format.h>

#include "app_context.h"
#include "app_module.h"
#include "command_line.h"
#include "headless.h"
#include "lib.h"
#include "paths.h"
#include "stderr_line.h"
#include "text.h"

namespace fernwick_desktop::program {

using command_line::CommandKind;
using command_line::parse_args;

void exit_with_message(std::string_view message, int status) {
  std::fflush(stdout);
  // The message may repeat what a daemon or a file said: it is escaped and
  // cut like every standard-error line. A usage error's break before the
  // usage line is the program's own and stays.
  std::string usage_tail = fmt::format("\n{}", command_line::kUsage);
  bool usage = message.ends_with(usage_tail);
  if (usage) message.remove_suffix(usage_tail.size());
  std::string line = fmt::format("fernwick-desktop: {}{}\n", text::escape_line(message, kMaxStderrLine),
                                 usage ? std::string_view(usage_tail) : std::string_view());
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(status);
}

namespace {

// The terminal state that a signal arriving while echo is off puts back.
termios g_echo_terminal{};

// Signals that end the process while it waits for the token line: typed at
// the terminal (Ctrl-C, Ctrl-\) or sent (SIGTERM, a hang-up).
constexpr int kEndingSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

extern "C" void restore_echo_and_die(int sig) {
  int saved_errno = errno;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &g_echo_terminal);
  // SA_RESETHAND has put the default action back; the signal raised again is
  // delivered once this handler returns, and ends the process as it would have.
  ::raise(sig);
  errno = saved_errno;
}

// Turns terminal echo off while it lives, so a typed admin token is not
// shown on screen (or left in a screen recording); restores it afterwards,
// also when one of the ending signals arrives meanwhile (the process then
// still dies by that signal). The switch never flushes: a token typed or
// pasted before it is still the line that is read, and what follows it
// still reaches the shell.
class NoEcho {
 public:
  NoEcho() {
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    g_echo_terminal = saved_;
    struct sigaction on_signal{};
    on_signal.sa_handler = restore_echo_and_die;
    on_signal.sa_flags = SA_RESETHAND;
    sigemptyset(&on_signal.sa_mask);
    for (int sig : kEndingSignals) sigaddset(&on_signal.sa_mask, sig);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      int sig = kEndingSignals[i];
      // A signal the caller ignores (nohup, say) stays ignored.
      if (::sigaction(sig, nullptr, &previous_[i]) == 0 && previous_[i].sa_handler != SIG_IGN)
        caught_[i] = ::sigaction(sig, &on_signal, nullptr) == 0;
    }
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
  }
  ~NoEcho() {
    // Echo first: a signal between the two steps still finds its handler,
    // which restores the same state.
    if (active_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
      if (caught_[i]) ::sigaction(kEndingSignals[i], &previous_[i], nullptr);
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
  struct sigaction previous_[std::size(kEndingSignals)]{};
  bool caught_[std::size(kEndingSignals)]{};
};

// A token is a few dozen characters; a longer line is a mistake (the wrong
// file piped in), and is refused rather than read without end.
constexpr std::size_t kMaxTokenLine = 4096;

// One line from standard input: up to and including its line end. Read in
// blocks: what follows the line is not needed (on a terminal each read ends
// at a line end anyway, so later lines stay for the shell).
std::expected<std::string, std::string> read_token_line() {
  NoEcho no_echo;
  std::string line;
  char buf[kMaxTokenLine + 1];
  bool ended = false;
  while (!ended && line.size() <= kMaxTokenLine) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fileio::os_error(errno));
    if (n == 0) break;
    std::string_view got(buf, static_cast<std::size_t>(n));
    if (auto nl = got.find('\n'); nl != std::string_view::npos) {
      got = got.substr(0, nl + 1);
      ended = true;
    }
    line.append(got);
  }
  if (line.size() - (ended ? 1 : 0) > kMaxTokenLine)
    return std::unexpected(fmt::format("the line is longer than {} bytes", kMaxTokenLine));
  if (!text::is_utf8(line)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return line;
}

}  // namespace

void program_main(int argc, char** argv) {
  // A closed pipe must give "write output: ..." rather than a silent death.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto command = parse_args(args);
  if (!command) exit_with_message(command.error(), 2);

  paths::Env env = paths::read_env();
  auto settings = paths::settings_path(env);
  if (!settings) exit_with_message(settings.error() + " (fix or remove it)", 1);
  auto prefs = paths::load_prefs(*settings);
  if (!prefs) exit_with_message(prefs.error() + " (fix or remove it)", 1);

  if (command->kind == CommandKind::Run || command->kind == CommandKind::Background) {
    // The window always follows this machine's daemon, whatever the settings remember.
    auto target = lib::local_target(env);
    auto entry = app_module::load_entry();
    if (!entry) {
      std::string line = "fernwick desktop failed to start: " + entry.error() + "\n";
      (void)!::write(STDERR_FILENO, line.data(), line.size());
      std::_Exit(app_context::kStartFailureStatus);
    }
    app_module::Launch launch{std::move(target), std::move(*prefs), command->kind == CommandKind::Background};
    (*entry)(&launch);
    std::fflush(stdout);
    std::_Exit(0);
  }

  auto target = lib::resolve_target(env, prefs->remote);
  std::string token;
  if (command->kind == CommandKind::Connect) {
    auto line = read_token_line();
    if (!line) exit_with_message("read the admin token from stdin: " + line.error(), 1);
    token = std::string(text::trim(*line));
  }
  auto result = headless::run_headless_command(*command, *target, *prefs, token);
  if (!result) exit_with_message(result.error(), 1);
  std::fflush(stdout);
  std::_Exit(*result);
}

}  // namespace fernwick_desktop::program
