// Program entry: the command line, the environment snapshot and the settings
// read at start, then the windowed application or one headless command.
#pragma once

#include <string_view>

namespace fernwick_desktop::program {

// Writes "fernwick-desktop: {message}" and a line end to standard error, then exits.
[[noreturn]] void exit_with_message(std::string_view message, int status);

// Runs the whole program; never returns.
[[noreturn]] void program_main(int argc, char** argv);

}  // namespace fernwick_desktop::program
