/*
 * Reads JSON text either into a generic Value tree (read_value, iterative, with a nesting limit)
 * or piece by piece through typed Reader calls that a caller strings together: booleans, strings,
 * integers, variants, sequences and structs. Values are written back as compact or indented text.
 * The typed reads and read_value share the same steps: separator checks, string decoding into a
 * view backed by a reusable scratch buffer, and number parsing that keeps 64-bit integers exact.
 * An error gets its line and column from the reader's position when it is made, and an error built
 * without one is placed by fix where it surfaces. Objects built by read_value keep one member per
 * key, and past a few members a keyed-hash index finds earlier keys.
 */
#include "json.h"

#include <fmt/format.h>

#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>

#include "text.h"

namespace fernwick_desktop::json {
namespace {

// Each array or object opened by read_value uses one unit, so the 128th nested opening fails and
// at most 127 containers are open at once. skip_value does not count against it.
constexpr int kDepthLimit = 128;

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// strtod in the "C" locale: GTK sets the user's locale, whose decimal point may differ.
double c_strtod(const std::string& s) {
  // newlocale runs once, on the first call, and the locale object is kept for the life of the
  // process.
  static locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", nullptr);
  return strtod_l(s.c_str(), nullptr, c_locale);
}

// Answers -1 for a byte that is not a hexadecimal digit, and callers test for a negative result.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lists variant names for error messages: one name gives just that name, two give "a or b", and
// three or more give "one of a, b, c".
std::string one_of(std::span<const std::string_view> names) {
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

Error plain(std::string message) { return Error{std::move(message), 0, 0}; }

// The length of the run of bytes at the start of `s` that a string holds as
// they are (no quote, backslash or control character), eight at a time;
// `high` is set when the run holds a byte of 0x80 or more.
std::size_t plain_run(std::string_view s, bool& high) {
  // ones has 0x01 in every byte and tops has 0x80 in every byte, so ones * n repeats the byte n
  // across a whole word.
  constexpr std::uint64_t ones = 0x0101010101010101ULL, tops = 0x8080808080808080ULL;
  // Whether a byte of `v` is below `n` (n <= 0x80): exact as a yes or no.
  auto below = [&](std::uint64_t v, std::uint64_t n) { return (v - ones * n) & ~v & tops; };
  // seen ORs together every accepted byte, so one test of its top bits at the end tells whether
  // any byte was 0x80 or more.
  std::uint64_t seen = 0;
  std::size_t i = 0;
  // Each word is tested for a quote or a backslash (the XOR turns a matching byte into zero, which
  // below 1 finds) and for a byte under 0x20. Host byte order does not matter, because only the
  // yes or no is used.
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    // memcpy loads the eight bytes from any alignment.
    std::memcpy(&w, s.data() + i, 8);
    // On a hit the word is not consumed, so the byte loop below finds the exact stopping byte
    // inside it. That loop also handles the last 0 to 7 bytes.
    if (below(w ^ (ones * '"'), 1) | below(w ^ (ones * '\\'), 1) | below(w, 0x20)) break;
    seen |= w;
  }
  for (; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    seen |= c;
  }
  // high is only ever set, never cleared, so it carries across the several runs of one string that
  // lie between escapes.
  high = high || (seen & tops) != 0;
  return i;
}

// SipHash-1-3 of `s` under the 128-bit key `k`: a keyed hash, so keys that a
// sender picks cannot be made to collide without knowing the key.
std::uint64_t siphash13(const std::uint64_t k[2], std::string_view s) {
  // The shift counts used here are 13, 16, 17, 21 and 32, so neither shift is ever by 64.
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ k[0], v1 = 0x646f72616e646f6dULL ^ k[1];
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ k[0], v3 = 0x7465646279746573ULL ^ k[1];
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  // Packs n bytes (n at most 8) starting at position at into a word, with the first byte lowest,
  // whatever the host's byte order.
  auto word = [&](std::size_t at, std::size_t n) {
    std::uint64_t m = 0;
    for (std::size_t b = 0; b < n; ++b) m |= std::uint64_t{static_cast<unsigned char>(s[at + b])} << (8 * b);
    return m;
  };
  // full is the length rounded down to a multiple of 8. For 19 bytes, two whole words (16 bytes)
  // go through this loop and 3 bytes remain.
  std::size_t full = s.size() / 8 * 8;
  for (std::size_t at = 0; at < full; at += 8) {
    std::uint64_t m = word(at, 8);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The final word holds the remaining 0 to 7 bytes, with the length modulo 256 in its top byte;
  // for 19 bytes that top byte is 19. This word is compressed even for an empty string.
  std::uint64_t last = word(full, s.size() - full) | (std::uint64_t{s.size() & 0xff} << 56);
  v3 ^= last;
  round();
  v0 ^= last;
  // Finalization: a fixed XOR into v2 and then three rounds, against the single round per message
  // word above.
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// One secret hash key per process. Without the kernel's random bytes (not
// ready yet so early after boot, or no getrandom) the key still varies per
// process and run, which only weakens the collision defence; it never waits.
const std::uint64_t* hash_key() {
  // The lambda runs once, on the first call. Later calls answer the same two words, so every
  // KeyIndex in the process hashes under one key.
  static const auto key = [] {
    std::array<std::uint64_t, 2> k{};
    // GRND_NONBLOCK makes the call fail instead of waiting. A short read also counts as failure,
    // and then both key words are replaced.
    if (::getrandom(k.data(), sizeof k, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof k)) {
      k[0] = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      k[1] = reinterpret_cast<std::uintptr_t>(&k) ^ static_cast<std::uint64_t>(::getpid());
    }
    return k;
  }();
  return key.data();
}

// Finds an object's earlier member of the same key in constant expected time,
// so reading an object stays linear in its size. Small objects are searched
// directly; from kScanLimit members on, an open-addressing table (kept at
// most half full) is built and kept up to date. A slot holds the low 32 bits
// of its key's hash above the member's position + 1 (0 marks a free slot):
// most mismatches then cost no visit to the member, and growing the table
// needs neither the members nor their hashes again. 32 bits of position are
// plenty: 2^32 members would take 20 GiB of text and 300 GiB of members.
class KeyIndex {
 public:
  // The position of the member of `o` named `key`, or nothing. When nothing
  // is found the caller appends that member and then calls `added`.
  std::optional<std::size_t> find(const Object& o, std::string_view key) {
    // Below kScanLimit members no table is built and no key is hashed. A 5-member object simply
    // compares key against each of its 5 members.
    if (o.size() < kScanLimit) {
      for (std::size_t i = 0; i < o.size(); ++i)
        if (o[i].first == key) return i;
      return std::nullopt;
    }
    // Built by the first find that sees kScanLimit members. With 8 members this makes 32 slots, a
    // power of two so a mask can replace a modulo, and a quarter full.
    if (slots_.empty()) {
      slots_.assign(kScanLimit * 4, 0);
      for (std::size_t i = 0; i < o.size(); ++i) {
        std::uint64_t h = static_cast<std::uint32_t>(siphash13(hash_key(), o[i].first));
        slots_[probe(h)] = (h << 32) | (i + 1);
      }
    }
    // Only the low 32 bits of the hash are kept, to fit the upper half of a slot.
    std::uint32_t h = static_cast<std::uint32_t>(siphash13(hash_key(), key));
    std::size_t mask = slots_.size() - 1;
    // Linear probing from h & mask, which ends at the first free slot and leaves free_ there for
    // added to use. The table is kept at most half full, so the probe reaches a free slot.
    for (free_ = h & mask; slots_[free_] != 0; free_ = (free_ + 1) & mask) {
      std::uint64_t slot = slots_[free_];
      // A slot holding a different 32-bit hash is skipped without touching its member; only an
      // equal hash leads to a full key comparison.
      if ((slot >> 32) != h) continue;
      std::size_t i = (slot & 0xffffffff) - 1;
      if (o[i].first == key) return i;
    }
    // hash_ and free_ describe this miss, and added depends on them. The caller must therefore
    // append the member and call added before any other find.
    hash_ = h;
    return std::nullopt;
  }
  // Records the member just appended, in the free slot `find` stopped at.
  void added(const Object& o) {
    // With no table yet (fewer than kScanLimit members) there is nothing to record.
    if (slots_.empty()) return;
    // o.size() after the append is the new member's position + 1: the 17th member, at position 16,
    // is stored with 17.
    slots_[free_] = (std::uint64_t{hash_} << 32) | o.size();
    // Keeps the table at most half full. The 17th member in 32 slots gives 34 > 32, so the table
    // doubles to 64 slots.
    if (o.size() * 2 > slots_.size()) {
      // old is made at the new size and then swapped in, so slots_ becomes the empty doubled table
      // and old holds the previous slots to place again.
      std::vector<std::uint64_t> old(slots_.size() * 2, 0);
      old.swap(slots_);
      for (std::uint64_t slot : old)
        if (slot != 0) slots_[probe(slot >> 32)] = slot;
    }
  }

 private:
  // Objects with fewer members are searched linearly, and the first table has four times this many
  // slots.
  static constexpr std::size_t kScanLimit = 8;
  // The first free slot for a key of hash `h`.
  std::size_t probe(std::uint64_t h) const {
    // Relies on slots_.size() being a power of two, which holds because the table starts at 32
    // slots and only doubles. It also relies on a free slot existing, which the half-full limit
    // keeps.
    std::size_t mask = slots_.size() - 1;
    std::size_t s = h & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    return s;
  }
  // Empty until the object reaches kScanLimit members; after that, a table of entries of the form
  // hash << 32 | position + 1.
  std::vector<std::uint64_t> slots_;
  // The free slot where the last unsuccessful find stopped probing.
  std::size_t free_ = 0;
  // The 32-bit hash of the key that the last find failed to find.
  std::uint32_t hash_ = 0;
};

// Adds a finished member to an object: a repeated key keeps its first place
// and takes the later value.
void add_member(Object& o, KeyIndex& index, std::string key, Value v) {
  // A repeated key overwrites its value in place, so the index needs no update and the new key
  // string is dropped.
  if (auto same = index.find(o, key)) {
    o[*same].second = std::move(v);
    return;
  }
  o.emplace_back(std::move(key), std::move(v));
  index.added(o);
}

}  // namespace

std::string Error::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

// ---------------------------------------------------------------- Value

const Value* Value::get(std::string_view key) const {
  // A linear scan that answers the first member with that key, or null when this value is not an
  // object or has no such member. Objects built by read_value hold at most one member per key,
  // because duplicates are merged.
  if (auto o = as_object())
    for (auto& [k, v] : *o)
      if (k == key) return &v;
  return nullptr;
}

// ---------------------------------------------------------------- Reader primitives

namespace {
Error at(std::string_view text, std::size_t index, std::string message) {
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return Error{std::move(message), line, column};
}
}  // namespace

// Since pos_ is just past the last consumed byte, this points at that byte as a 1-based column.
Error Reader::error(std::string message) const { return at(text_, pos_, std::move(message)); }

// Points at the next byte not yet consumed, clamped so that an error at the end of the text stays
// within it.
Error Reader::peek_error(std::string message) const {
  return at(text_, std::min(text_.size(), pos_ + 1), std::move(message));
}

// An error that already has a position is kept as it is. A position-less one, from plain, gets the
// current position, so it is reported where it surfaces rather than where it was made.
Error Reader::fix(Error e) const {
  if (e.line != 0) return e;
  return error(std::move(e.message));
}

// Matches the rest of a keyword after its first letter has been eaten, as in parse_ident("ull")
// after 'n'. Each byte is consumed before it is compared, so a mismatch is reported at the wrong
// byte itself.
Result<void> Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    char c = text_[pos_++];
    if (c != expected) return std::unexpected(error("expected ident"));
  }
  return {};
}

// Reads the rest of a string after its opening quote. Control characters,
// bad escapes, lone surrogates and invalid UTF-8 are errors. A string without
// escapes is answered as a view into the text; otherwise into `scratch_`.
Result<std::string_view> Reader::parse_str_view() {
  // escaped turns true at the first backslash, and from then on the decoded text builds up in
  // scratch_. high records any raw byte of 0x80 or more.
  bool escaped = false, high = false;
  std::size_t first = pos_;
  for (;;) {
    std::size_t start = pos_;
    // plain_run takes the longest stretch that needs no decoding, stopping at a quote, a
    // backslash, a control byte or the end of the text.
    pos_ += plain_run(text_.substr(pos_), high);
    // Before the first escape nothing is copied; the text read so far is copied once, when the
    // first backslash is found.
    if (escaped) scratch_.append(text_.substr(start, pos_ - start));
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    // The byte that ended the run: a quote closes the string, a backslash starts an escape, and
    // any other byte can only be a control byte.
    unsigned char c = static_cast<unsigned char>(text_[pos_++]);
    if (c == '"') break;
    if (c != '\\') return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    if (!escaped) {
      escaped = true;
      // scratch_ is set to the raw text from just after the opening quote up to this backslash,
      // replacing whatever an earlier string left in it.
      scratch_.assign(text_.substr(first, pos_ - 1 - first));
    }
    std::string& out = scratch_;
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    char e = text_[pos_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        // Reads exactly four hex digits. All four are consumed before a bad digit is reported, so
        // that error points past them; if fewer than four bytes remain, pos_ moves to the end of
        // the text.
        auto hex4 = [&]() -> Result<std::uint32_t> {
          if (pos_ + 4 > text_.size()) {
            pos_ = text_.size();
            return std::unexpected(error("EOF while parsing a string"));
          }
          std::uint32_t v = 0;
          bool ok = true;
          for (int k = 0; k < 4; ++k) {
            int h = hex_value(static_cast<unsigned char>(text_[pos_ + k]));
            if (h < 0) ok = false;
            v = v * 16 + static_cast<std::uint32_t>(h < 0 ? 0 : h);
          }
          pos_ += 4;
          if (!ok) return std::unexpected(error("invalid escape"));
          return v;
        };
        auto n1 = hex4();
        if (!n1) return std::unexpected(n1.error());
        char32_t cp = *n1;
        // A low surrogate with no high surrogate before it is rejected.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A high surrogate must be followed by "\u": each of the two is
          // consumed in turn, and the text may end before either.
          for (char want : {'\\', 'u'}) {
            if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
            if (text_[pos_++] != want) return std::unexpected(error("unexpected end of hex escape"));
          }
          auto n2 = hex4();
          if (!n2) return std::unexpected(n2.error());
          if (*n2 < 0xDC00 || *n2 > 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*n2 - 0xDC00);
        }
        // By this point cp is outside the surrogate range, and it is added to scratch_ as UTF-8.
        text::append_utf8(out, cp);
        break;
      }
      default:
        return std::unexpected(error("invalid escape"));
    }
  }
  // The result views either text_ or scratch_. A scratch_ view stays valid only until the next
  // string is decoded, so a caller that keeps it must copy it, as parse_str does.
  std::string_view result = escaped ? std::string_view(scratch_) : text_.substr(first, pos_ - 1 - first);
  // Escapes only produce valid UTF-8, so only raw high bytes need checking.
  if (high && !text::is_utf8(result)) return std::unexpected(error("invalid unicode code point"));
  return result;
}

// Answers an owned copy, for strings that must outlive the next string read.
Result<std::string> Reader::parse_str() {
  auto view = parse_str_view();
  if (!view) return std::unexpected(view.error());
  return std::string(*view);
}

// Numbers follow the JSON grammar; integers stay exact while they fit in 64
// bits, everything else becomes a double.
Result<Reader::Number> Reader::parse_number(bool positive) {
  // For a negative number the caller has already eaten the '-', so start steps back one byte to
  // include it in the text passed to strtod.
  std::size_t start = positive ? pos_ : pos_ - 1;
  Number n{Number::U64};
  if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
  unsigned char c = static_cast<unsigned char>(text_[pos_++]);
  bool is_float = false;
  std::uint64_t res = 0;
  // A leading 0 may not be followed by another digit, so "01" fails at the 1.
  if (c == '0') {
    if (auto p = peek(); p && is_digit(*p)) return std::unexpected(peek_error("invalid number"));
  } else if (c >= '1' && c <= '9') {
    res = c - '0';
    while (auto p = peek()) {
      if (!is_digit(*p)) break;
      std::uint64_t d = *p - '0';
      // The overflow test runs before the multiply. With res = 1844674407370955161, the digit 5
      // still fits (giving the 64-bit maximum) but 6 does not, so the number turns into a double;
      // any later digits are scanned but not added.
      if (!is_float && res > (std::numeric_limits<std::uint64_t>::max() - d) / 10) is_float = true;
      if (!is_float) res = res * 10 + d;
      eat();
    }
  } else {
    return std::unexpected(error("invalid number"));
  }
  // A '.' needs at least one digit after it: "1.x" fails at the x, and "1." at the end of the text
  // reports EOF.
  if (auto p = peek(); p && *p == '.') {
    eat();
    is_float = true;
    bool digits = false;
    while (auto q = peek()) {
      if (!is_digit(*q)) break;
      digits = true;
      eat();
    }
    if (!digits) {
      if (peek()) return std::unexpected(peek_error("invalid number"));
      return std::unexpected(peek_error("EOF while parsing a value"));
    }
  }
  if (auto p = peek(); p && (*p == 'e' || *p == 'E')) {
    // mantissa is everything before the 'e', sign and fraction included; it is used only to see
    // whether any digit is nonzero.
    std::string_view mantissa = text_.substr(start, pos_ - start);
    eat();
    is_float = true;
    bool positive_exp = true;
    if (auto q = peek(); q && (*q == '+' || *q == '-')) {
      positive_exp = *q == '+';
      eat();
    }
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    unsigned char d = static_cast<unsigned char>(text_[pos_++]);
    if (!is_digit(d)) return std::unexpected(error("invalid number"));
    // An exponent past the 32-bit range is out of range at the digit that
    // crosses it, unless the number is zero or tiny (then it reads as zero).
    bool zero = mantissa.find_first_of("123456789") == std::string_view::npos;
    std::int64_t exp = d - '0';
    while (auto q = peek()) {
      if (!is_digit(*q)) break;
      eat();
      // Adding stops once exp passes the 32-bit limit, so it cannot overflow however many digits
      // follow, yet every digit is still consumed.
      if (exp <= std::numeric_limits<std::int32_t>::max()) {
        exp = exp * 10 + (*q - '0');
        if (exp > std::numeric_limits<std::int32_t>::max() && !zero && positive_exp)
          return std::unexpected(error("number out of range"));
      }
    }
  }
  if (is_float) {
    // The whole token, sign included, goes to strtod in the C locale. An infinite result, as for
    // 1e400, is out of range, while an underflow such as 1e-400 is accepted.
    double f = c_strtod(std::string(text_.substr(start, pos_ - start)));
    if (std::isinf(f)) return std::unexpected(error("number out of range"));
    n.kind = Number::F64;
    n.f = f;
    return n;
  }
  if (positive) {
    n.u = res;
    return n;
  }
  // 0 - res wraps around in unsigned arithmetic. The conversion is exact for res up to 2^63, whose
  // negation is the int64 minimum, -9223372036854775808.
  auto neg = static_cast<std::int64_t>(0 - res);
  // From 2^63 + 1 upward there is no int64 form, so "-9223372036854775809" is read as a double.
  // res == 0 is "-0", kept as -0.0 so that its sign survives.
  if (res == 0 || res > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
    // -0 and integers below the 64-bit range read as doubles.
    n.kind = Number::F64;
    n.f = -static_cast<double>(res);
    if (res != 0) n.f = c_strtod(std::string(text_.substr(start, pos_ - start)));
    return n;
  }
  n.kind = Number::I64;
  n.i = neg;
  return n;
}

namespace {
// Names a number in the words the error messages use, for example integer 42 or floating point
// 1.5.
std::string describe(const auto& n) {
  using N = std::remove_cvref_t<decltype(n)>;
  switch (n.kind) {
    case N::U64: return fmt::format("integer `{}`", n.u);
    case N::I64: return fmt::format("integer `{}`", n.i);
    default: return fmt::format("floating point `{}`", format_double(n.f));
  }
}
}  // namespace

// Consumes an unexpected scalar so that the message can quote it and the error points just past
// it. Arrays and objects are only named, not consumed. If the scalar is malformed, its parse error
// is answered instead.
Error Reader::invalid_type(std::string_view expecting) {
  auto p = peek();
  std::string found;
  if (!p) return peek_error("expected value");
  switch (*p) {
    case 'n':
      eat();
      if (auto r = parse_ident("ull"); !r) return r.error();
      found = "null";
      break;
    case 't':
      eat();
      if (auto r = parse_ident("rue"); !r) return r.error();
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      if (auto r = parse_ident("alse"); !r) return r.error();
      found = "boolean `false`";
      break;
    case '"': {
      eat();
      auto s = parse_str();
      if (!s) return s.error();
      found = "string " + text::quoted(*s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (*p == '-' || is_digit(*p)) {
        bool positive = *p != '-';
        if (!positive) eat();
        auto n = parse_number(positive);
        if (!n) return n.error();
        found = describe(*n);
        break;
      }
      return peek_error("expected value");
  }
  return error(fmt::format("invalid type: {}, expected {}", found, expecting));
}

// Requires the ':' between a key and its value.
Result<void> Reader::object_colon() {
  auto c = skip_ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing an object"));
  if (*c != ':') return std::unexpected(peek_error("expected `:`"));
  eat();
  return {};
}

// Consumes the closing ']'. Anything else is an error: a comma followed by ']' is a trailing
// comma, while a comma before a further element is trailing characters, as with three elements
// where a struct takes two.
Result<void> Reader::end_seq() {
  auto c = skip_ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing a list"));
  if (*c == ']') {
    eat();
    return {};
  }
  if (*c == ',') {
    eat();
    auto d = skip_ws();
    if (d && *d == ']') return std::unexpected(peek_error("trailing comma"));
  }
  return std::unexpected(peek_error("trailing characters"));
}

// Consumes the closing '}'; next_key stops at a '}' without eating it, so this is what removes it.
Result<void> Reader::end_map() {
  auto c = skip_ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing an object"));
  if (*c == '}') {
    eat();
    return {};
  }
  if (*c == ',') return std::unexpected(peek_error("trailing comma"));
  return std::unexpected(peek_error("trailing characters"));
}

// After the top-level value only whitespace may remain.
Result<void> Reader::end() {
  if (skip_ws()) return std::unexpected(peek_error("trailing characters"));
  return {};
}

// ---------------------------------------------------------------- typed reads

Result<bool> Reader::read_bool() {
  // Only the literals true and false are accepted; any other value is described through
  // invalid_type.
  auto c = skip_ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
  if (*c == 't' || *c == 'f') {
    eat();
    if (auto r = parse_ident(*c == 't' ? "rue" : "alse"); !r) return std::unexpected(r.error());
    return *c == 't';
  }
  return std::unexpected(fix(invalid_type("a boolean")));
}

Result<std::string> Reader::read_string() {
  auto c = skip_ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
  if (*c == '"') {
    eat();
    return parse_str();
  }
  return std::unexpected(fix(invalid_type("a string")));
}

namespace {
template <class Int>
Result<Int> visit_integer(Reader& r, std::string_view name, auto&& number) {
  using N = std::remove_cvref_t<decltype(number)>;
  constexpr auto lo = std::numeric_limits<Int>::min();
  constexpr auto hi = std::numeric_limits<Int>::max();
  // Range checks for each kind. read_u32 on 4294967296 gives an invalid value error. On -1 the I64
  // kind has no unsigned target and fails the same way. -0 reads as a double and gives an invalid
  // type error.
  switch (number.kind) {
    case N::U64:
      if (number.u <= static_cast<std::uint64_t>(hi)) return static_cast<Int>(number.u);
      break;
    case N::I64:
      if constexpr (std::is_signed_v<Int>) {
        if (number.i >= static_cast<std::int64_t>(lo)) return static_cast<Int>(number.i);
      }
      break;
    default:
      return std::unexpected(
          r.error(fmt::format("invalid type: floating point `{}`, expected {}", format_double(number.f), name)));
  }
  return std::unexpected(r.error(fmt::format("invalid value: {}, expected {}", describe(number), name)));
}
}  // namespace

// Defines one integer read per target type. The '-' is eaten here so that parse_number gets the
// sign as a flag, and the range is checked only after the whole number is parsed.
#define FERNWICK_JSON_READ_INT(fn, Int, name)                                            \
  Result<Int> Reader::fn() {                                                             \
    auto c = skip_ws();                                                                  \
    if (!c) return std::unexpected(peek_error("EOF while parsing a value"));             \
    if (*c != '-' && !is_digit(*c)) return std::unexpected(fix(invalid_type(name)));     \
    bool positive = *c != '-';                                                           \
    if (!positive) eat();                                                                \
    auto n = parse_number(positive);                                                     \
    if (!n) return std::unexpected(n.error());                                           \
    return visit_integer<Int>(*this, name, *n);                                          \
  }
FERNWICK_JSON_READ_INT(read_u32, std::uint32_t, "u32")
FERNWICK_JSON_READ_INT(read_i64, std::int64_t, "i64")
#undef FERNWICK_JSON_READ_INT

Result<bool> Reader::take_null() {
  auto c = skip_ws();
  // Answers false when the next value does not start with n, or when the text ends, leaving that
  // value for the caller's next read. A value starting with n that is not null is an error.
  if (!c || *c != 'n') return false;
  eat();
  if (auto r = parse_ident("ull"); !r) return std::unexpected(r.error());
  return true;
}

Result<std::size_t> Reader::read_variant(std::span<const std::string_view> names) {
  // Reads a quoted variant name and answers its index in names. An unknown name gets an error that
  // lists the accepted names through one_of.
  auto name = [&]() -> Result<std::size_t> {
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
    if (*c != '"') return std::unexpected(fix(invalid_type("variant identifier")));
    eat();
    auto s = parse_str();
    if (!s) return std::unexpected(s.error());
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == *s) return i;
    return std::unexpected(error(fmt::format("unknown variant `{}`, expected {}", *s, one_of(names))));
  };
  auto c = skip_ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
  if (*c == '"') return name();
  // A variant may also be written as an object with a single key whose value is null: {"a": null}
  // answers the index of a.
  if (*c != '{') return std::unexpected(peek_error("expected value"));
  eat();
  auto index = name();
  if (!index) return index;
  if (auto r = object_colon(); !r) return std::unexpected(r.error());
  auto v = skip_ws();
  if (!v) return std::unexpected(peek_error("EOF while parsing a value"));
  if (*v == 'n') {
    eat();
    if (auto r = parse_ident("ull"); !r) return std::unexpected(r.error());
  } else {
    return std::unexpected(fix(invalid_type("unit")));
  }
  auto close = skip_ws();
  if (!close) return std::unexpected(error("EOF while parsing an object"));
  if (*close != '}') return std::unexpected(error("expected value"));
  eat();
  return index;
}

namespace {
// The element protocol of arrays: answers whether another element follows.
Result<bool> next_element(Reader& r, bool& first) {
  // first is true before the first element and is cleared here, since every later element needs a
  // comma first. A ']' answers false and is left for end_seq to consume.
  auto c = r.skip_ws();
  if (!c) return std::unexpected(r.peek_error("EOF while parsing a list"));
  if (*c == ']') return false;
  if (!first) {
    if (*c != ',') return std::unexpected(r.peek_error("expected `,` or `]`"));
    r.eat();
    c = r.skip_ws();
    if (!c) return std::unexpected(r.peek_error("EOF while parsing a value"));
    if (*c == ']') return std::unexpected(r.peek_error("trailing comma"));
  }
  first = false;
  return true;
}

// The key protocol of objects: answers the next key, or nothing at the end.
Result<std::optional<std::string_view>> next_key(Reader& r, bool& first, auto&& parse_str) {
  // Works like next_element, but it also reads the key through the given parse_str, so the answer
  // may view the scratch buffer and stays valid only until the next string is read. A '}' is left
  // for end_map.
  auto c = r.skip_ws();
  if (!c) return std::unexpected(r.peek_error("EOF while parsing an object"));
  if (*c == '}') return std::optional<std::string_view>{};
  if (!first) {
    if (*c != ',') return std::unexpected(r.peek_error("expected `,` or `}`"));
    r.eat();
    c = r.skip_ws();
  }
  first = false;
  if (!c) return std::unexpected(r.peek_error("EOF while parsing a value"));
  if (*c == '}') return std::unexpected(r.peek_error("trailing comma"));
  if (*c != '"') return std::unexpected(r.peek_error("key must be a string"));
  r.eat();
  auto key = parse_str();
  if (!key) return std::unexpected(key.error());
  return std::optional<std::string_view>(*key);
}
}  // namespace

// Calls element once per array element, with the reader at that element's start, and element must
// read exactly one value. On an error the end of the list is still attempted and its own result
// dropped, so fix places a position-less error at where the reader stopped.
Result<void> Reader::read_seq(FunctionRef<Result<void>(Reader&)> element) {
  auto c = skip_ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
  if (*c != '[') return std::unexpected(fix(invalid_type("a sequence")));
  eat();
  bool first = true;
  for (;;) {
    auto more = next_element(*this, first);
    if (!more) {
      (void)end_seq();
      return std::unexpected(fix(more.error()));
    }
    if (!*more) break;
    if (auto r = element(*this); !r) {
      (void)end_seq();
      return std::unexpected(fix(r.error()));
    }
  }
  return end_seq();
}

// A struct is read either as an array of fields in key order or as an object keyed by shape.keys,
// and field(reader, i) reads the value for keys[i]. Bit i of shape.required marks keys[i] as
// required.
Result<void> Reader::read_struct(const Shape& shape, FunctionRef<Result<void>(Reader&, std::size_t)> field) {
  auto expecting = [&] { return fmt::format("struct {}", shape.name); };
  auto c = skip_ws();
  if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
  const std::size_t n = shape.keys.size();
  auto required = [&](std::size_t i) { return (shape.required >> i) & 1; };
  if (*c == '[') {
    eat();
    bool first = true;
    Result<void> body = {};
    // At most n elements are read. A short array is accepted only when every field it leaves out
    // is optional; once the ']' is reached, next_element keeps answering false without consuming
    // it.
    for (std::size_t i = 0; i < n && body; ++i) {
      auto more = next_element(*this, first);
      if (!more) {
        body = std::unexpected(more.error());
      } else if (*more) {
        body = field(*this, i);
      } else if (required(i)) {
        body = std::unexpected(plain(fmt::format("invalid length {}, expected {} with {} elements", i, expecting(), n)));
      }
    }
    // end_seq runs even after an error, so a plain error such as invalid length is placed by fix
    // after the attempt to close.
    auto tail = end_seq();
    if (!body) return std::unexpected(fix(body.error()));
    if (!tail) return std::unexpected(fix(tail.error()));
    return {};
  }
  if (*c == '{') {
    eat();
    bool first = true;
    std::uint64_t seen = 0;
    Result<void> body = {};
    while (body) {
      // The key view may point into scratch_, so it is used only before the value is read, because
      // reading the value can overwrite it.
      auto key = next_key(*this, first, [this] { return parse_str_view(); });
      if (!key) {
        body = std::unexpected(key.error());
        break;
      }
      if (!*key) break;
      std::size_t i = 0;
      while (i < n && shape.keys[i] != **key) ++i;
      if (i < n && ((seen >> i) & 1)) {
        body = std::unexpected(plain(fmt::format("duplicate field `{}`", **key)));
        break;
      }
      body = object_colon();
      if (!body) break;
      if (i < n) {
        // seen has one bit per key index, matching the layout of shape.required.
        seen |= std::uint64_t{1} << i;
        body = field(*this, i);
      } else {
        body = skip_value();
      }
    }
    // Required fields are checked only after a well-formed body, and the first one missing in key
    // order is reported.
    if (body) {
      for (std::size_t i = 0; i < n; ++i)
        if (required(i) && !((seen >> i) & 1)) {
          body = std::unexpected(plain(fmt::format("missing field `{}`", shape.keys[i])));
          break;
        }
    }
    auto tail = end_map();
    if (!body) return std::unexpected(fix(body.error()));
    if (!tail) return std::unexpected(fix(tail.error()));
    return {};
  }
  // Neither '[' nor '{': the value found is described against "struct" followed by the shape's
  // name.
  return std::unexpected(fix(invalid_type(expecting())));
}

namespace {

// A skipped value only has to be well-formed JSON: its numbers are checked
// for their grammar alone (1e400 is fine here, though no double holds it)
// and its strings for their escapes, without pairing \u surrogates.
Result<void> skip_number(Reader& r) {
  // The caller has already eaten any '-'. A missing first digit is reported at the byte just
  // consumed.
  auto digit = [](std::optional<unsigned char> c) { return c && is_digit(*c); };
  auto first = r.peek();
  if (first) r.eat();
  if (first && *first == '0') {
    if (digit(r.peek())) return std::unexpected(r.peek_error("invalid number"));
  } else if (digit(first)) {
    while (digit(r.peek())) r.eat();
  } else {
    return std::unexpected(r.error("invalid number"));
  }
  if (auto p = r.peek(); p && *p == '.') {
    r.eat();
    if (!digit(r.peek())) return std::unexpected(r.peek_error("invalid number"));
    while (digit(r.peek())) r.eat();
  }
  if (auto p = r.peek(); p && (*p == 'e' || *p == 'E')) {
    r.eat();
    if (auto q = r.peek(); q && (*q == '+' || *q == '-')) r.eat();
    auto d = r.peek();
    if (d) r.eat();
    if (!digit(d)) return std::unexpected(r.error("invalid number"));
    while (digit(r.peek())) r.eat();
  }
  return {};
}

// The rest of a string after its opening quote.
Result<void> skip_string(Reader& r) {
  // Scans byte by byte, unlike parse_str_view. Control bytes and escapes are checked, but raw
  // bytes of 0x80 or more are passed over without any UTF-8 check.
  for (;;) {
    auto c = r.peek();
    if (!c) return std::unexpected(r.error("EOF while parsing a string"));
    r.eat();
    if (*c == '"') return {};
    if (*c < 0x20) return std::unexpected(r.error("control character (\\u0000-\\u001F) found while parsing a string"));
    if (*c != '\\') continue;
    auto e = r.peek();
    if (!e) return std::unexpected(r.error("EOF while parsing a string"));
    r.eat();
    switch (*e) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        break;
      case 'u': {
        bool hex = true;
        for (int k = 0; k < 4; ++k) {
          auto h = r.peek();
          if (!h) return std::unexpected(r.error("EOF while parsing a string"));
          r.eat();
          hex = hex && hex_value(*h) >= 0;
        }
        if (!hex) return std::unexpected(r.error("invalid escape"));
        break;
      }
      default:
        return std::unexpected(r.error("invalid escape"));
    }
  }
}

}  // namespace

// Skips one value of any shape without building it; iterative, so hostile
// nesting costs memory for a byte stack, not call stack.
Result<void> Reader::skip_value() {
  // One byte per open container, '[' or '{', with the innermost last.
  std::string frames;
  for (;;) {
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
    // opened records that this step entered a container instead of finishing a value.
    bool opened = false;
    switch (*c) {
      case 'n': eat(); if (auto r = parse_ident("ull"); !r) return r; break;
      case 't': eat(); if (auto r = parse_ident("rue"); !r) return r; break;
      case 'f': eat(); if (auto r = parse_ident("alse"); !r) return r; break;
      case '"':
        eat();
        if (auto s = skip_string(*this); !s) return s;
        break;
      case '[':
      case '{':
        eat();
        frames += static_cast<char>(*c);
        opened = true;
        break;
      default: {
        if (*c != '-' && !is_digit(*c)) return std::unexpected(peek_error("expected value"));
        if (*c == '-') eat();
        if (auto n = skip_number(*this); !n) return n;
      }
    }
    // Close finished containers; stop when the outermost value is done.
    bool accept_comma = !opened;
    // A scalar with no open container is the whole value.
    if (frames.empty()) return {};
    // After a finished value, a comma moves on to the next element, while a matching closer pops a
    // frame and the loop looks again. Right after an opening bracket a comma is refused, and
    // anything but the closer starts the first element. For [1,[]]: '[' opens, 1 is read and its
    // comma taken, the inner '[' opens, its ']' pops, and the outer ']' pops and empties frames.
    for (;;) {
      char frame = frames.back();
      auto d = skip_ws();
      if (!d) return std::unexpected(peek_error(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object"));
      if (accept_comma && *d == ',') {
        eat();
        break;
      }
      if ((frame == '[' && *d == ']') || (frame == '{' && *d == '}')) {
        eat();
        frames.pop_back();
        if (frames.empty()) return {};
        accept_comma = true;
        continue;
      }
      if (accept_comma)
        return std::unexpected(peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
      break;
    }
    // Inside an object each value is preceded by a key and a colon, both for the first member and
    // for members after a comma.
    if (frames.back() == '{') {
      auto k = skip_ws();
      if (!k) return std::unexpected(peek_error("EOF while parsing an object"));
      if (*k != '"') return std::unexpected(peek_error("key must be a string"));
      eat();
      if (auto s = skip_string(*this); !s) return s;
      if (auto r = object_colon(); !r) return r;
    }
  }
}

// A generic value, built iteratively with the usual depth limit.
Result<Value> Reader::read_value() {
  // One open container: the value being filled, the key waiting for its value when the container
  // is an object, the separator state for next_element or next_key, and the duplicate-key index.
  struct Frame {
    Value container;
    std::string key;
    bool first = true;
    KeyIndex index;
  };
  std::vector<Frame> stack;
  int depth = kDepthLimit;
  for (;;) {
    // Position at the start of a value: inside an object, first read its key.
    if (!stack.empty() && stack.back().container.as_object()) {
      auto& top = stack.back();
      auto key = next_key(*this, top.first, [this] { return parse_str_view(); });
      if (!key) return std::unexpected(key.error());
      if (!*key) goto close_container;
      // Copied at once, because the key view may point into scratch_, which the value's own
      // strings overwrite.
      top.key = std::string(**key);
      if (auto r = object_colon(); !r) return std::unexpected(r.error());
    } else if (!stack.empty()) {
      auto more = next_element(*this, stack.back().first);
      if (!more) return std::unexpected(more.error());
      if (!*more) goto close_container;
    }
    {
      auto c = skip_ws();
      if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
      Value v;
      switch (*c) {
        case 'n': eat(); if (auto r = parse_ident("ull"); !r) return std::unexpected(r.error()); break;
        case 't': eat(); if (auto r = parse_ident("rue"); !r) return std::unexpected(r.error()); v = true; break;
        case 'f': eat(); if (auto r = parse_ident("alse"); !r) return std::unexpected(r.error()); v = false; break;
        case '"': {
          eat();
          auto s = parse_str();
          if (!s) return std::unexpected(s.error());
          v = std::move(*s);
          break;
        }
        case '[':
        case '{':
          // A container uses up one level of depth and is pushed, and the loop then starts on its
          // first element or key. The level is given back when the container closes.
          if (--depth == 0) return std::unexpected(peek_error("recursion limit exceeded"));
          eat();
          stack.push_back(Frame{*c == '[' ? Value(Array{}) : Value(Object{}), {}, true, {}});
          continue;
        default: {
          if (*c != '-' && !is_digit(*c)) return std::unexpected(peek_error("expected value"));
          bool positive = *c != '-';
          if (!positive) eat();
          auto n = parse_number(positive);
          if (!n) return std::unexpected(n.error());
          // Each number keeps the kind parse_number chose: u64 for non-negative integers, i64 for
          // negative integers, and double otherwise.
          if (n->kind == Number::U64) v = n->u;
          else if (n->kind == Number::I64) v = n->i;
          else v = n->f;
        }
      }
      // A scalar at top level is the whole document.
      if (stack.empty()) return v;
      auto& top = stack.back();
      if (auto* o = std::get_if<Object>(&top.container.data)) {
        // A scalar goes into the open container at once; in an object it pairs with the key read
        // just before it.
        add_member(*o, top.index, std::move(top.key), std::move(v));
      } else {
        std::get<Array>(top.container.data).push_back(std::move(v));
      }
      continue;
    }
  close_container : {
    // Reached when next_key or next_element saw the closer. The closer is consumed, the depth
    // given back, and the finished container is added to its parent like any value, or answered
    // when it is the outermost one.
    bool is_object = stack.back().container.as_object() != nullptr;
    if (auto r = is_object ? end_map() : end_seq(); !r) return std::unexpected(r.error());
    ++depth;
    Value done = std::move(stack.back().container);
    stack.pop_back();
    if (stack.empty()) return done;
    auto& top = stack.back();
    if (auto* o = std::get_if<Object>(&top.container.data)) {
      add_member(*o, top.index, std::move(top.key), std::move(done));
    } else {
      std::get<Array>(top.container.data).push_back(std::move(done));
    }
  }
  }
}

// Reads one generic value, using read_value as the record body passed to parse_record.
Result<Value> parse(std::string_view text) {
  return parse_record(text, [](Reader& r) { return r.read_value(); });
}

// ---------------------------------------------------------------- writers

std::string format_double(double d) {
  // NaN and the infinities have no JSON form and are written as null. Zero keeps its sign, as -0.0
  // or 0.0.
  if (!std::isfinite(d)) return "null";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[64];
  // The shortest scientific form that reads back to the same double, for example 1.5e+02 for 150.
  // Its digits and exponent are then laid out by hand.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  // atoi also reads the exponent's sign, as in +02 or -03.
  int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  int length = static_cast<int>(digits.size());
  int kk = exp10 + 1;           // value = 0.digits * 10^kk
  int k = kk - length;          // value = digits * 10^k
  // Whole numbers of up to 16 digits get trailing zeros and ".0": digits 15 with kk 3 give 150.0.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

// Escapes the quote, the backslash and control bytes, so the result is a JSON string literal;
// every other byte, including the rest of any UTF-8, is copied as it is.
std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    auto c = static_cast<unsigned char>(ch);
    // The C1 controls (U+0080-U+009F) are control characters too, and
    // terminals act on some of them: escaped, so output shown on a terminal
    // stays inert and valid JSON.
    auto next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
    if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
      out += fmt::format("\\u{:04x}", next);  // C2 xx encodes U+00xx
      ++i;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20)
          out += fmt::format("\\u{:04x}", c);
        else
          out += ch;
    }
  }
  out += '"';
  return out;
}

namespace {
// Recursive, one call per nesting level. Pretty output puts each element or member on its own
// line, indented two spaces per level, with ": " after keys, while empty containers stay [] or {}.
// So {"a":[1]} becomes "{", then "a": [ at 2 spaces, 1 at 4, ] at 2, and "}".
void write(std::string& out, const Value& v, int indent, bool pretty) {
  auto newline = [&](int level) {
    if (!pretty) return;
    out += '\n';
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          out += fmt::format("{}", x);
        } else if constexpr (std::is_same_v<T, double>) {
          out += format_double(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += quote(x);
        } else if constexpr (std::is_same_v<T, Array>) {
          if (x.empty()) {
            out += "[]";
            return;
          }
          out += '[';
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i) out += ',';
            newline(indent + 1);
            write(out, x[i], indent + 1, pretty);
          }
          newline(indent);
          out += ']';
        } else {
          if (x.empty()) {
            out += "{}";
            return;
          }
          out += '{';
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i) out += ',';
            newline(indent + 1);
            out += quote(x[i].first);
            out += pretty ? ": " : ":";
            write(out, x[i].second, indent + 1, pretty);
          }
          newline(indent);
          out += '}';
        }
      },
      v.data);
}
}  // namespace

// No whitespace at all between tokens.
std::string to_compact(const Value& v) {
  std::string out;
  write(out, v, 0, false);
  return out;
}

// Two spaces of indentation per level, with no trailing newline.
std::string to_pretty(const Value& v) {
  std::string out;
  write(out, v, 0, true);
  return out;
}

}  // namespace fernwick_desktop::json
