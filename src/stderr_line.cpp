/*
 * Escapes a message, cuts it to kMaxStderrLine, adds the prefix and sends it to standard error in
 * one write call.
 */
#include "stderr_line.h"

#include <unistd.h>

#include <fmt/format.h>

#include "text.h"

namespace fernwick_desktop {

void print_diagnostic(std::string_view text) {
  std::string line = fmt::format("fernwick desktop: {}\n", text::escape_line(text, kMaxStderrLine));
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace fernwick_desktop
