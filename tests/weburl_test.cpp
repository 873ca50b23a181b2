/*
 * Table-driven tests for the weburl parser and its helpers: parsing with and without a base,
 * serialisation, origins, same-origin checks and set_port. Most parse tests go through
 * check_parse_table, which turns each result into a single string with outcome, so one expected
 * column covers both successes and errors. It also reparses every href it gets and requires the
 * same href back. The remaining tests inspect Url fields directly (query, fragment, host_kind,
 * host, port, path, opaque_path) where a serialised string cannot show the difference, such as an
 * empty query versus no query.
 */
#include "weburl.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace fernwick_desktop::weburl {
namespace {

// Either the href or the error text, so one table covers both outcomes.
std::string outcome(const std::expected<Url, std::string>& url) {
  // A successful parse yields its href and a failed one yields "error: " plus the error text, so
  // EXPECT_EQ prints either outcome in a failure message.
  return url ? url->serialize() : "error: " + url.error();
}

// One row of a parse table: an input and the single outcome string it must produce.
struct ParseCase {
  std::string input;
  std::string expected;  // href, or "error: " + the error text
};

// Each href must also read back as itself.
void check_parse_table(const std::vector<ParseCase>& cases) {
  // Each row is checked on its own, and the input is streamed into the failure message so a broken
  // row can be found in a long table.
  for (const auto& c : cases) {
    const auto url = parse(c.input);
    EXPECT_EQ(outcome(url), c.expected) << "input: " << c.input;
    if (url) {
      // Serialising must be a fixed point: parsing an href and serialising it again gives the same
      // href. Rows that expect an error skip this check because there is nothing to reparse.
      EXPECT_EQ(outcome(parse(url->serialize())), url->serialize()) << "input: " << c.input;
    }
  }
}

TEST(WeburlParse, SchemesHostsAndDefaultPorts) {
  check_parse_table({
      {"http://example.com", "http://example.com/"},
      {"HTTP://EXAMPLE.COM/Path", "http://example.com/Path"},
      {"http://127.0.0.1:8825", "http://127.0.0.1:8825/"},
      {"http://h:80", "http://h/"},
      {"https://h:443", "https://h/"},
      {"http://h:0080/x", "http://h/x"},
      {"ws://h:80/", "ws://h/"},
      {"wss://h:443/", "wss://h/"},
      {"ftp://h:21/", "ftp://h/"},
      {"http://h:443/", "http://h:443/"},
      {"https://h:80/", "https://h:80/"},
      {"foo://h:80/", "foo://h:80/"},
      {"http://h:/", "http://h/"},
      {"http://h:65535/", "http://h:65535/"},
      // Extra slashes (and backslashes) before a special URL's host are skipped.
      {"http:\\\\h\\a\\b", "http://h/a/b"},
      {"http:///h/", "http://h/"},
  });
}

// The port rows expect rejection by value, not by digit count: 65536 is one past the largest
// 16-bit value. The last rows expect inputs that are empty or whitespace-only to be treated as
// relative and rejected.
TEST(WeburlParse, Errors) {
  check_parse_table({
      {"http://h:99999", "error: invalid port number"},
      {"http://h:65536/", "error: invalid port number"},
      {"http://h:100000000000000000000000080/", "error: invalid port number"},
      {"http://h:8a", "error: invalid port number"},
      {"http://h:-1/", "error: invalid port number"},
      {"http://", "error: empty host"},
      {"https://?x", "error: empty host"},
      {"http://user@/", "error: empty host"},
      {"http://:80/", "error: empty host"},
      {"http://[::1", "error: invalid IPv6 address"},
      {"example.com", "error: relative URL without a base"},
      {"/path", "error: relative URL without a base"},
      {"", "error: relative URL without a base"},
      {"   ", "error: relative URL without a base"},
  });
}

// Domains are percent-decoded, mapped and converted to punycode. The table expects "%C3%BC" to
// decode to ü and yield the same label as the literal character. Bytes that are not valid UTF-8
// (%FF) or a malformed xn-- label are rejected. A percent-encoded space, "%", or NUL becomes a
// forbidden character once decoded.
TEST(WeburlParse, InternationalAndForbiddenDomains) {
  check_parse_table({
      {"http://BÜCHER.example", "http://xn--bcher-kva.example/"},
      {"http://b%C3%BCcher.example/", "http://xn--bcher-kva.example/"},
      {"http://xn--bcher-KVA.example/", "http://xn--bcher-kva.example/"},
      {"http://faß.de/", "http://xn--fa-hia.de/"},  // non-transitional: ß is kept
      {"http://☃.net/", "http://xn--n3h.net/"},
      {"http://例え．テスト/", "http://xn--r8jz45g.xn--zckzah/"},  // full-width dot
      {"http://-x.example/", "http://-x.example/"},
      {"http://a_b.example/", "http://a_b.example/"},
      {"http://xn--zz.example/", "error: invalid international domain name"},
      {"http://b%FFcher.example/", "error: invalid international domain name"},
      {"http://exa mple.com/", "error: invalid domain character"},
      {"http://exa%20mple.com/", "error: invalid domain character"},
      {"http://a<b/", "error: invalid domain character"},
      {"http://a%25b/", "error: invalid domain character"},
      {"http://a%00.bücher/", "error: invalid domain character"},
      {"http://a^b/", "error: invalid domain character"},
  });
}

// Expected IPv4 parsing: each dot-separated part may be decimal, octal (leading 0) or hex (0x),
// and the last part fills all remaining bytes. For "0x7f.1", 0x7f gives 127 and 1 fills the last
// three bytes, giving 127.0.0.1. 2130706433 is 127×2^24+1, the same address. A host is treated as
// IPv4 only when its last part looks numeric, so "127.0.0.1.evil.example" stays a domain, while
// "foo.09" is rejected because 09 is not valid octal.
TEST(WeburlParse, Ipv4Forms) {
  check_parse_table({
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://0X7F.0.0.1/", "http://127.0.0.1/"},
      {"http://4294967295/", "http://255.255.255.255/"},
      {"http://1.2.3.4./", "http://1.2.3.4/"},
      {"http://0x/", "http://0.0.0.0/"},
      {"http://127.0.0.1.evil.example/", "http://127.0.0.1.evil.example/"},
      {"http://0xg/", "http://0xg/"},
      {"http://192.168.0.257/", "error: invalid IPv4 address"},
      {"http://1.2.3.4.5/", "error: invalid IPv4 address"},
      {"http://4294967296/", "error: invalid IPv4 address"},
      {"http://1.2.3.09/", "error: invalid IPv4 address"},
      {"http://foo.09/", "error: invalid IPv4 address"},
      {"http://1..2/", "error: invalid IPv4 address"},
      {"http://256.0.0.1/", "error: invalid IPv4 address"},
      // Non-special schemes have opaque hosts: no number forms.
      {"foo://0x7f.1/", "foo://0x7f.1/"},
  });
}

// Serialisation compresses only the longest run of zero pieces. In "1:0:0:2:0:0:0:3", the
// three-zero run wins over the two-zero run. A single zero piece, as at the end of
// "1:2:3:4:5:6:7:0", is written out rather than compressed. An embedded dotted quad becomes two
// hex pieces: 192.168 gives c0a8 and 0.1 gives 1.
TEST(WeburlParse, Ipv6Forms) {
  check_parse_table({
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[0::0]/", "http://[::]/"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[1:2:3:4:5:6:7:0]/", "http://[1:2:3:4:5:6:7:0]/"},
      {"http://[1:2:3:4:5:6:0:0]/", "http://[1:2:3:4:5:6::]/"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"foo://[::1]/", "foo://[::1]/"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "error: invalid IPv6 address"},
      {"http://[::1::]/", "error: invalid IPv6 address"},
      {"http://[::1]x/", "error: invalid IPv6 address"},
      {"http://[1:2]/", "error: invalid IPv6 address"},
      {"http://[::01234]/", "error: invalid IPv6 address"},
      {"http://[::1.2.3.256]/", "error: invalid IPv6 address"},
      {"http://[::1.2.3]/", "error: invalid IPv6 address"},
      {"http://[]/", "error: invalid IPv6 address"},
  });
}

// Only the last "@" separates userinfo from the host, so an earlier "@" is encoded as %40. An
// empty password drops its ":", but an empty username before a password is kept. Malformed escapes
// like "%zz" pass through unchanged.
TEST(WeburlParse, UserinfoAndPercentEncoding) {
  check_parse_table({
      {"http://user:pa ss@h/", "http://user:pa%20ss@h/"},
      {"http://a@b@h/", "http://a%40b@h/"},
      {"http://user:@h/", "http://user@h/"},
      {"http://:pw@h/", "http://:pw@h/"},
      {"http://h/a b\"c<d>`{}", "http://h/a%20b%22c%3Cd%3E%60%7B%7D"},
      {"http://h/ü", "http://h/%C3%BC"},
      {"http://h/%41%zz", "http://h/%41%zz"},
      {"http://h/?q=a b\"c'd<>", "http://h/?q=a%20b%22c%27d%3C%3E"},
      {"foo://h/?q='x'", "foo://h/?q='x'"},  // the quote is encoded only for special schemes
      {"http://h/#a b\"`<>#", "http://h/#a%20b%22%60%3C%3E#"},
      // "^" is encoded in paths (and so in userinfo), not in queries or fragments.
      {"http://h/a^b/^", "http://h/a%5Eb/%5E"},
      {"foo://h/^", "foo://h/%5E"},
      {"foo:/^", "foo:/%5E"},
      {"http://h/?^#^", "http://h/?^#^"},
      {"http://a^b:c^d@h/", "http://a%5Eb:c%5Ed@h/"},
  });
}

// The table cannot tell an absent query from an absent fragment by serialisation alone, so the
// field checks below do it directly.
TEST(WeburlParse, EmptyVersusAbsentQueryAndFragment) {
  check_parse_table({
      {"http://a/?", "http://a/?"},
      {"http://a/#", "http://a/#"},
      {"http://a/?#", "http://a/?#"},
      {"http://a?#", "http://a/?#"},
      {"http://a/", "http://a/"},
  });
  // A trailing "?" or "#" with nothing after it yields an engaged optional holding an empty
  // string, not nullopt.
  const auto empty = parse("http://a/?#");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->query, std::optional<std::string>(""));
  EXPECT_EQ(empty->fragment, std::optional<std::string>(""));
  const auto absent = parse("http://a/");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->query);
  EXPECT_FALSE(absent->fragment);
}

// Non-special schemes keep host case and backslashes, and leave spaces in opaque paths unencoded.
// Only a space directly before "?" or "#" is encoded, and "data:space   ?query" shows that just
// the last of several spaces is encoded.
TEST(WeburlParse, OpaquePathsAndNonSpecialSchemes) {
  check_parse_table({
      {"about:blank", "about:blank"},
      {"mailto:x@y.example", "mailto:x@y.example"},
      {"data:text/plain,a b", "data:text/plain,a b"},
      {"ABOUT:blank?x#y", "about:blank?x#y"},
      {"fernwick://localhost/index.html", "fernwick://localhost/index.html"},
      {"foo://Host/", "foo://Host/"},
      {"foo://ho st/", "error: invalid domain character"},
      {"foo:///x", "foo:///x"},
      {"foo:/x", "foo:/x"},
      {"foo:/.//x", "foo:/.//x"},
      {"foo://h/a\\b", "foo://h/a\\b"},
      {"foo://h", "foo://h"},
      // Only the space right before "?" or "#" is encoded: dropping the query
      // or fragment later must not leave a path that ends in a space.
      {"data:space ?query", "data:space%20?query"},
      {"data:space   ?query", "data:space  %20?query"},
      {"sc:a #f", "sc:a%20#f"},
      {"sc:a b  c?x", "sc:a b  c?x"},
      {"mailto:a ? b", "mailto:a%20?%20b"},
      {"sc:a \t?x", "sc:a%20?x"},  // tabs are removed before parsing
      {"sc:a  ", "sc:a"},           // and so are spaces at the end of the input
  });
  // An opaque path is stored without a leading slash, so "about:blank" has the path "blank" and no
  // host.
  const auto blank = parse("about:blank");
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->opaque_path);
  EXPECT_FALSE(blank->has_host());
  EXPECT_EQ(blank->path, "blank");
}

// "%2e" in either case counts as a dot segment, and ".." at the root is ignored, so "/../../x"
// stays "/x". Leading and trailing control characters and spaces are stripped, and tabs and
// newlines anywhere are removed. For file URLs, "localhost" becomes an empty host, and a drive
// letter written "C|" becomes "C:" and is never popped by "..".
TEST(WeburlParse, DotSegmentsTrimmingAndFiles) {
  check_parse_table({
      {"http://h/a/./b/../c", "http://h/a/c"},
      {"http://h/a/%2e%2E/b", "http://h/b"},
      {"http://h/a/.%2e/b/%2e", "http://h/b/"},
      {"http://h/../../x", "http://h/x"},
      {"http://h/a/..", "http://h/"},
      {"http://h/a/.", "http://h/a/"},
      {"http://h/a\\..\\b", "http://h/b"},
      {"foo://h/a/../b", "foo://h/b"},
      {" \t\x01http://h/a\nb\r \x1f", "http://h/ab"},
      {"ht\ttp://h/", "http://h/"},
      {"file:///tmp/x", "file:///tmp/x"},
      {"file://LOCALHOST/tmp", "file:///tmp"},
      {"file:/tmp", "file:///tmp"},
      {"file:", "file:///"},
      {"file://C|/x/../..", "file:///C:/"},
      {"file://host/share", "file://host/share"},
  });
}

TEST(WeburlParse, HostKindsAndFields) {
  struct Case {
    std::string input;
    HostKind kind;
    std::string host;
    std::optional<std::uint16_t> port;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"http://Example.COM:8080/a", HostKind::Domain, "example.com", 8080, "/a"},
      {"http://10.0.0.1/", HostKind::Ipv4, "10.0.0.1", std::nullopt, "/"},
      {"http://[::1]:80/", HostKind::Ipv6, "[::1]", std::nullopt, "/"},
      {"foo://Host:1/", HostKind::Opaque, "Host", 1, "/"},
      {"file:///x", HostKind::Empty, "", std::nullopt, "/x"},
      {"foo:/x", HostKind::None, "", std::nullopt, "/x"},
  };
  for (const auto& c : cases) {
    const auto url = parse(c.input);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->host_kind, c.kind) << c.input;
    EXPECT_EQ(url->host, c.host) << c.input;
    EXPECT_EQ(url->port, c.port) << c.input;
    EXPECT_EQ(url->path, c.path) << c.input;
  }
}

// Inputs built to break a recursive or quadratic parser finish and give
// sensible answers.
TEST(WeburlParse, HostileInputs) {
  // About 300,000 characters of "../". Each ".." pops a segment and does nothing at the root, so
  // only "x" remains.
  std::string dots = "http://h/";
  for (int i = 0; i < 100000; ++i) dots += "../";
  EXPECT_EQ(outcome(parse(dots + "x")), "http://h/x");
  EXPECT_EQ(outcome(parse("http://" + std::string(100000, '@') + "h/")).substr(0, 13), "http://%40%40");
  // A run of colons far too long to be a valid address must still end in the ordinary IPv6 error.
  EXPECT_EQ(outcome(parse("http://[" + std::string(100000, ':') + "]/")), "error: invalid IPv6 address");
  // Leading zeros do not count toward the port's size, so 100,000 zeros followed by 81 read as
  // port 81. This contrasts with the long overflowing port in the Errors test.
  EXPECT_EQ(outcome(parse("http://h:" + std::string(100000, '0') + "81/")), "http://h:81/");
}

// An origin is scheme, host and port, with the default port omitted. Opaque origins serialise as
// "null". For blob:, the inner URL is parsed and only http or https gives a tuple origin; every
// other inner scheme, a nested blob, or an unparseable remainder gives "null".
TEST(WeburlOrigin, Serialisation) {
  struct Case {
    std::string input;
    std::string origin;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8825/x?y#z", "http://127.0.0.1:8825"},
      {"HTTPS://Example.COM:443/", "https://example.com"},
      {"http://user:pw@127.0.0.1@evil.example/", "http://evil.example"},
      {"http://[0:0::1]:80/", "http://[::1]"},
      {"ws://h:81", "ws://h:81"},
      {"about:blank", "null"},
      {"fernwick://localhost/", "null"},
      {"file:///tmp", "null"},
      // A blob: URL has the origin of the http(s) URL it was made from.
      {"blob:https://a.example:8443/uuid", "https://a.example:8443"},
      {"BLOB:http://127.0.0.1:8825/x", "http://127.0.0.1:8825"},
      {"blob:https://h:443/x", "https://h"},
      {"blob:ftp://h/x", "null"},
      {"blob:ws://h/x", "null"},
      {"blob:file:///x", "null"},
      {"blob:blob:https://h/x", "null"},
      {"blob:fernwick://localhost/x", "null"},
      {"blob:not a url", "null"},
      {"blob:", "null"},
  };
  // Every input here must parse. Those with opaque origins still succeed and only serialise their
  // origin as "null".
  for (const auto& c : cases) {
    const auto url = parse(c.input);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->origin(), c.origin) << c.input;
  }
}

// same_origin takes raw strings. An input that fails to parse, such as "not a url" or port 99999,
// never matches. Two opaque origins never match, even when their inputs are identical
// ("about:blank" against itself is false).
TEST(WeburlOrigin, SameOrigin) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8825/", "http://127.0.0.1:8825/index.html#/overview", true},
      {"http://a:80/", "http://a", true},
      {"https://a:443/", "https://a", true},
      {"http://LOCALHOST/", "http://localhost:80/x", true},
      {"http://127.0.0.1/", "http://0x7f.1/", true},
      {"http://[::1]:8825/", "http://[0:0:0:0:0:0:0:1]:8825/", true},
      {"http://u:p@a/", "http://a/", true},
      {"http://a/", "https://a/", false},
      {"ws://a/", "http://a/", false},
      {"http://a:8080/", "http://a/", false},
      {"http://a/", "http://b/", false},
      {"http://127.0.0.1/", "http://127.0.0.1@evil.example/", false},
      {"http://127.0.0.1/", "http://127.0.0.1.evil.example/", false},
      {"about:blank", "about:blank", false},
      {"fernwick://localhost/", "fernwick://localhost/", false},
      {"file:///x", "file:///x", false},
      {"http://a/", "not a url", false},
      {"http://a:99999/", "http://a:99999/", false},
      {"blob:http://127.0.0.1:8825/u", "http://127.0.0.1:8825/", true},
      {"blob:https://a/u", "blob:https://a:443/v", true},
      {"blob:http://a/u", "https://a/", false},
      {"blob:http://a/u", "http://b/", false},
      {"blob:null/u", "blob:null/u", false},
      {"blob:ftp://a/u", "ftp://a/", false},
  };
  // Both argument orders are checked, so any asymmetry in same_origin fails the test.
  for (const auto& c : cases) {
    EXPECT_EQ(same_origin(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(same_origin(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

// An empty input keeps the base's query and drops its fragment. "http:d" has the base's special
// scheme, so it resolves like the relative reference "d". Against a cannot-be-a-base URL such as
// about:blank, only a fragment-only reference is accepted. Extra ".." segments stop at the root,
// or at the drive letter for file URLs.
TEST(WeburlParseWithBase, RelativeReferences) {
  struct Case {
    std::string base, input, expected;
  };
  const std::vector<Case> cases = {
      {"http://h/a/b/c?q#f", "d", "http://h/a/b/d"},
      {"http://h/a/b/c?q#f", "./d", "http://h/a/b/d"},
      {"http://h/a/b/c?q#f", "../d", "http://h/a/d"},
      {"http://h/a/b/c?q#f", "../../../../d", "http://h/d"},
      {"http://h/a/b/c?q#f", "/d", "http://h/d"},
      {"http://h/a/b/c?q#f", "//other/x", "http://other/x"},
      {"http://h/a/b/c?q#f", "\\\\other\\x", "http://other/x"},
      {"http://h/a/b/c?q#f", "?x", "http://h/a/b/c?x"},
      {"http://h/a/b/c?q#f", "#g", "http://h/a/b/c?q#g"},
      {"http://h/a/b/c?q#f", "", "http://h/a/b/c?q"},
      {"http://h/a/b/c?q#f", "http:d", "http://h/a/b/d"},
      {"http://h/a/b/c?q#f", "https://x/", "https://x/"},
      {"http://h/a/b/c?q#f", "mailto:x", "mailto:x"},
      {"http://h/a/b/c?q#f", "d?x y#z w", "http://h/a/b/d?x%20y#z%20w"},
      {"http://u:p@h:8080/a", "b", "http://u:p@h:8080/b"},
      {"http://h/", "//[::1", "error: invalid IPv6 address"},
      {"about:blank", "#x", "about:blank#x"},
      {"about:blank", "x", "error: relative URL with a cannot-be-a-base base"},
      {"fernwick://localhost/index.html", "app.js", "fernwick://localhost/app.js"},
      {"fernwick://localhost/index.html", "/x/../y", "fernwick://localhost/y"},
      {"foo:/a/b", "c", "foo:/a/c"},
      {"file:///C:/dir/f", "..", "file:///C:/"},
      {"file:///C:/dir/f", "../../..", "file:///C:/"},
      {"file:///C:/dir/f", "/x", "file:///C:/x"},
      {"file:///tmp/a", "b?c", "file:///tmp/b?c"},
  };
  // Each base must parse on its own first, so a failure here points at the base rather than at the
  // resolution.
  for (const auto& c : cases) {
    const auto base = parse(c.base);
    ASSERT_TRUE(base) << c.base;
    EXPECT_EQ(outcome(parse_with_base(c.input, *base)), c.expected)
        << c.input << " against " << c.base;
  }
}

// set_port returns false and leaves the URL untouched when there is no host, the host is empty, or
// the scheme is file. Passing nullopt removes the port.
TEST(WeburlSetPort, Cases) {
  struct Case {
    std::string input;
    std::optional<std::uint16_t> port;
    bool ok;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"http://h/", 8080, true, "http://h:8080/"},
      {"http://h:8080/", 80, true, "http://h/"},
      {"http://h:8080/", std::nullopt, true, "http://h/"},
      {"https://h/", 443, true, "https://h/"},
      {"https://h/", 80, true, "https://h:80/"},
      {"foo://h/", 80, true, "foo://h:80/"},
      {"file:///tmp", 80, false, "file:///tmp"},
      {"file://host/tmp", 80, false, "file://host/tmp"},
      {"mailto:x", 25, false, "mailto:x"},
      {"foo:///x", 1, false, "foo:///x"},
      {"foo:/x", 1, false, "foo:/x"},
  };
  for (const auto& c : cases) {
    auto url = parse(c.input);
    ASSERT_TRUE(url) << c.input;
    // Both the return value and the serialised result are checked, so a refused change must also
    // leave the href unchanged.
    EXPECT_EQ(set_port(*url, c.port), c.ok) << c.input;
    EXPECT_EQ(url->serialize(), c.expected) << c.input;
  }
  // Setting a port equal to the scheme default clears the stored port to nullopt.
  // port_or_known_default still reports 80, filling it in from the scheme.
  auto url = parse("http://h:8080/");
  ASSERT_TRUE(url);
  ASSERT_TRUE(set_port(*url, 80));
  EXPECT_FALSE(url->port);
  EXPECT_EQ(url->port_or_known_default(), 80);
}

}  // namespace
}  // namespace fernwick_desktop::weburl
