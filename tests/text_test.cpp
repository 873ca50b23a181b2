/*
 * Checks the text helpers against byte strings: quoting with escapes, escaping for a terminal line
 * under a length cap, UTF-8 checking and lossy decoding, trimming by the White_Space property, and
 * cutting and counting by scalar value. Each test is a table of input and expected output, or a
 * few direct expectations. No state is shared between the tests.
 */
#include "text.h"

#include <gtest/gtest.h>

namespace fernwick_desktop::text {

TEST(Text, QuotedLiteralEscapes) {
  struct Case { std::string in, out; } cases[] = {
      {"", "\"\""},
      {"--check=1", "\"--check=1\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\r\n", "\"tab\\there\\r\\n\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"bell\x07", "\"bell\\u{7}\""},
      {"del\x7f", "\"del\\u{7f}\""},
      {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},
      {"zw\xe2\x80\x8bsp", "\"zw\\u{200b}sp\""},
  };
  for (auto& c : cases) EXPECT_EQ(text::quoted(c.in), c.out) << c.in;
}

// escape_line escapes every control and the invisible format characters. escape_controls keeps
// newline, tab, DEL and those format characters, but escapes carriage return, ESC and C1 controls.
// In both, an invalid byte becomes the replacement sequence.
TEST(Text, EscapesForTheTerminal) {
  struct Case { std::string in, line, controls; } cases[] = {
      {"plain \xc2\xb7 text", "plain \xc2\xb7 text", "plain \xc2\xb7 text"},
      {"quoted \"a\\\\b\"", "quoted \"a\\\\b\"", "quoted \"a\\\\b\""},  // the program's own quoted literals pass
      {"\x1b[2J\x1b]0;title\x07", "\\u{1b}[2J\\u{1b}]0;title\\u{7}", "\\u{1b}[2J\\u{1b}]0;title\\u{7}"},
      {"a\nb\tc\rd", "a\\nb\\tc\\rd", "a\nb\tc\\rd"},
      {std::string("nul\0", 4), "nul\\0", "nul\\0"},
      {"c1 \xc2\x9b" "31m del\x7f", "c1 \\u{9b}31m del\\u{7f}", "c1 \\u{9b}31m del\x7f"},
      {"bad \x9b byte", "bad \xef\xbf\xbd byte", "bad \xef\xbf\xbd byte"},
      {"zw\xe2\x80\x8bsp \xe2\x80\xaeltr", "zw\\u{200b}sp \\u{202e}ltr", "zw\xe2\x80\x8bsp \xe2\x80\xaeltr"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(escape_line(c.in, 1000), c.line) << c.in;
    EXPECT_EQ(escape_controls(c.in), c.controls) << c.in;
  }
  // Cut after that many characters shown; an escape is never split.
  EXPECT_EQ(escape_line("h\xc3\xa9llo", 5), "h\xc3\xa9llo");
  // A limit of 3 keeps h, the two-byte character and l, then appends the cut mark.
  EXPECT_EQ(escape_line("h\xc3\xa9llo", 3), "h\xc3\xa9l\xe2\x80\xa6");
  // The ESC after ab would need a six-character escape, past the limit of 4, so it is dropped
  // whole rather than split.
  EXPECT_EQ(escape_line("ab\x1b", 4), "ab\xe2\x80\xa6");
  std::string escapes;
  for (int i = 0; i < 682; ++i) escapes += "\\u{1b}";  // 4092 characters; a 683rd would pass 4096
  // A megabyte of input still stops at the limit: 682 six-character escapes and the cut mark.
  EXPECT_EQ(escape_line(std::string(1 << 20, '\x1b'), 4096), escapes + "\xe2\x80\xa6");
}

TEST(Text, Utf8ValidationAndLossyDecoding) {
  EXPECT_TRUE(is_utf8("plain \xc3\xa9 \xf0\x9f\x98\x80"));
  struct Case { std::string in, lossy; } cases[] = {
      {"ok", "ok"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xc3", "\xef\xbf\xbd"},                       // truncated sequence
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate: each byte replaced
      {"\xe2\x9c", "\xef\xbf\xbd"},                   // maximal subpart is one replacement
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},       // overlong
  };
  for (auto& c : cases) {
    EXPECT_EQ(lossy(c.in), c.lossy);
    // Input counts as valid exactly when lossy leaves it unchanged, so one table checks both
    // functions.
    EXPECT_EQ(is_utf8(c.in), c.in == c.lossy);
  }
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim("  \t token \r\n"), "token");
  EXPECT_EQ(trim("\xc2\xa0" "a b\xe3\x80\x80"), "a b");  // NBSP, ideographic space
  EXPECT_EQ(trim("\xe2\x80\x8bx"), "\xe2\x80\x8bx");    // zero-width space is not White_Space
  EXPECT_EQ(trim(" \n "), "");
  EXPECT_EQ(trim_start("  a  "), "a  ");
  EXPECT_EQ(trim_end("  a  "), "  a");
}

TEST(Text, CutsToScalarValues) {
  // cut_chars counts scalar values, not bytes: 2 keeps h and the two-byte character. The
  // char_count input spans 7 bytes, 1 + 2 + 4, and counts as 3.
  EXPECT_EQ(cut_chars("h\xc3\xa9llo", 2), "h\xc3\xa9");
  EXPECT_EQ(cut_chars("abc", 10), "abc");
  EXPECT_EQ(char_count("h\xc3\xa9\xf0\x9f\x98\x80"), 3u);
}

}  // namespace fernwick_desktop::text
