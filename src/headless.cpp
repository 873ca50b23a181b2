#include "headless.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace fernwick_desktop::headless {

std::expected<void, std::string> print_line(int fd, std::string_view text) {
  std::string line = fmt::format("{}\n", text);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("write output: " + paths::os_error(errno));
    if (n == 0) return std::unexpected(std::string("write output: failed to write whole buffer"));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

CommandResult print(std::string_view text, int status) {
  if (auto r = print_line(STDOUT_FILENO, text); !r) return std::unexpected(r.error());
  return status;
}

// Commands this build cannot run yet end here with a plain message.
CommandResult not_available(std::string_view flag) {
  return std::unexpected(fmt::format("{} is not available in this build", flag));
}

}  // namespace

CommandResult run_headless_command(const program::Command& command, const paths::Env&, const paths::Prefs&,
                                   const std::string&) {
  using program::CommandKind;
  switch (command.kind) {
    case CommandKind::Run:
    case CommandKind::Background:
      return std::unexpected(std::string("the GUI is not a headless command"));
    case CommandKind::Version:
      return print(fmt::format("fernwick-desktop {}", program::kVersion), 0);
    case CommandKind::Help:
      return print(program::kUsage, 0);
    case CommandKind::Check: return not_available("--check");
    case CommandKind::Pause: return not_available("--pause");
    case CommandKind::Resume: return not_available("--resume");
    case CommandKind::Diagnostics: return not_available("--diagnostics");
    case CommandKind::CheckUpdate: return not_available("--check-update");
    case CommandKind::Connect: return not_available("--connect");
    case CommandKind::Disconnect: return not_available("--disconnect");
  }
  return std::unexpected(std::string("unknown command"));
}

int run_app(const paths::Env&, const paths::Prefs&, bool) {
  std::string line = "fernwick-desktop: the window is not available in this build\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  return 1;
}

}  // namespace fernwick_desktop::headless
