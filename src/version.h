// The program's version, as --version, the diagnostics and the pages show it.
#pragma once

#include <string_view>

namespace fernwick_desktop {

inline constexpr std::string_view kVersion = "0.36.1";

}  // namespace fernwick_desktop
