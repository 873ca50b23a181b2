/*
 * Tests the JSON reader and writer in the json namespace. Generic parsing goes through parse() and
 * is checked against exact error text with line and column, or against to_compact output. Typed
 * parsing goes through parse_record with a Reader whose read_struct, read_variant and read_seq
 * calls fill a Probe, and probe_error folds that result into one comparable string. The writer
 * tests check pretty and compact layout, string escaping and the shortest text form of doubles.
 */
#include "json.h"

#include <gtest/gtest.h>

#include <array>

namespace fernwick_desktop::json {
namespace {

// A small record with every kind of field the program's records use.
struct Probe {
  std::string name;
  std::uint32_t count = 0;
  std::size_t mode = 0;
  std::vector<std::string> tags;
  std::int64_t seq = 0;
};

// The order of these keys fixes the index that read_struct hands to the field callback: name is 0
// and seq is 4, which the switch below relies on.
constexpr std::array<std::string_view, 5> kKeys{"name", "count", "mode", "tags", "seq"};
// read_variant returns the position of the matched name, so "draining" reads as mode 1.
constexpr std::array<std::string_view, 2> kModes{"active", "draining"};

Result<Probe> read_probe(std::string_view text) {
  return parse_record(text, [](Reader& r) -> Result<Probe> {
    // The mask 0b00011 sets bits 0 and 1, making name and count required, as the missing-field
    // cases show; mode, tags and seq keep their defaults when absent. The shape is static, so it
    // is built once.
    static const Shape shape{"Probe", kKeys, 0b00011};
    Probe p;
    // The same callback serves both the object form and the array form of the record, since both
    // reach it by field index.
    auto ok = r.read_struct(shape, [&](Reader& rr, std::size_t i) -> Result<void> {
      switch (i) {
        case 0: {
          auto s = rr.read_string();
          if (!s) return std::unexpected(s.error());
          p.name = *s;
          return {};
        }
        case 1: {
          auto n = rr.read_u32();
          if (!n) return std::unexpected(n.error());
          p.count = *n;
          return {};
        }
        case 2: {
          auto m = rr.read_variant(kModes);
          if (!m) return std::unexpected(m.error());
          p.mode = *m;
          return {};
        }
        case 3:
          // read_seq calls this lambda once per element, so tags grow in document order; the first
          // failing element ends the read with its error.
          return rr.read_seq([&](Reader& e) -> Result<void> {
            auto s = e.read_string();
            if (!s) return std::unexpected(s.error());
            p.tags.push_back(*s);
            return {};
          });
        // Index 4 (seq) is the only one left, so default handles it.
        default: {
          auto n = rr.read_i64();
          if (!n) return std::unexpected(n.error());
          p.seq = *n;
          return {};
        }
      }
    });
    // A field error is passed on unchanged, keeping the position where read_struct stopped.
    if (!ok) return std::unexpected(ok.error());
    return p;
  });
}

// Returns "ok" on success so each table row compares one string, whether or not the record parsed.
std::string probe_error(std::string_view text) {
  auto r = read_probe(text);
  return r ? "ok" : r.error().to_string();
}

}  // namespace

// A column is the 1-based position of the offending byte, or the number of bytes read when input
// runs out: "" gives column 0 and "   " gives column 3.
TEST(JsonReader, SyntaxErrorsCarryTheirPosition) {
  struct Case { std::string in, error; } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 7"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800\\", "EOF while parsing a string at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[1e99999999999, 2]", "number out of range at line 1 column 13"},
      {"\n\n  x", "expected value at line 3 column 3"},
      {"{\"a\":\n  nul}", "expected ident at line 2 column 6"},
      {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
  };
  // ASSERT_FALSE stops the test before error() could be called on a successful parse.
  for (auto& c : cases) {
    auto v = parse(c.in);
    ASSERT_FALSE(v.has_value()) << c.in;
    EXPECT_EQ(v.error().to_string(), c.error) << c.in;
  }
}

// Strings are scanned several bytes at a time: whatever stops the scan is
// found at every offset, in the first bytes and well past them.
TEST(JsonReader, StringBytesAtEveryOffset) {
  // Offsets 0 to 19 put the stopping byte both inside and past the first group of bytes scanned
  // together.
  for (std::size_t at = 0; at < 20; ++at) {
    // A tail of nine bytes keeps the closing quote out of the stopping byte's eight.
    std::string lead(at, 'a'), tail(9, 'b');
    struct Case { std::string in, out; } cases[] = {
        {"\"" + lead + "\"", "\"" + lead + "\""},
        {"\"" + lead + "\\n" + tail + "\"", "\"" + lead + "\\n" + tail + "\""},
        {"\"" + lead + "\xc3\xa9" + tail + "\"", "\"" + lead + "\xc3\xa9" + tail + "\""},
        {"\"" + lead + "\x7f" + tail + "\"", "\"" + lead + "\x7f" + tail + "\""},
        {"\"" + lead + "\x1f" + tail + "\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + std::to_string(at + 2)},
        {"\"" + lead + "\xff" + tail + "\"", "invalid unicode code point at line 1 column " + std::to_string(at + 12)},
        {"\"" + lead, "EOF while parsing a string at line 1 column " + std::to_string(at + 1)},
    };
    for (auto& c : cases) {
      auto v = parse(c.in);
      // A row expects either the compact round-trip text or the error text, so one comparison
      // covers both outcomes; 0x7F and é come back unescaped.
      EXPECT_EQ(v ? to_compact(*v) : v.error().to_string(), c.out) << c.in;
    }
  }
}

TEST(JsonReader, GenericValues) {
  // 18446744073709551615 is the largest u64, and it stays an integer in the output.
  auto v = parse(" {\"a\": [1, -2, 2.5, true, null, \"x\\u00e9\\ud83d\\ude00\"], \"a\": {}, \"b\": 18446744073709551615} ");
  ASSERT_TRUE(v) << v.error().to_string();
  // A repeated key keeps its first place and takes the later value.
  EXPECT_EQ(to_compact(*v), "{\"a\":{},\"b\":18446744073709551615}");
  auto w = parse("[1, -2, 2.5, true, null, \"x\\u00e9\\ud83d\\ude00\", 18446744073709551616, -0]");
  ASSERT_TRUE(w);
  // One past the u64 maximum becomes a double, -0 becomes -0.0, and the surrogate pair decodes to
  // one four-byte UTF-8 character.
  EXPECT_EQ(to_compact(*w), "[1,-2,2.5,true,null,\"x\xc3\xa9\xf0\x9f\x98\x80\",1.8446744073709552e19,-0.0]");
  // Exponents past any range still read when the number is zero or tiny.
  auto z = parse("[0.0e99999999999, -1e-99999999999, 1e-400]");
  ASSERT_TRUE(z) << z.error().to_string();
  // 1e-400 underflows to 0.0 instead of failing, unlike 1e400, which is out of range.
  EXPECT_EQ(to_compact(*z), "[0.0,-0.0,0.0]");
  // Nesting just under the limit reads fine.
  std::string deep = std::string(127, '[') + std::string(127, ']');
  // 127 levels pass; the error case with 128 opening brackets fails at the 128th.
  EXPECT_TRUE(parse(deep));
}

TEST(JsonReader, RecordRules) {
  struct Case { std::string in, result; } cases[] = {
      {"{\"count\": 3, \"name\": \"a\"}", "ok"},
      {"{\"name\":\"a\",\"count\":1,\"extra\":{\"x\":[1,{\"y\":null}],\"z\":\"w\"}}", "ok"},
      {"[\"a\", 1]", "ok"},
      {"[\"a\", 1, {\"draining\": null}, [\"t\"], -5]", "ok"},
      {"{}", "missing field `name` at line 1 column 2"},
      {"{\"name\":\"a\"}", "missing field `count` at line 1 column 12"},
      {"{\"name\":\"a\",\"name\":\"b\"}", "duplicate field `name` at line 1 column 18"},
      {"{\"name\":\"a\",\"count\":-1}", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {"{\"name\":\"a\",\"count\":4294967296}", "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {"{\"name\":\"a\",\"count\":2.0}", "invalid type: floating point `2.0`, expected u32 at line 1 column 23"},
      {"{\"name\":\"a\",\"count\":null}", "invalid type: null, expected u32 at line 1 column 24"},
      {"{\"name\":5,\"count\":1}", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {"{\"name\":true}", "invalid type: boolean `true`, expected a string at line 1 column 12"},
      {"null", "invalid type: null, expected struct Probe at line 1 column 4"},
      {"\"x\"", "invalid type: string \"x\", expected struct Probe at line 1 column 3"},
      {"7", "invalid type: integer `7`, expected struct Probe at line 1 column 1"},
      {"[\"a\"]", "invalid length 1, expected struct Probe with 5 elements at line 1 column 5"},
      {"[\"a\",1,\"active\",[],5,6]", "trailing characters at line 1 column 22"},
      {"{\"name\":\"a\",\"count\":1,\"mode\":\"paused\"}",
       "unknown variant `paused`, expected `active` or `draining` at line 1 column 37"},
      {"{\"name\":\"a\",\"count\":1,\"mode\":{\"draining\":1}}", "invalid type: integer `1`, expected unit at line 1 column 42"},
      {"{\"name\":\"a\",\"count\":1,\"mode\":{\"active\":null,\"x\":null}}", "expected value at line 1 column 43"},
      {"{\"name\":\"a\",\"count\":1,\"mode\":{}}", "expected value at line 1 column 31"},
      {"{\"name\":\"a\",\"count\":1,\"mode\":5}", "expected value at line 1 column 30"},
      {"{\"name\":\"a\",\"count\":1,\"tags\":null}", "invalid type: null, expected a sequence at line 1 column 33"},
      {"{\"name\":\"a\",\"count\":1,\"seq\":9223372036854775808}",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 47"},
      {"{\"name\":\"a\",\"count\":1} x", "trailing characters at line 1 column 24"},
      // An unknown key's value only has to be well-formed JSON.
      {"{\"x\":[1e400,-1e999,\"\\ud800\",{\"\\udc00\":0.5E+3}],\"name\":\"a\",\"count\":1}", "ok"},
      {"{\"x\":-", "invalid number at line 1 column 6"},
      {"{\"x\":1.}", "invalid number at line 1 column 8"},
      {"{\"x\":1e}", "invalid number at line 1 column 8"},
      {"{\"x\":01}", "invalid number at line 1 column 7"},
      {"{\"x\":\"\\u12\"}", "invalid escape at line 1 column 12"},
      {"{\"x\":\"\\q\"}", "invalid escape at line 1 column 8"},
      {"{\"x\":\"\\u12", "EOF while parsing a string at line 1 column 10"},
  };
  // Key errors are placed just past the key's closing quote: in {"name":"a","name" that is
  // 1+6+1+3+1+6 = 18.
  for (auto& c : cases) EXPECT_EQ(probe_error(c.in), c.result) << c.in;

  // INT64_MIN reads as i64, while 9223372036854775808, one larger in magnitude, is rejected in the
  // table above.
  auto p = read_probe("[\"a\", 1, {\"draining\": null}, [\"t\", \"u\"], -9223372036854775808]");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->mode, 1u);
  EXPECT_EQ(p->tags, (std::vector<std::string>{"t", "u"}));
  EXPECT_EQ(p->seq, INT64_MIN);
}

// Objects with many members: each key is checked against the earlier ones
// without comparing it with every one of them.
TEST(JsonReader, LargeObjects) {
  // With 100000 keys, comparing each with all earlier ones would take about five billion
  // comparisons.
  constexpr std::size_t n = 100000;
  std::string members;
  // Builds "key0":0,"key1":1,... so that key i holds the value i.
  for (std::size_t i = 0; i < n; ++i) members += (i ? ",\"key" : "\"key") + std::to_string(i) + "\":" + std::to_string(i);

  auto unique = parse("{" + members + "}");
  ASSERT_TRUE(unique) << unique.error().to_string();
  const Object& o = *unique->as_object();
  ASSERT_EQ(o.size(), n);
  EXPECT_EQ(o[n - 1], (Member{"key" + std::to_string(n - 1), n - 1}));
  EXPECT_EQ(*unique->get("key12345"), Value(12345));

  // A repeated key far in keeps its first place and takes the later value,
  // for keys early in the object and deep in it alike.
  auto repeated = parse("{" + members + ",\"key3\":\"early\",\"key75000\":\"late\",\"new\":true}");
  ASSERT_TRUE(repeated) << repeated.error().to_string();
  const Object& r = *repeated->as_object();
  // Only "new" adds a member; the repeated key3 and key75000 replace values in place.
  ASSERT_EQ(r.size(), n + 1);
  EXPECT_EQ(r[3], (Member{"key3", "early"}));
  EXPECT_EQ(r[75000], (Member{"key75000", "late"}));
  EXPECT_EQ(r[n], (Member{"new", true}));

  // Errors far in keep their position.
  std::string open = "{" + members;
  auto comma = parse(open + ",}");
  ASSERT_FALSE(comma);
  // The comma sits at open.size()+1 and the brace at open.size()+2, which is where the error is
  // reported.
  EXPECT_EQ(comma.error().to_string(), "trailing comma at line 1 column " + std::to_string(open.size() + 2));

  // Records skip unknown keys and still name a repeated known key where it stands.
  std::string record = "{\"name\":\"a\"," + members + ",\"count\":1,\"name\"";
  // record ends at the repeated key's closing quote, so the error column is record.size().
  EXPECT_EQ(probe_error(record + ":\"b\"}"), "duplicate field `name` at line 1 column " + std::to_string(record.size()));
  EXPECT_EQ(probe_error("{" + members + ",\"name\":\"a\",\"count\":1}"), "ok");
}

TEST(JsonReader, SkipsHostileNestingWithoutRecursion) {
  // 200000 levels far exceed the 128-level limit; the record reader must skip them inside an
  // unknown key's value.
  std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_EQ(probe_error("{\"name\":\"a\",\"count\":1,\"junk\":" + deep + "}"), "ok");
  EXPECT_FALSE(parse(deep));  // the generic reader stops at its depth limit instead
}

TEST(JsonWriter, PrettyAndCompactForms) {
  // Members are written in insertion order, not sorted, as the expected text shows.
  Value v = Object{{"kind", "stopped"},
                   {"action", Object{{"fix", "start"}, {"label", "Start"}}},
                   {"none", nullptr},
                   {"list", Array{1, -2, 2.5}},
                   {"empty", Object{}},
                   {"emptyList", Array{}},
                   {"text", "tab\t\"q\" \\ \x01 \xc3\xa9 \x7f \xc2\x9b\xc2\xa0"}};
  EXPECT_EQ(to_pretty(v),
            "{\n"
            "  \"kind\": \"stopped\",\n"
            "  \"action\": {\n"
            "    \"fix\": \"start\",\n"
            "    \"label\": \"Start\"\n"
            "  },\n"
            "  \"none\": null,\n"
            "  \"list\": [\n"
            "    1,\n"
            "    -2,\n"
            "    2.5\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"emptyList\": [],\n"
            "  \"text\": \"tab\\t\\\"q\\\" \\\\ \\u0001 \xc3\xa9 \x7f \\u009b\xc2\xa0\"\n"
            "}");
  EXPECT_EQ(to_compact(v),
            "{\"kind\":\"stopped\",\"action\":{\"fix\":\"start\",\"label\":\"Start\"},\"none\":null,"
            "\"list\":[1,-2,2.5],\"empty\":{},\"emptyList\":[],\"text\":\"tab\\t\\\"q\\\" \\\\ \\u0001 \xc3\xa9 \x7f \\u009b\xc2\xa0\"}");
}

TEST(JsonWriter, ShortestDoubles) {
  // Whole values keep a trailing ".0"; 1e15 is written out in full, while 1e16 and 1e-7 switch to
  // exponent form. Digits are the fewest that read back as the same double, so
  // -9223372036854775809.0 becomes -9.223372036854776e18.
  struct Case { double d; const char* text; } cases[] = {
      {2.0, "2.0"}, {-0.0, "-0.0"}, {0.1, "0.1"}, {123.456, "123.456"}, {1e15, "1000000000000000.0"},
      {1e16, "1e16"}, {1e20, "1e20"}, {1.5e20, "1.5e20"}, {0.001, "0.001"}, {1e-7, "1e-7"},
      {-9223372036854775809.0, "-9.223372036854776e18"},
  };
  for (auto& c : cases) EXPECT_EQ(format_double(c.d), c.text);
}

}  // namespace fernwick_desktop::json
