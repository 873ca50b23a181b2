// A single-pass, iterative URL parser written after the WHATWG state machine.
// The states keep their standard names so each branch can be checked against
// the algorithm; only the parts the program needs are here (no state override,
// no setters beyond the port).
#include "weburl.h"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

namespace fernwick_desktop::weburl {
namespace {

// Failure messages returned in the unexpected branch of parse and parse_with_base; several states
// can produce the same one.
constexpr std::string_view kRelativeWithoutBase = "relative URL without a base";
constexpr std::string_view kRelativeWithOpaqueBase = "relative URL with a cannot-be-a-base base";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kInvalidPort = "invalid port number";
constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
constexpr std::string_view kInvalidDomainCharacter = "invalid domain character";
constexpr std::string_view kInvalidIdn = "invalid international domain name";

// The at lambdas return this before index 0 and from the input's end on, so every state sees the
// end of input as one more code point.
constexpr int kEof = -1;

// Wraps a message so it converts to the failure of any std::expected<T, std::string> these parsers
// return.
std::unexpected<std::string> fail(std::string_view message) {
  return std::unexpected(std::string(message));
}

bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(int c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Precondition: is_ascii_hex(c). OR-ing 0x20 lowers a letter, so 'B' (0x42) becomes 'b' (0x62) and
// yields 11.
int hex_value(int c) {
  if (is_ascii_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}
// Only A to Z change; bytes of multi-byte UTF-8 sequences pass unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Only s is lowered, so prefix must already be lower case: "%2E" matches the prefix "%2e", but an
// upper-case prefix would never match.
bool starts_with_ignore_case(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (ascii_lower(s[i]) != prefix[i]) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Percent-encoding

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Bytes below 0x20 or above 0x7e are in every set, so each byte of a non-ASCII character becomes
// its own %XX; the Query, SpecialQuery, Path and Userinfo sets all start from the query set's
// characters.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;
  if (set == EncodeSet::C0Control) return false;
  auto any = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != chars.npos; };
  if (set == EncodeSet::Fragment) return any(" \"<>`");
  if (any(" \"#<>")) return true;  // the query set, shared by the rest
  switch (set) {
    case EncodeSet::Query: return false;
    case EncodeSet::SpecialQuery: return c == '\'';
    case EncodeSet::Path: return any("?^`{}");
    // Only Userinfo remains here.
    default: return any("?`{}/:;=@[\\]^|");
  }
}

// Encodes one byte with upper-case hex: a space in a path gives "%20", the byte 0xC3 gives "%C3";
// bytes outside the set are copied as they are.
void append_encoded(std::string& out, int c, EncodeSet set) {
  const auto byte = static_cast<unsigned char>(c);
  if (!in_set(byte, set)) {
    out.push_back(static_cast<char>(byte));
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 15]);
}

// Decodes only complete %HH triplets; a lone "%", "%zz" or a trailing "%4" stays as typed, so
// "a%41%" becomes "aA%". Decoded bytes may be any value.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_ascii_hex(in[i + 1]) && is_ascii_hex(in[i + 2])) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Hosts

bool is_forbidden_host_code_point(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' ||
         c == ':' || c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' ||
         c == ']' || c == '^' || c == '|';
}

// Domains also refuse the remaining C0 controls, DEL and '%', which survives decoding only as a
// literal.
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7f;
}

bool has_forbidden_domain_code_point(std::string_view s) {
  for (char c : s)
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return true;
  return false;
}

// Value of one IPv4 part in decimal, octal (leading 0) or hex (0x); nullopt
// when the part is not such a number. Values are capped, not wrapped, so a
// long digit string still counts as too large.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  // "0x" alone leaves an empty part and parses as 0; a lone "0" stays decimal; "010" is octal 8
  // and "08" fails.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  // The cap keeps value * 16 + 15 well below 2^64, so the accumulation never overflows.
  constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (char c : part) {
    unsigned digit = 0;
    if (radix == 16 && is_ascii_hex(c)) digit = hex_value(c);
    else if (is_ascii_digit(c) && static_cast<unsigned>(c - '0') < radix) digit = c - '0';
    else return std::nullopt;
    value = value * radix + digit;
    if (value > kCap) value = kCap;
  }
  return value;
}

// Always yields at least one part, an empty one for an empty string; a trailing dot yields a final
// empty part, so "a.b." gives "a", "b", "".
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == s.npos ? s.npos : dot - start));
    if (dot == s.npos) return parts;
    start = dot + 1;
  }
}

// A domain whose last label looks numeric is an IPv4 address or nothing:
// "127.0.0.1.evil.example" is a domain, "1.2.3.999" is an error.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  // One trailing dot is ignored, so "1.2.3.4." is judged by "4"; an empty domain never ends in a
  // number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == last.npos) return true;
  // Non-decimal forms count too: "example.0x1f" ends in a number and therefore fails as an IPv4
  // address.
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  // A single trailing dot is dropped as in ends_in_a_number; an empty part such as the middle of
  // "1..2" fails below.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  const std::uint64_t last = numbers.back();
  // With k numbers the last must be below 2^(8 * (5 - k)): 2^32 for one number, 2^8 for four.
  if (last >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = last;
  // Each leading number fills one byte from the top, shifted by 24, 16 and 8 in turn.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 255) + '.' +
         std::to_string((address >> 8) & 255) + '.' + std::to_string(address & 255);
}

using Ipv6 = std::array<std::uint16_t, 8>;

// Pieces are filled left to right; compress holds the piece index where the pieces written after
// "::" begin, and those pieces are moved to the end once the input is read.
std::optional<Ipv6> parse_ipv6(std::string_view in) {
  Ipv6 address{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int {
    return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof;
  };
  // A leading colon must open "::"; "::1" starts with compress at 1 and p past both colons.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    // A colon at the start of a piece is the second colon of "::"; a second "::" fails.
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // At most four hex digits per piece; a fifth leaves p on a digit, which the checks below
    // reject.
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return std::nullopt;
      // The digits were read as hex; p steps back so they are read again as decimal.
      p -= length;
      // The IPv4 part needs two pieces, so it must start at piece 6 at the latest.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return std::nullopt;
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (is_ascii_digit(at(p))) {
          const int number = at(p) - '0';
          // A number may not have a leading zero: "01" fails while "0" alone is accepted.
          if (ipv4_piece == -1) ipv4_piece = number;
          else if (ipv4_piece == 0) return std::nullopt;
          else ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single trailing colon, as in "1:", fails.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Trace for "1::2": piece 0 is 1, the second colon sets compress to 2, piece 2 gets 2 and
    // piece ends at 3; one swap moves 2 into piece 7, giving 1:0:0:0:0:0:0:2.
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::" exactly eight pieces must have been given.
    return std::nullopt;
  }
  return address;
}

// Lower-case hex, the first longest run of two or more zero pieces as "::".
std::string serialize_ipv6(const Ipv6& address) {
  // best_len starts at 1 so only runs of two or more zero pieces qualify, and '>' keeps the first
  // of equal runs: 1:0:0:2:0:0:3:4 gives "[1::2:0:0:3:4]".
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      // At the start the run needs both colons; elsewhere the previous piece already wrote one, so
      // [1,0,0,0,0,0,0,2] gives "[1::2]".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    const unsigned v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (v >> shift) & 15;
      // Leading zero nibbles are skipped, but shift 0 always prints, so a zero piece still shows
      // "0".
      if (nibble != 0 || started || shift == 0) {
        out.push_back(kHex[nibble]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// UTS #46 ToASCII of one label through libidn2. Non-transitional processing
// is what the standard asks; libidn2 also applies IDNA2008's stricter
// repertoire there, which refuses symbols (emoji) that UTS #46 accepts, so
// those get a second try with transitional processing.
std::optional<std::string> idna_label(const std::string& label) {
  for (int flags : {IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL, IDN2_NFC_INPUT | IDN2_TRANSITIONAL}) {
    uint8_t* out = nullptr;
    const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(label.c_str()), &out, flags);
    if (rc == IDN2_OK) {
      // libidn2 allocates the result; it is copied into a std::string and released with idn2_free.
      std::string result(reinterpret_cast<const char*>(out));
      idn2_free(out);
      return result;
    }
    // An error other than IDN2_DISALLOWED ends the attempts at once; only a disallowed label gets
    // the transitional retry.
    if (rc != IDN2_DISALLOWED) break;
  }
  return std::nullopt;
}

// Lengths of the four code points UTS #46 treats as label separators.
std::size_t separator_length(std::string_view s, std::size_t i) {
  if (s[i] == '.') return 1;
  for (std::string_view dot : {"\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"})
    if (s.substr(i, 3) == dot) return 3;
  return 0;
}

// Label by label so that plain ASCII labels keep the standard's lenient
// rules (leading hyphens, long labels) that libidn2 would enforce on the
// whole name; only non-ASCII and "xn--" labels go through IDNA.
std::expected<std::string, std::string> domain_to_ascii(std::string_view domain) {
  // ASCII passes UTS #46 mapping unchanged (bar case), so a forbidden ASCII
  // character is reported as such rather than as an IDNA failure.
  for (char c : domain)
    if (static_cast<unsigned char>(c) < 0x80 && is_forbidden_domain_code_point(c))
      return fail(kInvalidDomainCharacter);
  std::string out;
  std::string label;
  // Lower-cases ASCII in place and sends a label to IDNA only when it holds a non-ASCII byte or
  // starts with "xn--"; an empty label, as between the dots of "a..b", stays empty.
  auto finish_label = [&]() -> bool {
    bool ascii = true;
    for (char& c : label) {
      if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
      else c = ascii_lower(c);
    }
    if (ascii && !starts_with_ignore_case(label, "xn--")) {
      out += label;
    } else {
      auto converted = idna_label(label);
      if (!converted) return false;
      out += *converted;
    }
    label.clear();
    return true;
  };
  // Separators may be multi-byte, so i advances by the separator's length, and each separator is
  // written as an ASCII '.'.
  for (std::size_t i = 0; i < domain.size();) {
    if (const std::size_t sep = separator_length(domain, i)) {
      if (!finish_label()) return fail(kInvalidIdn);
      out.push_back('.');
      i += sep;
    } else {
      label.push_back(domain[i++]);
    }
  }
  // The last label has no separator after it; after a trailing dot it is empty.
  if (!finish_label()) return fail(kInvalidIdn);
  return out;
}

// A parsed host: its kind and its serialized text, bracketed for IPv6 and dotted decimal for IPv4.
struct Host {
  HostKind kind = HostKind::None;
  std::string text;
};

// Opaque hosts of non-special schemes are neither decoded nor mapped: forbidden characters fail,
// other bytes outside printable ASCII become %XX, and an empty input is a host of kind Empty.
std::expected<Host, std::string> parse_opaque_host(std::string_view input) {
  Host host{input.empty() ? HostKind::Empty : HostKind::Opaque, {}};
  for (char c : input) {
    if (is_forbidden_host_code_point(static_cast<unsigned char>(c)))
      return fail(kInvalidDomainCharacter);
    append_encoded(host.text, static_cast<unsigned char>(c), EncodeSet::C0Control);
  }
  return host;
}

std::expected<Host, std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return fail(kInvalidIpv6);
    // Brackets are stripped for parsing and put back by serialize_ipv6, so "[0:0::1]" becomes
    // "[::1]".
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return fail(kInvalidIpv6);
    return Host{HostKind::Ipv6, serialize_ipv6(*address)};
  }
  if (!special) return parse_opaque_host(input);
  // Special hosts are percent-decoded before mapping, so "EX%41MPLE.com" becomes "example.com".
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return std::unexpected(ascii.error());
  if (ascii->empty()) return fail(kEmptyHost);
  // Checked again on the result, since the IDNA output is known only now.
  if (has_forbidden_domain_code_point(*ascii)) return fail(kInvalidDomainCharacter);
  if (ends_in_a_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return fail(kInvalidIpv4);
    return Host{HostKind::Ipv4, serialize_ipv4(*address)};
  }
  return Host{HostKind::Domain, std::move(*ascii)};
}

// ---------------------------------------------------------------------------
// Paths

bool is_windows_drive_letter(std::string_view s) {
  // "C:" or "C|".
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}
bool starts_with_windows_drive_letter(std::string_view s) {
  return s.size() >= 2 && is_windows_drive_letter(s.substr(0, 2)) &&
         (s.size() == 2 || std::string_view("/\\?#").find(s[2]) != std::string_view::npos);
}

bool is_single_dot(std::string_view s) {
  // "%2e" counts as a dot in any case, since path bytes are encoded rather than decoded.
  return s == "." || (s.size() == 3 && starts_with_ignore_case(s, "%2e"));
}
bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  if (s.size() == 4) return starts_with_ignore_case(s, ".%2e") || starts_with_ignore_case(s, "%2e.");
  return s.size() == 6 && starts_with_ignore_case(s, "%2e%2e");
}

// The base URL's path as segments again ("/a/b/" -> "a", "b", "").
std::vector<std::string> split_path(const Url& url) {
  std::vector<std::string> segments;
  // An empty path gives no segments, "/" gives one empty segment.
  if (url.opaque_path || url.path.empty()) return segments;
  std::string_view rest = url.path;
  if (rest.front() == '/') rest.remove_prefix(1);
  for (;;) {
    const std::size_t slash = rest.find('/');
    segments.emplace_back(rest.substr(0, slash));
    if (slash == rest.npos) return segments;
    rest.remove_prefix(slash + 1);
  }
}

// Leading and trailing C0 controls and spaces go; tab and newlines anywhere
// go, so a URL pasted across lines still parses.
std::string clean_input(std::string_view in) {
  while (!in.empty() && static_cast<unsigned char>(in.front()) <= 0x20) in.remove_prefix(1);
  while (!in.empty() && static_cast<unsigned char>(in.back()) <= 0x20) in.remove_suffix(1);
  std::string out;
  out.reserve(in.size());
  for (char c : in)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// ---------------------------------------------------------------------------
// The parser

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// Reads the cleaned input one byte at a time; a state that moves p back by one hands the same byte
// to the next state, and a negative p starts the input over.
std::expected<Url, std::string> run_parser(std::string_view raw, const Url* base) {
  const std::string input = clean_input(raw);
  const std::string_view in = input;
  const auto n = static_cast<std::ptrdiff_t>(in.size());
  auto at = [&](std::ptrdiff_t i) -> int {
    return i >= 0 && i < n ? static_cast<unsigned char>(in[i]) : kEof;
  };
  // The input from i on, or empty once i reaches the end.
  auto rest_from = [&](std::ptrdiff_t i) { return i < n ? in.substr(i) : std::string_view(); };

  Url url;
  bool special = false;
  // special must follow the scheme, so every scheme change goes through here.
  auto set_scheme = [&](std::string scheme) {
    url.scheme = std::move(scheme);
    special = is_special_scheme(url.scheme);
  };
  std::vector<std::string> segments;
  // The base path split once, for the Relative, File and FileSlash states.
  const std::vector<std::string> base_segments = base ? split_path(*base) : std::vector<std::string>{};
  auto shorten_path = [&] {
    if (url.scheme == "file" && segments.size() == 1 &&
        is_normalized_windows_drive_letter(segments[0]))
      return;
    if (!segments.empty()) segments.pop_back();
  };
  auto copy_authority = [&](const Url& from) {
    url.username = from.username;
    url.password = from.password;
    url.host_kind = from.host_kind;
    url.host = from.host;
    url.port = from.port;
  };
  auto set_host = [&](Host host) {
    url.host_kind = host.kind;
    url.host = std::move(host.text);
  };

  State state = State::SchemeStart;
  std::string buffer;
  // at_sign_seen marks a finished userinfo, password_token_seen the ':' that starts the password,
  // and inside_brackets a ':' that belongs to an IPv6 literal.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  bool port_digits = false;
  std::uint32_t port_value = 0;

  // The loop runs once more at p == n with c == kEof, so each state can close what it was
  // building; the check at the bottom ends it.
  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    switch (state) {
      case State::SchemeStart:
        if (is_ascii_alpha(c)) {
          buffer.push_back(ascii_lower(static_cast<char>(c)));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      case State::Scheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(ascii_lower(static_cast<char>(c)));
        } else if (c == ':') {
          set_scheme(std::move(buffer));
          buffer.clear();
          if (url.scheme == "file") {
            state = State::File;
          } else if (special && base && base->scheme == url.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (special) {
            state = State::SpecialAuthoritySlashes;
          } else if (at(p + 1) == '/') {
            state = State::PathOrAuthority;
            ++p;
          } else {
            // Anything else after the colon is an opaque path, as in "mailto:x".
            url.opaque_path = true;
            state = State::OpaquePath;
          }
        } else {
          // Not a scheme after all: start over as a relative reference.
          buffer.clear();
          state = State::NoScheme;
          // Reaching the end without ':' also lands here, so "abc" is read again as a relative
          // reference; p = -1 becomes 0 after the loop's ++p.
          p = -1;
        }
        break;

      case State::NoScheme:
        if (!base) return fail(kRelativeWithoutBase);
        // An opaque base only takes a fragment: base "mailto:x" with "#f" gives "mailto:x#f",
        // anything else fails.
        if (base->opaque_path && c != '#') return fail(kRelativeWithOpaqueBase);
        if (base->opaque_path) {
          set_scheme(base->scheme);
          url.path = base->path;
          url.opaque_path = true;
          url.query = base->query;
          url.fragment = "";
          state = State::Fragment;
        } else {
          state = base->scheme == "file" ? State::File : State::Relative;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        set_scheme(base->scheme);
        if (c == '/' || (special && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          copy_authority(*base);
          segments = base_segments;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            url.query.reset();
            shorten_path();
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        if (special && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          copy_authority(*base);
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        // Missing slashes are forgiven: "http:example.com" still reads example.com as the host,
        // because c is re-read by the next state.
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && at(p + 1) == '/') ++p;
        else --p;
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // Only the last "@" ends the userinfo; earlier ones belong to it.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          // Userinfo splits at its first ':'; later colons go into the password, encoded. "a@b@c"
          // gives the username "a%40b" and the host c.
          for (char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username,
                           static_cast<unsigned char>(b), EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return fail(kEmptyHost);
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Host:
        // Brackets are tracked so the colons of "[::1]:8080" do not end the host.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail(kEmptyHost);
          auto host = parse_host(buffer, special);
          if (!host) return std::unexpected(host.error());
          set_host(std::move(*host));
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --p;
          if (special && buffer.empty()) return fail(kEmptyHost);
          auto host = parse_host(buffer, special);
          if (!host) return std::unexpected(host.error());
          set_host(std::move(*host));
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Port:
        if (is_ascii_digit(c)) {
          // Capped rather than wrapped, so a long digit run stays too large.
          port_value = std::min<std::uint32_t>(port_value * 10 + (c - '0'), 100000);
          port_digits = true;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (port_digits) {
            if (port_value > 65535) return fail(kInvalidPort);
            const auto value = static_cast<std::uint16_t>(port_value);
            url.port = value == default_port(url.scheme) ? std::nullopt : std::optional(value);
          }
          state = State::PathStart;
          --p;
        } else {
          // Any other character, as in "h:8a", fails.
          return fail(kInvalidPort);
        }
        break;

      case State::File:
        set_scheme("file");
        // File URLs start with an empty host, replaced below when the base supplies one.
        url.host_kind = HostKind::Empty;
        url.host.clear();
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base && base->scheme == "file") {
          url.host_kind = base->host_kind;
          url.host = base->host;
          segments = base_segments;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            url.query.reset();
            // A leading drive letter replaces the base path instead of resolving against it:
            // "C|/x" against a file base gives "/C:/x".
            if (!starts_with_windows_drive_letter(rest_from(p))) shorten_path();
            else segments.clear();
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base && base->scheme == "file") {
            url.host_kind = base->host_kind;
            url.host = base->host;
            if (!starts_with_windows_drive_letter(rest_from(p)) && !base_segments.empty() &&
                is_normalized_windows_drive_letter(base_segments[0]))
              segments.push_back(base_segments[0]);
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // "file://C:/x": the drive letter is the path's first segment; the
            // buffer carries it into the path state.
            state = State::Path;
          } else if (buffer.empty()) {
            url.host_kind = HostKind::Empty;
            url.host.clear();
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, true);
            if (!host) return std::unexpected(host.error());
            if (host->kind == HostKind::Domain && host->text == "localhost")
              host = Host{HostKind::Empty, {}};
            set_host(std::move(*host));
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::PathStart:
        if (special) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path: {
        const bool slash = c == '/' || (special && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          // ".." and "." add an empty segment when they end the path, so "/a/b/.." and "/a/." both
          // give "/a/".
          if (is_double_dot(buffer)) {
            shorten_path();
            if (!slash) segments.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) segments.emplace_back();
          } else {
            // A first segment "C|" of a file URL is stored as "C:".
            if (url.scheme == "file" && segments.empty() && is_windows_drive_letter(buffer))
              buffer[1] = ':';
            segments.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          // Bytes are encoded as they come, which is why dot segments are also matched in their
          // "%2e" forms.
          append_encoded(buffer, c, EncodeSet::Path);
        }
        break;
      }

      case State::OpaquePath:
        if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c == ' ') {
          // A space right before the query or fragment would be lost when
          // those are later removed, so it is kept visible as "%20".
          const bool before_query_or_fragment = at(p + 1) == '?' || at(p + 1) == '#';
          url.path += before_query_or_fragment ? "%20" : " ";
        } else if (c != kEof) {
          // An opaque path encodes only controls and non-ASCII bytes.
          append_encoded(url.path, c, EncodeSet::C0Control);
        }
        break;

      case State::Query:
        if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          // Special schemes also encode "'": the query "a'b" becomes "a%27b" for http and stays
          // "a'b" otherwise.
          append_encoded(*url.query, c, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
        }
        break;

      case State::Fragment:
        // The fragment takes every remaining byte, further '#' included.
        if (c != kEof) append_encoded(*url.fragment, c, EncodeSet::Fragment);
        break;
    }
    if (p >= n) break;
  }

  // An opaque path was written directly; otherwise each segment gets a leading '/': ["a", ""]
  // gives "/a/" and no segments give an empty path.
  if (!url.opaque_path) {
    url.path.clear();
    for (const auto& segment : segments) {
      url.path.push_back('/');
      url.path += segment;
    }
  }
  return url;
}

}  // namespace

// Only http, ws, https, wss and ftp have defaults; file and non-special schemes get nullopt.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::is_special() const { return is_special_scheme(scheme); }

std::optional<std::uint16_t> Url::port_or_known_default() const {
  // The explicit port, else the scheme's default, else nullopt.
  return port ? port : default_port(scheme);
}

std::string Url::serialize() const {
  std::string out = scheme + ':';
  if (has_host()) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ':' + password;
      out += '@';
    }
    out += host;
    if (port) out += ':' + std::to_string(*port);
  } else if (!opaque_path && path.starts_with("//")) {
    // Without this "/." the path's empty first segment would read as a host.
    out += "/.";
  }
  out += path;
  if (query) out += '?' + *query;
  if (fragment) out += '#' + *fragment;
  return out;
}

namespace {

bool scheme_has_tuple_origin(std::string_view scheme) {
  // The special schemes except file.
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

// The URL whose scheme, host and port make `url`'s origin: the URL itself, or
// for "blob:" the inner http(s) URL it was made from; nullopt when opaque.
std::optional<Url> origin_source(const Url& url) {
  if (scheme_has_tuple_origin(url.scheme)) return url;
  if (url.scheme != "blob") return std::nullopt;
  auto inner = parse(url.path);
  if (!inner || (inner->scheme != "http" && inner->scheme != "https")) return std::nullopt;
  return *inner;
}

}  // namespace

bool Url::has_tuple_origin() const { return origin_source(*this).has_value(); }

// "null" for an opaque origin; the port appears only when set, and parse and set_port leave
// default ports unset.
std::string Url::origin() const {
  const auto source = origin_source(*this);
  if (!source) return "null";
  std::string out = source->scheme + "://" + source->host;
  if (source->port) out += ':' + std::to_string(*source->port);
  return out;
}

std::expected<Url, std::string> parse(std::string_view input) { return run_parser(input, nullptr); }

std::expected<Url, std::string> parse_with_base(std::string_view input, const Url& base) {
  return run_parser(input, &base);
}

// Refuses URLs without a real host, with an opaque path or with the file scheme, leaving them
// unchanged; a port equal to the default clears the port.
bool set_port(Url& url, std::optional<std::uint16_t> port) {
  if (!url.has_host() || url.host_kind == HostKind::Empty || url.opaque_path ||
      url.scheme == "file")
    return false;
  if (port && *port == default_port(url.scheme)) port.reset();
  url.port = port;
  return true;
}

// Opaque origins never match, not even a URL with itself; a blob URL matches the http(s) URL it
// wraps, and an absent port equals the scheme's default.
bool same_origin(const Url& a, const Url& b) {
  const auto sa = origin_source(a);
  const auto sb = origin_source(b);
  return sa && sb && sa->scheme == sb->scheme && sa->host == sb->host &&
         sa->port_or_known_default() == sb->port_or_known_default();
}

bool same_origin(std::string_view a, std::string_view b) {
  // Either text failing to parse means different origins.
  auto ua = parse(a);
  auto ub = parse(b);
  return ua && ub && same_origin(*ua, *ub);
}

}  // namespace fernwick_desktop::weburl
