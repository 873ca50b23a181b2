/*
 * Provides byte-level UTF-8 helpers: validation, lossy repair, white-space trimming, character
 * counting and cutting, encoding, and escaping for quoted literals and terminal lines.
 * valid_sequence is the one validator. lossy, escape_line and escape_controls call it before
 * next_char decodes, because next_char checks no continuation bytes itself. Invalid input is
 * replaced rather than rejected, except in is_utf8. quoted and escape_line share the printability
 * and escape forms of is_printable and append_escape.
 */
#include "text.h"

#include <fmt/format.h>

namespace fernwick_desktop::text {
namespace {

// Length of the valid UTF-8 sequence starting at `i`, or 0 when the bytes
// there are not one. `bad` receives the length of the maximal invalid subpart.
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  // The invalid part starts as the lead byte alone, and each accepted continuation byte widens it.
  // Example: E2 82 at the end of input accepts 82, sets bad to 2, runs out and returns 0, so
  // callers skip both bytes as one.
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  // Lead bytes 80–C1 and F5–FF reach the else branch and are invalid at once.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    // The narrowed second-byte ranges reject overlong forms after E0 and F0, surrogates after ED,
    // and code points above 10FFFF after F4. For example, E0 80 fails because 80 is below A0.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned char b = byte(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    bad = k + 1;
  }
  return len;
}

bool is_printable(char32_t c) {
  // Rejects the C0 and C1 controls, then a fixed list of single code points and ranges, E000–F8FF,
  // each code point whose low bits are FFFE or FFFF, and everything from F0000 up.
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  if (c == 0x20) return true;
  switch (c) {
    case 0xA0: case 0xAD: case 0x061C: case 0x06DD: case 0x070F: case 0x1680: case 0x180E:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return false;
    default:
      break;
  }
  if ((c >= 0x0600 && c <= 0x0605) || (c >= 0x2000 && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
      (c >= 0x2060 && c <= 0x206F) || (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE000 && c <= 0xF8FF) ||
      (c & 0xFFFE) == 0xFFFE || c >= 0xF0000)
    return false;
  return true;
}

}  // namespace

// True only if valid_sequence consumes every byte, so the empty string is valid.
bool is_utf8(std::string_view s) {
  std::size_t bad;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = valid_sequence(s, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t bad;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = valid_sequence(s, i, bad);
    if (n == 0) {
      // Writes one replacement per maximal invalid subpart, so E2 82 followed by "a" becomes a
      // single replacement and then "a".
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // Besides the listed code points, 2000–200A count as white space.
      return c >= 0x2000 && c <= 0x200A;
  }
}

char32_t next_char(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  char32_t c = b(i);
  if (c < 0x80) {
    i += 1;
    return c;
  }
  // Assumes a well-formed sequence, with the lead byte choosing the length. Example: C3 A9 gives
  // (0x03 << 6) | 0x29 = 0xE9.
  if (c < 0xE0 && i + 1 < s.size()) {
    c = ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    i += 2;
    return c;
  }
  if (c < 0xF0 && i + 2 < s.size()) {
    c = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    i += 3;
    return c;
  }
  if (i + 3 < s.size()) {
    c = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
    i += 4;
    return c;
  }
  i = s.size();  // truncated input: stop rather than read past the end
  return 0xFFFD;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    if (!is_white_space(next_char(s, j))) break;
    i = j;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Walks back over continuation bytes to the lead byte of the last character, so a trailing
    // 3000 (E3 80 80) is decoded whole and removed.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t j = start;
    if (!is_white_space(next_char(s, j))) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  // Counts every byte that is not a continuation byte, so each stray lead byte counts as one
  // character.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string_view cut_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  // Advances by whole characters, so the prefix never splits a sequence; n of 0 gives an empty
  // view.
  for (std::size_t k = 0; k < n && i < s.size(); ++k) next_char(s, i);
  return s.substr(0, i);
}

void append_utf8(std::string& out, char32_t c) {
  // Encodes by value range; 0xE9 becomes C3 A9.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

namespace {

// A non-printing character as the quoted literal writes it.
void append_escape(std::string& out, char32_t c) {
  switch (c) {
    case '\t': out += "\\t"; break;
    case '\r': out += "\\r"; break;
    case '\n': out += "\\n"; break;
    case 0: out += "\\0"; break;
    default: out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
  }
}

// The C0 and C1 controls; DEL, which terminals ignore, is not among them,
// so JSON that carries it raw (as the writer may) stays JSON.
bool is_terminal_control(char32_t c) { return c < 0x20 || (c >= 0x80 && c <= 0x9F); }

}  // namespace

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    char32_t c = next_char(s, i);
    // Quote and backslash are escaped first, and printable characters are copied as their original
    // bytes.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (is_printable(c)) {
      out.append(s.substr(start, i - start));
    } else {
      append_escape(out, c);
    }
  }
  out += '"';
  return out;
}

std::string escape_line(std::string_view bytes, std::size_t max_chars) {
  std::string out;
  std::string piece;
  std::size_t shown = 0, bad;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = valid_sequence(bytes, i, bad);
    // Each shown character counts one, but an escape counts its full length. Example with
    // max_chars 5: "ab\tc" takes 1+1+2+1 = 5 and fits. Any further character adds the ellipsis and
    // stops, and the ellipsis itself is not counted against the limit.
    std::size_t width = 1;
    piece.clear();
    if (n == 0) {
      piece = "\uFFFD";
      i += bad;
    } else {
      std::size_t j = i;
      char32_t c = next_char(bytes, j);
      if (is_printable(c)) {
        piece = bytes.substr(i, n);
      } else {
        append_escape(piece, c);
        width = piece.size();
      }
      i += n;
    }
    if (shown + width > max_chars) {
      out += "\u2026";
      break;
    }
    out += piece;
    shown += width;
  }
  return out;
}

std::string escape_controls(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t bad;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = valid_sequence(bytes, i, bad);
    if (n == 0) {
      out += "\uFFFD";
      i += bad;
      continue;
    }
    std::size_t j = i;
    char32_t c = next_char(bytes, j);
    // Line feed, tab and DEL pass through raw, and every other C0 or C1 control is escaped.
    if (is_terminal_control(c) && c != '\n' && c != '\t')
      append_escape(out, c);
    else
      out.append(bytes.substr(i, n));
    i += n;
  }
  return out;
}

bool starts_with_ignore_ascii_case(std::string_view s, std::string_view prefix) {
  // Folds only A–Z and compares all other bytes exactly; an empty prefix matches any string.
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view s) {
  // Lowercases only A–Z in a copy and leaves non-ASCII bytes untouched.
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace fernwick_desktop::text
