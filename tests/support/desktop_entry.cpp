/*
 * Reads desktop entry text the way a desktop does: one key's string value with its escapes undone,
 * an Exec line split into arguments, and the external validator's verdict on a file.
 */
#include "support/desktop_entry.h"

#include "support/test_util.h"

namespace fernwick_desktop::testing {

std::optional<std::string> desktop_entry_string(std::string_view text, std::string_view key) {
  std::string_view stored;
  bool found = false;
  while (!text.empty() && !found) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Only an exact "key=" at the start of a line matches, so "Name=Fern" gives "Fern" while
    // "Name[de]=x" and "Name =x" do not; the first match wins.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      stored = line.substr(key.size() + 1);
      found = true;
    }
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  if (!found) return std::nullopt;

  std::string value;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (stored[i] != '\\') {
      value += stored[i];
      continue;
    }
    // A backslash at the very end of the value has nothing to escape, so the whole value is
    // rejected.
    if (++i == stored.size()) return std::nullopt;
    switch (stored[i]) {
      case 's': value += ' '; break;
      case 'n': value += '\n'; break;
      case 't': value += '\t'; break;
      case 'r': value += '\r'; break;
      case '\\': value += '\\'; break;
      default: return std::nullopt;
    }
  }
  return value;
}

std::optional<std::vector<std::string>> exec_argv(std::string_view exec) {
  std::vector<std::string> argv;
  std::size_t i = 0;
  while (i < exec.size()) {
    if (exec[i] == ' ') {
      ++i;
      continue;
    }
    std::string arg;
    if (exec[i] == '"') {
      for (++i;; ++i) {
        if (i == exec.size()) return std::nullopt;  // the quote never closes
        if (exec[i] == '"') break;
        if (exec[i] == '\\') {
          if (++i == exec.size() || std::string_view("\"`$\\").find(exec[i]) == std::string_view::npos)
            return std::nullopt;
        } else if (exec[i] == '`' || exec[i] == '$') {
          return std::nullopt;  // reserved: escaped inside quotes
        }
        arg += exec[i];
      }
      ++i;
      // A closing quote must end the argument: "a b"c is rejected rather than joined.
      if (i < exec.size() && exec[i] != ' ') return std::nullopt;
    } else {
      for (; i < exec.size() && exec[i] != ' '; ++i) {
        if (std::string_view("\"'\\><~|&;$*?#()`\t\n").find(exec[i]) != std::string_view::npos) return std::nullopt;
        arg += exec[i];
      }
    }
    std::string expanded;
    for (std::size_t k = 0; k < arg.size(); ++k) {
      // This runs after unquoting, so both 50%% and "50%%" give 50%, while %f, %u or a trailing %
      // reject the whole line.
      if (arg[k] == '%' && (++k == arg.size() || arg[k] != '%')) return std::nullopt;
      expanded += arg[k];
    }
    argv.push_back(expanded);
  }
  // Empty or all-space input gives an empty list, not nothing.
  return argv;
}

Validation validate_desktop_file(const std::string& path) {
  // Debian's desktop-file-utils; scripts/install-deps installs it.
  auto r = run_program(RunOptions{.args = {path}}, "/usr/bin/desktop-file-validate");
  return {r.status, r.out + r.err};
}

}  // namespace fernwick_desktop::testing
