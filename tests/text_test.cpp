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
  EXPECT_EQ(cut_chars("h\xc3\xa9llo", 2), "h\xc3\xa9");
  EXPECT_EQ(cut_chars("abc", 10), "abc");
  EXPECT_EQ(char_count("h\xc3\xa9\xf0\x9f\x98\x80"), 3u);
}

}  // namespace fernwick_desktop::text
