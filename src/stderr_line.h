// Diagnostic lines of the windowed process: "fernwick desktop: {text}" on
// standard error, written in one call so lines from threads never interleave.
#pragma once

#include <cstddef>
#include <string_view>

namespace fernwick_desktop {

// How much of a message a standard-error line shows. Messages carry what
// daemons, files and other programs said (an answer body can run to
// megabytes); every line is escaped (text::escape_line) and cut to this.
inline constexpr std::size_t kMaxStderrLine = 4096;

void print_diagnostic(std::string_view text);

}  // namespace fernwick_desktop
