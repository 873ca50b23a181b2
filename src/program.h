// Program entry: the command line, the environment snapshot and the settings
// read at start, then the windowed application or one headless command.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace fernwick_desktop::program {

inline constexpr std::string_view kUsage =
    "usage: fernwick-desktop [--background | --check | --pause | --resume | --diagnostics | --check-update | "
    "--connect ADDRESS | --disconnect | --version | --help]";
inline constexpr std::string_view kVersion = "0.36.1";

enum class CommandKind { Run, Background, Check, Pause, Resume, Diagnostics, CheckUpdate, Connect, Disconnect, Version, Help };

struct Command {
  CommandKind kind = CommandKind::Run;
  std::string address;  // Connect only: the second argument, unchanged
  friend bool operator==(const Command&, const Command&) = default;
};

// The arguments after the program name. A usage error is the message without
// the prefix, followed by a line end and the usage line.
std::expected<Command, std::string> parse_args(const std::vector<std::string>& args);

// Writes "fernwick-desktop: {message}" and a line end to standard error, then exits.
[[noreturn]] void exit_with_message(std::string_view message, int status);

// Runs the whole program; never returns.
[[noreturn]] void program_main(int argc, char** argv);

}  // namespace fernwick_desktop::program
