/*
 * Writes, removes and reads the XDG autostart entry. set_autostart_entry checks the executable
 * path, then writes text in which the path is quoted for Exec and then escaped as an entry value.
 * autostart_enabled reads the file back and scans its lines for a disabling key.
 */
#include "autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "fileio.h"
#include "paths.h"
#include "text.h"

namespace fernwick_desktop::autostart {
namespace {

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  // Same length plus a case-blind prefix match amounts to case-blind equality.
  return a.size() == b.size() && text::starts_with_ignore_ascii_case(a, b);
}

std::expected<void, std::string> write_whole(const std::string& path, std::string_view content) {
  auto fail = [&](const std::string& err) {
    return std::unexpected(fmt::format("write {}: {}", fileio::display(path), err));
  };
  // O_TRUNC replaces any earlier entry in place; the mode is further narrowed by the umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(fileio::os_error(errno));
  auto written = fileio::write_all(fd, content);
  // A close error is reported only when the write succeeded; a write error takes precedence.
  if (::close(fd) != 0 && errno != EINTR && written) return fail(fileio::os_error(errno));
  if (!written) return fail(written.error());
  return {};
}

// Desktop entry strings hold no control characters; line feed, tab and
// carriage return alone have escapes.
bool has_unstorable_control(std::string_view path) {
  for (unsigned char c : path)
    if ((c < 0x20 && c != '\n' && c != '\t' && c != '\r') || c == 0x7f) return true;
  return false;
}

}  // namespace

std::string quote_exec_path(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    // Example: /a b/$x%y becomes "/a b/\$x%%y"; escape_entry_value then doubles that backslash in
    // the stored line.
    if (c == '"' || c == '$' || c == '\\' || c == '`') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

std::string escape_entry_value(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string autostart_entry_text(std::string_view exe_path) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Fernwick\n"
      "Comment=Shows Fernwick's status in the tray and notifies about failed jobs\n"
      "Exec={} --background\n"
      "Icon=fernwick-desktop\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      escape_entry_value(quote_exec_path(exe_path)));
}

bool entry_text_enabled(std::string_view text) {
  while (true) {
    auto nl = text.find('\n');
    // A last line without a line feed is still checked, and any disabling line wins wherever it
    // stands; empty text counts as on.
    std::string_view line = text::trim(text.substr(0, nl));
    if (equals_ignore_ascii_case(line, "hidden=true") || equals_ignore_ascii_case(line, "X-GNOME-Autostart-enabled=false"))
      return false;
    if (nl == std::string_view::npos) return true;
    text.remove_prefix(nl + 1);
  }
}

std::expected<void, std::string> set_autostart_entry(const std::string& entry_path, const std::string& exe_path,
                                                     bool on) {
  if (!on) {
    // Removing an entry that does not exist succeeds, so turning it off twice is fine.
    if (::unlink(entry_path.c_str()) != 0 && errno != ENOENT)
      return std::unexpected(fmt::format("remove {}: {}", fileio::display(entry_path), fileio::os_error(errno)));
    return {};
  }
  std::string dir = paths::parent_dir(entry_path);
  if (dir.empty()) return std::unexpected(fmt::format("{} has no directory", fileio::display(entry_path)));
  // The directory is created before the path checks, so a refused path can still leave it behind.
  if (auto made = fileio::create_dirs(dir, 0777); !made) return made;
  if (!text::is_utf8(exe_path))
    return std::unexpected(fmt::format("app path {} is not UTF-8", fileio::display(exe_path)));
  if (has_unstorable_control(exe_path))
    return std::unexpected(fmt::format("app path {} holds a control character", text::quoted(exe_path)));
  return write_whole(entry_path, autostart_entry_text(exe_path));
}

std::expected<bool, std::string> autostart_enabled(const std::string& entry_path) {
  auto content = fileio::read_text(entry_path);
  if (!content) {
    // Only a missing file means off; any other read error is returned.
    if (content.error().err == ENOENT) return false;
    return std::unexpected(fmt::format("read {}: {}", fileio::display(entry_path), content.error().text));
  }
  return entry_text_enabled(*content);
}

}  // namespace fernwick_desktop::autostart
