// Desktop entry files as a desktop reads them, for the tests of the entries
// the program writes and installs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fernwick_desktop::testing {

// The value of `key` in the file's text with the string escapes (\s \n \t
// \r \\) undone; nothing when the key is missing or an escape is not one of
// these.
std::optional<std::string> desktop_entry_string(std::string_view text, std::string_view key);

// An Exec value split into its arguments by the command-line rules (double
// quotes; inside them a backslash before " ` $ and \ only; reserved
// characters nowhere bare), each with "%%" read as "%". Nothing when the
// value breaks a rule or holds a field code.
std::optional<std::vector<std::string>> exec_argv(std::string_view exec);

// desktop-file-validate's status and report on a file; "" with status 0
// means it passed without a word.
struct Validation {
  int status = -1;
  std::string report;
};
Validation validate_desktop_file(const std::string& path);

}  // namespace fernwick_desktop::testing
