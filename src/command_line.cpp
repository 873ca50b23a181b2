/*
 * Turns the arguments after the program name into one Command. Every argument must be valid UTF-8
 * first. No arguments means Run, exactly two must be "--connect ADDRESS", and a single one is
 * looked up in the flag table. Each failure is its message, a line end and kUsage.
 */
#include "command_line.h"

#include <fmt/format.h>

#include "text.h"

namespace fernwick_desktop::command_line {

std::expected<Command, std::string> parse_args(const std::vector<std::string>& args) {
  auto usage_error = [](std::string_view message) {
    return std::unexpected(fmt::format("{}\n{}", message, kUsage));
  };
  for (const auto& a : args)
    if (!text::is_utf8(a))
      return usage_error(fmt::format("argument {} is not valid UTF-8", text::quoted(text::lossy(a))));
  if (args.empty()) return Command{CommandKind::Run, {}};
  // Two arguments are accepted only as --connect with its address; {"--pause", "x"} is "too many
  // arguments".
  if (args.size() == 2) {
    if (args[0] == "--connect") return Command{CommandKind::Connect, args[1]};
    return usage_error("too many arguments");
  }
  if (args.size() > 2) return usage_error("too many arguments");
  static const std::pair<std::string_view, CommandKind> table[] = {
      {"--background", CommandKind::Background}, {"--check", CommandKind::Check},
      {"--pause", CommandKind::Pause},           {"--resume", CommandKind::Resume},
      {"--diagnostics", CommandKind::Diagnostics}, {"--check-update", CommandKind::CheckUpdate},
      {"--disconnect", CommandKind::Disconnect}, {"--version", CommandKind::Version},
      {"--help", CommandKind::Help},             {"-h", CommandKind::Help},
  };
  const std::string& a = args[0];
  for (auto& [flag, kind] : table)
    if (a == flag) return Command{kind, {}};
  // A lone --connect is not in the table, so it gets its own message here instead of "unknown
  // argument".
  if (a == "--connect") return usage_error("--connect needs the other machine's address");
  return usage_error(fmt::format("unknown argument {}", text::quoted(a)));
}

}  // namespace fernwick_desktop::command_line
