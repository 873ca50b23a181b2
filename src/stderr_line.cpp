#include "stderr_line.h"

#include <unistd.h>

#include <fmt/format.h>

namespace fernwick_desktop {

void print_diagnostic(std::string_view text) {
  std::string line = fmt::format("fernwick desktop: {}\n", text);
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace fernwick_desktop
