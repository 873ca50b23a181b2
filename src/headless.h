// The headless commands: each writes one text to standard output and answers
// an exit status, or an error text that the caller reports.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "lib.h"
#include "paths.h"
#include "command_line.h"

namespace fernwick_desktop::headless {

using CommandResult = std::expected<int, std::string>;

// Writes the text and one line feed in a single write; "write output: {err}" on failure.
// Control characters other than line feed and tab are written escaped.
std::expected<void, std::string> print_line(int fd, std::string_view text);

CommandResult run_headless_command(const command_line::Command& command, lib::Target& target, const paths::Prefs& prefs,
                                   const std::string& token);

// `--connect` in parts, so each step's text can be checked on its own.
// Normalises a typed address to the base URL stored for it.
std::expected<std::string, std::string> connect_base(std::string_view address);

}  // namespace fernwick_desktop::headless
