#include "program.h"

#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <fmt/format.h>

#include "app_context.h"
#include "app_module.h"
#include "command_line.h"
#include "headless.h"
#include "lib.h"
#include "paths.h"
#include "text.h"

namespace fernwick_desktop::program {

using command_line::CommandKind;
using command_line::parse_args;

void exit_with_message(std::string_view message, int status) {
  std::fflush(stdout);
  std::string line = fmt::format("fernwick-desktop: {}\n", message);
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(status);
}

namespace {

// Turns terminal echo off while it lives, so a typed admin token is not
// shown on screen (or left in a screen recording); restores it afterwards.
// The switch never flushes: a token typed or pasted before it is still the
// line that is read, and what follows it still reaches the shell.
class NoEcho {
 public:
  NoEcho() {
    if (::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved_) == 0) {
      termios quiet = saved_;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
    }
  }
  ~NoEcho() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

// One line from standard input: up to and including its line end.
std::expected<std::string, std::string> read_token_line() {
  NoEcho no_echo;
  std::string line;
  char c;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(paths::os_error(errno));
    if (n == 0) break;
    line += c;
    if (c == '\n') break;
  }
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
