// The login autostart entry: an XDG desktop-entry file that starts the
// program hidden in the tray. The file is the setting; nothing else records it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace fernwick_desktop::autostart {

// The executable path as one quoted argument of an Exec command line: inside
// double quotes, with a backslash before each double quote, dollar sign,
// backslash and backtick, and each percent sign doubled (a single one would
// start a field code).
std::string quote_exec_path(std::string_view path);

// A value as a desktop entry file stores strings: backslash, line feed, tab
// and carriage return written as \\, \n, \t and \r. Readers undo this before
// they split the Exec line, so an Exec backslash is written twice over.
std::string escape_entry_value(std::string_view value);

// The entry's eight lines, each ended by a line feed.
std::string autostart_entry_text(std::string_view exe_path);

// Whether an entry's text leaves it on: off when a line reads hidden=true or
// X-GNOME-Autostart-enabled=false (ASCII case ignored, white space trimmed).
bool entry_text_enabled(std::string_view text);

// Writes the entry (creating its directory) or removes it; a missing file
// counts as removed.
std::expected<void, std::string> set_autostart_entry(const std::string& entry_path, const std::string& exe_path,
                                                     bool on);

// A missing entry is off; an unreadable or non-UTF-8 one is "read {path}: {err}".
std::expected<bool, std::string> autostart_enabled(const std::string& entry_path);

}  // namespace fernwick_desktop::autostart
