/*
 * Builds a plain-text diagnostics report and masks secrets in it before returning it. The report
 * holds the version, the OS, which target is shown, its dashboard URL, state, notification and
 * start-at-login settings, and the daemon's status body; for a local target it also holds systemd
 * user status. A probe that fails puts its error into the text rather than ending the report.
 * Masking replaces known secrets, then the home path, then scans word by word for token-shaped
 * text.
 */
#include "diag.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include <fmt/format.h>

#include "autostart.h"
#include "daemon_client.h"
#include "fileio.h"
#include "paths.h"
#include "version.h"
#include "runner.h"
#include "text.h"

namespace fernwick_desktop::diag {
namespace {

constexpr std::string_view kRedacted = "[redacted]";

// Scans left to right and replaces matches that do not overlap: "aaa" with "aa" replaced by "X"
// gives "Xa".
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    auto hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// True only for the six letters "bearer", in any ASCII case.
bool is_bearer(std::string_view word) { return word.size() == 6 && text::starts_with_ignore_ascii_case(word, "bearer"); }

bool has_github_prefix(std::string_view word) {
  for (std::string_view p : {"ghp_", "gho_", "ghu_", "ghs_", "ghr_"})
    if (word.starts_with(p)) return true;
  return false;
}

std::string failed(std::string_view error) { return fmt::format("(failed: {})", error); }

}  // namespace

std::string redact_words(std::string_view input) {
  std::string valid;
  // Invalid UTF-8 is first made lossy, so next_char always walks valid characters.
  if (!text::is_utf8(input)) {
    valid = text::lossy(input);
    input = valid;
  }
  std::string out;
  out.reserve(input.size());
  bool after_bearer = false;
  // Sizes are in bytes and the checks run in this order. The word after a "bearer" is always
  // masked, whatever its size, so "Bearer abc" gives "Bearer [redacted]". A masked word that is
  // itself "bearer" masks the next word too. Words under 4 bytes are kept. A GitHub-prefixed word
  // of 13 or more bytes is masked before the "10 or fewer are kept" rule can keep it.
  auto word = [&](std::string_view w) {
    if (w.empty()) return;
    if (after_bearer) {
      out += kRedacted;
      after_bearer = is_bearer(w);
    } else if (w.size() < 4) {
      out += w;
    } else if (w.size() >= 13 && has_github_prefix(w)) {
      out += kRedacted;
    } else if (w.size() <= 10) {
      out += w;
      after_bearer = is_bearer(w);
    } else if (w.size() >= 20 && w.starts_with("github_pat_")) {
      out += kRedacted;
    } else {
      out += w;
    }
  };
  std::size_t start = 0, i = 0;
  while (i < input.size()) {
    std::size_t at = i;
    char32_t c = text::next_char(input, i);
    // Quotes and white space end a word and are copied through unchanged, so a token inside quotes
    // is still checked on its own.
    if (c == '"' || c == '\'' || text::is_white_space(c)) {
      word(input.substr(start, at - start));
      out.append(input.substr(at, i - at));
      start = i;
    }
  }
  // The text after the last separator is the final word.
  word(input.substr(start));
  return out;
}

std::string redact(std::string_view text, const std::vector<std::string>& secrets,
                   const std::optional<std::string>& home) {
  std::string out(text);
  // Secrets shorter than 8 bytes are not replaced.
  for (const auto& s : secrets)
    if (s.size() >= 8) out = replace_all(out, s, kRedacted);
  // A home path shorter than 2 bytes, such as "/", is not replaced with "~". Home is replaced
  // after the secrets, and the word scan runs last, on the text that results.
  if (home && home->size() >= 2) out = replace_all(out, *home, "~");
  return redact_words(out);
}

std::optional<std::string> admin_token_for_masking(const std::string& path) {
  // Non-blocking, so a FIFO put in the token's place cannot hang the report.
  fileio::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st{};
  // Up to the size the client would read: any token it could send is masked.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uintmax_t>(st.st_size) > daemon_client::kMaxTokenFile)
    return std::nullopt;
  auto data = fileio::read_all(fd.get(), daemon_client::kMaxTokenFile);
  if (!data || !text::is_utf8(*data)) return std::nullopt;
  // Surrounding white space is trimmed off, so a token file that ends in a newline still matches
  // the token as it appears in text.
  std::string_view token = text::trim(*data);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

// Returns the first PRETTY_NAME= line with its quotes stripped from both ends. A trailing carriage
// return is dropped first, so CRLF files work. With no such line, or no readable file, the result
// is "unknown distribution".
std::string distribution(const std::string& os_release_path) {
  if (auto release = fileio::read_text(os_release_path)) {
    std::string_view rest = *release;
    while (true) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
      if (line.starts_with("PRETTY_NAME=")) {
        line.remove_prefix(12);
        while (line.starts_with('"')) line.remove_prefix(1);
        while (line.ends_with('"')) line.remove_suffix(1);
        return std::string(line);
      }
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  return "unknown distribution";
}

std::string os_description(const DiagSettings& settings) {
  std::string distro = distribution(settings.os_release);
  auto kernel = runner::run_program("uname", {"-srm"});
  return fmt::format("{} \u00b7 {}", distro, kernel ? std::string(text::trim(*kernel)) : "uname failed: " + kernel.error());
}

std::string diagnostics_report(lib::Target& target, std::string_view state, bool notifications,
                               const DiagSettings& settings) {
  std::string status_section;
  if (auto client = lib::target_client(target); !client) {
    status_section = failed(client.error());
  } else if (auto body = daemon_client::get_status_body(**client); !body) {
    status_section = failed(body.error().display());
  } else {
    status_section = std::move(*body);
  }

  std::optional<std::string> systemctl_section;
  // systemd user status is gathered only for a local target.
  if (!target.remote) {
    auto out = runner::run_program("systemctl", {"--user", "status", "fernwick.service", "--no-pager", "--lines=30"});
    systemctl_section = out ? std::move(*out) : failed(out.error());
  }

  std::string login;
  if (auto entry = paths::autostart_entry_path(target.env); !entry) {
    login = fmt::format("unknown ({})", entry.error());
  } else if (auto on = autostart::autostart_enabled(*entry); !on) {
    login = fmt::format("unknown ({})", on.error());
  } else {
    login = *on ? "on" : "off";
  }

  // Masks the local admin token, read from its file, and the remote target's token when there is
  // one.
  std::vector<std::string> secrets;
  if (const auto& path = target.daemon.admin_token)
    if (auto token = admin_token_for_masking(*path)) secrets.push_back(std::move(*token));
  if (target.remote) secrets.push_back(target.remote->token);

  std::optional<std::string> home;
  if (target.env.home && text::is_utf8(*target.env.home)) home = *target.env.home;

  std::string os = os_description(settings);
  std::string showing =
      target.remote ? fmt::format("{} ({})", target.remote->name, target.remote->url) : std::string("this machine");
  std::string dashboard = lib::target_dashboard_url(target).serialize();

  std::string report = fmt::format(
      "Fernwick diagnostics\n"
      "App: fernwick-desktop {}\n"
      "OS: {}\n"
      "Showing: {}\n"
      "Dashboard: {}\n"
      "State: {}\n"
      "Notifications: {}\n"
      "Start at login: {}\n"
      "\n"
      "--- GET /api/status ---\n"
      "{}\n",
      kVersion, os, showing, dashboard, state, notifications ? "on" : "off", login, status_section);
  if (systemctl_section)
    report += fmt::format("\n--- systemctl --user status fernwick.service ---\n{}\n", *systemctl_section);
  // Masking runs over the whole report, headers included.
  return redact(report, secrets, home);
}

}  // namespace fernwick_desktop::diag
