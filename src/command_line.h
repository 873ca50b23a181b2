// The command line: what each argument selects, and the usage line that
// usage errors and --help print.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace fernwick_desktop::command_line {

inline constexpr std::string_view kUsage =
    "usage: fernwick-desktop [--background | --check | --pause | --resume | --diagnostics | --check-update | "
    "--connect ADDRESS | --disconnect | --version | --help]";

enum class CommandKind { Run, Background, Check, Pause, Resume, Diagnostics, CheckUpdate, Connect, Disconnect, Version, Help };

struct Command {
  CommandKind kind = CommandKind::Run;
  std::string address;  // Connect only: the second argument, unchanged
  friend bool operator==(const Command&, const Command&) = default;
};

// The arguments after the program name. A usage error is the message without
// the prefix, followed by a line end and the usage line.
std::expected<Command, std::string> parse_args(const std::vector<std::string>& args);

}  // namespace fernwick_desktop::command_line
