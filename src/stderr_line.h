// Diagnostic lines of the windowed process: "fernwick desktop: {text}" on
// standard error, written in one call so lines from threads never interleave.
#pragma once

#include <string_view>

namespace fernwick_desktop {

void print_diagnostic(std::string_view text);

}  // namespace fernwick_desktop
