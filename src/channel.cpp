/*
 * Builds the daemon's update offer from version texts and the apt source files. make_offer
 * compares the feed's latest version with the running one through parse_version and chooses
 * between an apt offer and an installer offer. Whether apt is used is decided by
 * installed_from_apt scanning the source directory. apply_channel_fix may then rewrite an apt
 * offer so it first switches the suite in fernwick.list. find_line and split_white_space are the
 * line and word scanners shared by the apt readers. Only installed_from_apt and apply_channel_fix
 * touch the file system.
 */
#include "channel.h"

#include <dirent.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "fileio.h"
#include "json.h"
#include "paths.h"
#include "screen.h"
#include "text.h"

namespace fernwick_desktop::channel {
namespace {

// Removes every leading lowercase "v", so "vv1.2.3" becomes "1.2.3"; an uppercase "V" stays.
std::string_view strip_leading_v(std::string_view s) {
  while (s.starts_with('v')) s.remove_prefix(1);
  return s;
}

// Calls `line` with each trimmed line that is not a comment, until it answers true.
template <class F>
bool find_line(std::string_view text, F&& line) {
  // Lines are trimmed before the "#" test, so an indented comment is skipped too. A last line with
  // no line feed is still offered, and empty text calls `line` once with an empty string.
  while (true) {
    auto nl = text.find('\n');
    std::string_view l = text::trim(text.substr(0, nl));
    if (!l.starts_with('#') && line(l)) return true;
    if (nl == std::string_view::npos) return false;
    text.remove_prefix(nl + 1);
  }
}

// Characters are decoded with text::next_char, so any white space text::is_white_space knows
// separates words. `start` holds the byte offset of the current word or npos, so runs of spaces
// give no empty words: "a  b" yields "a" and "b".
std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    std::size_t at = i;
    char32_t c = text::next_char(s, i);
    bool space = text::is_white_space(c);
    if (space && start != std::string_view::npos) {
      words.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

// The text after the last "." of a file name; a name whose only "." is its
// first character (".list") has none.
std::string_view extension(std::string_view name) {
  if (name == "..") return {};
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

}  // namespace

// Copies every field, including the method and its optional channel fix.
UpdateOffer clone_update_offer(const UpdateOffer& offer) {
  return UpdateOffer{offer.current, offer.latest, offer.how, offer.command,
                     UpdateMethod{offer.method.kind, offer.method.channel_fix}};
}

std::optional<Version> parse_version(std::string_view text) {
  std::string_view s = strip_leading_v(text::trim(text));
  // Everything from the first space, "+" or "-" is cut, so "1.4.0-rc.1" keeps "1.4.0".
  s = s.substr(0, s.find_first_of(" +-"));
  std::uint64_t parts[3];
  for (int i = 0; i < 3; ++i) {
    auto dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;  // not exactly three parts
    // The digit check rejects empty parts and signs; from_chars then rejects values too large for
    // 64 bits.
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[i]);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    if (dot != std::string_view::npos) s.remove_prefix(dot + 1);
  }
  return Version{parts[0], parts[1], parts[2]};
}

// Version's defaulted comparison orders by major, then minor, then patch. The chosen text is
// returned unparsed, with any "v" or suffix kept.
std::string choose_latest_version(std::string_view stable, const std::optional<std::string>& beta) {
  if (beta) {
    auto b = parse_version(*beta);
    auto s = parse_version(stable);
    if (b && (!s || *b > *s)) return *beta;
  }
  return std::string(stable);
}

// The first file that names the domain decides, so an unreadable file that readdir lists earlier
// fails the whole call even if a later file would match. readdir's order is not sorted.
std::expected<bool, std::string> installed_from_apt(const AptPaths& paths, std::string_view domain) {
  DIR* dir = ::opendir(paths.sources_dir.c_str());
  if (!dir) {
    if (errno == ENOENT) return false;
    return std::unexpected(fmt::format("read {}: {}", fileio::display(paths.sources_dir), fileio::os_error(errno)));
  }
  // Closes the directory on every return path below, including the error returns.
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};
  while (true) {
    // errno is cleared so that a null readdir result can be told apart: end of directory leaves it
    // 0, and a read error sets it.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0)
        return std::unexpected(fmt::format("read {}: {}", fileio::display(paths.sources_dir), fileio::os_error(errno)));
      return false;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string_view ext = extension(name);
    if (ext != "list" && ext != "sources") continue;
    std::string path = paths::join(paths.sources_dir, name);
    auto content = fileio::read_text(path);
    if (!content) return std::unexpected(fmt::format("read {}: {}", fileio::display(path), content.error().text));
    // A plain substring test, so the domain counts wherever it appears on the line, options
    // included.
    if (find_line(*content, [&](std::string_view line) { return line.find(domain) != std::string_view::npos; }))
      return true;
  }
}

// Example one-line entry "deb [arch=amd64] URI stable main": the words after "]" are the URI and
// then "stable", so words[1] is the suite. A deb822 "Suites:" line counts only when the domain
// appears anywhere in the text. The first matching line ends the scan even when it yields no
// suite.
std::optional<std::string> apt_suite(std::string_view list_text, std::string_view domain) {
  const bool names_domain = list_text.find(domain) != std::string_view::npos;
  std::optional<std::string> suite;
  find_line(list_text, [&](std::string_view line) {
    if (line.starts_with("deb ") && line.find(domain) != std::string_view::npos) {
      auto bracket = line.find(']');
      auto words = split_white_space(bracket != std::string_view::npos ? line.substr(bracket + 1) : line.substr(4));
      if (words.size() >= 2) suite = std::string(words[1]);
      return true;
    }
    if (line.starts_with("Suites:") && names_domain) {
      auto words = split_white_space(line.substr(7));
      if (!words.empty()) suite = std::string(words[0]);
      return true;
    }
    return false;
  });
  return suite;
}

// For example, "beta_2" and "stable" pass, while "-x", "a/b" and "a b" fail.
bool is_plain_suite_name(std::string_view suite) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (suite.empty() || !alnum(suite[0])) return false;
  for (char c : suite)
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

// The offer is left as it is for installer offers, an unreadable or missing list, a list with no
// suite, or a suite that already matches the channel.
void apply_channel_fix(UpdateOffer& offer, bool beta, const AptPaths& paths, std::string_view domain) {
  if (offer.method.kind != UpdateMethod::Kind::Apt) return;
  auto list = fileio::read_text(paths.fernwick_list);
  if (!list) return;
  auto suite = apt_suite(*list, domain);
  std::string_view wanted = beta ? "beta" : "stable";
  if (!suite || *suite == wanted) return;
  // The fix runs as root through a shell: a suite with quotes, slashes or
  // spaces in it could change what sed does or escape the command.
  if (!is_plain_suite_name(*suite)) return;
  // With suite "stable" and beta true, this gives "sudo sed -i 's/ stable main/ beta main/' "
  // followed by the list path, and the apt commands run after it.
  std::string sed = fmt::format("sudo sed -i 's/ {} main/ {} main/' {}", *suite, wanted, paths.fernwick_list);
  offer.command = fmt::format("{} && {}", sed, kAptCommand);
  offer.how = "Point apt at your update channel and update:";
  // The stored fix is the sed command without its "sudo " prefix; find returns 0 here because the
  // format starts with it.
  offer.method.channel_fix = sed.substr(sed.find("sudo ") + 5);
}

// Only the feed's version is trimmed before parsing, since parse_version trims the running version
// itself. The method's channel_fix starts empty, and apply_channel_fix may set it later.
std::expected<std::optional<UpdateOffer>, std::string> make_offer(std::string_view current, std::string_view latest,
                                                                  bool apt, std::string_view installer_url) {
  std::string_view latest_text = text::trim(latest);
  auto latest_version = parse_version(latest_text);
  if (!latest_version)
    return std::unexpected(fmt::format("the release feed says {}, not a version", text::quoted(latest_text)));
  auto current_version = parse_version(current);
  // Equal versions, or a running version that does not parse, give no offer rather than an error.
  if (!current_version || !(*latest_version > *current_version)) return std::nullopt;
  UpdateOffer offer;
  offer.current = std::string(strip_leading_v(current));
  offer.latest = std::string(strip_leading_v(latest_text));
  if (apt) {
    offer.how = "Update it with apt:";
    offer.command = std::string(kAptCommand);
    offer.method = UpdateMethod{UpdateMethod::Kind::Apt, std::nullopt};
  } else {
    offer.how = "Run the installer again to update:";
    offer.command = screen::installer_command(installer_url);
    offer.method = UpdateMethod{UpdateMethod::Kind::Installer, std::nullopt};
  }
  return offer;
}

// The method stays out of the JSON, so the page never sees the channel fix on its own.
std::string update_offer_json(const std::optional<UpdateOffer>& offer) {
  if (!offer) return "null";
  return json::to_pretty(json::Object{
      {"current", offer->current}, {"latest", offer->latest}, {"how", offer->how}, {"command", offer->command}});
}

}  // namespace fernwick_desktop::channel
