// The diagnostics report's masking. The input holds up to two secrets (the
// first byte says how many) and the home directory, one a line, then the
// report text. What the masking promises is checked on its output:
// no secret of 8 bytes or more and no home directory that was in the text is
// left (text that the mask "[redacted]" itself spells aside), no GitHub-style
// token word and no word after "bearer" is left, masking again with the same
// secrets and home directory changes nothing (unless what the masking put in
// spells one of them again), and the output stays within a small multiple of
// the input.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "diag.h"
#include "text.h"

namespace {

namespace fw = fernwick_desktop;
namespace text = fw::text;

constexpr std::string_view kMask = "[redacted]";

// The output with each mask (and each "~" when asked) cut down to one NUL byte,
// which no secret or home directory holds.
std::string without_masks(std::string_view out, bool tilde) {
  std::string s;
  for (std::size_t i = 0; i < out.size();) {
    if (out.substr(i).starts_with(kMask)) {
      s += '\0';
      i += kMask.size();
    } else if (tilde && out[i] == '~') {
      s += '\0';
      ++i;
    } else {
      s += out[i++];
    }
  }
  return s;
}

// Text the masking can meet again only if it was there to begin with.
bool checkable(std::string_view s) {
  return text::is_utf8(s) && s.find("\xef\xbf\xbd") == std::string_view::npos && s.find('\0') == std::string_view::npos;
}

bool is_separator(char32_t c) { return c == '"' || c == '\'' || text::is_white_space(c); }

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0, i = 0;
  while (i < s.size()) {
    std::size_t at = i;
    if (is_separator(text::next_char(s, i))) {
      if (at > start) out.push_back(s.substr(start, at - start));
      start = i;
    }
  }
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

bool is_token_word(std::string_view w) {
  for (std::string_view p : {"ghp_", "gho_", "ghu_", "ghs_", "ghr_"})
    if (w.size() >= 13 && w.starts_with(p)) return true;
  return w.size() >= 20 && w.starts_with("github_pat_");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::vector<std::string> secrets;
  for (int n = in.byte() % 3; n > 0; --n) secrets.emplace_back(in.until('\n'));
  std::string_view home_text = in.until('\n');
  std::optional<std::string> home;
  if (!home_text.empty()) home = std::string(home_text);
  std::string_view input = in.rest;

  std::string out = fw::diag::redact(input, secrets, home);
  FUZZ_CHECK(out.size() <= 10 * input.size() + 10);
  FUZZ_CHECK(text::is_utf8(out));

  for (const auto& s : secrets) {
    if (s.size() < 8 || !checkable(s) || input.find(s) == std::string_view::npos) continue;
    // A "~" put in for HOME may spell part of a secret that has one.
    if (home && s.find('~') != std::string::npos) continue;
    FUZZ_CHECK(without_masks(out, false).find(s) == std::string::npos);
  }
  if (home && home->size() >= 2 && checkable(*home) && home->find('~') == std::string::npos &&
      input.find(*home) != std::string_view::npos)
    FUZZ_CHECK(without_masks(out, true).find(*home) == std::string::npos);

  auto ws = words(out);
  for (std::size_t i = 0; i < ws.size(); ++i) {
    FUZZ_CHECK(!is_token_word(ws[i]));
    if (i + 1 < ws.size() && ws[i].size() == 6 && text::ascii_lower(ws[i]) == "bearer") FUZZ_CHECK(ws[i + 1] == kMask);
  }
  FUZZ_CHECK(fw::diag::redact_words(out) == out);

  // Masking the output again finds nothing left to mask. A secret or home
  // directory the output holds only across a mask, a "~" or a U+FFFD (put in
  // for bytes that were not UTF-8) is spelled by the masking itself: that
  // output would change again, and is left out.
  const bool tilde = home && home->size() >= 2;
  auto respelled = [&](const std::string& s) {
    return out.find(s) != std::string::npos && (!checkable(s) || without_masks(out, tilde).find(s) == std::string::npos);
  };
  bool spelled_by_masking = tilde && respelled(*home);
  for (const auto& s : secrets) spelled_by_masking = spelled_by_masking || (s.size() >= 8 && respelled(s));
  if (!spelled_by_masking) FUZZ_CHECK(fw::diag::redact(out, secrets, home) == out);
  return 0;
}
