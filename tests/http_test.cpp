// The one HTTP request helper: each client's rules (redirects and their
// protocols, the body cap, the proxy), what reaches the wire, and what is
// never sent.
#include "http.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/fake_daemon.h"

// The tables name only the fields that matter; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace fernwick_desktop::http {
namespace {

using testing::FakeDaemon;
using testing::Reply;
using namespace std::chrono_literals;

// Builds the Rules each test starts from: 2 s to connect, 5 s overall, no redirects followed
// unless max_redirects is raised, http and https allowed for the first URL, and a 1024-byte body
// cap that BodyCapAndAnswersCutShort probes at exactly 1024 and 1025 bytes.
Rules rules(long max_redirects = 0, std::string redirect_protocols = "http,https") {
  return Rules{.connect_timeout = 2s,
               .overall_timeout = 5s,
               .max_redirects = max_redirects,
               .protocols = "http,https",
               .redirect_protocols = std::move(redirect_protocols),
               .body_cap = 1024};
}

Reply text(std::string body) { return Reply{.status = 200, .body = std::move(body), .content_type = "text/plain"}; }

// Each test gets its own FakeDaemon, so request logs and counts start empty; SetUp stops the test
// when the daemon did not start, reporting server.error().
class Http : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.ok()) << server.error(); }
  // Appends path to server.base() unchanged, so every path is passed with its leading slash.
  std::string url(std::string_view path) const { return server.base() + std::string(path); }
  FakeDaemon server;
};

// curl is given our parser's serialisation, never the text as written.
TEST_F(Http, SendsTheUrlAsOurParserWritesIt) {
  // Only "/b" has a reply: the path "/a/./../b" loses "." to become "/a/../b", and ".." then drops
  // "a", leaving "/b".
  server.set_reply("GET", "/b", text("b"));
  auto got = perform(rules(), {Method::Get, url("/a/./../b?x=1#frag")});
  ASSERT_TRUE(got) << got.error().cause;
  EXPECT_EQ(got->body, "b");
  // The answer's URL keeps both the query and the fragment.
  EXPECT_EQ(got->url, url("/b?x=1#frag"));
  auto log = server.requests();
  ASSERT_EQ(log.size(), 1u);
  // The target on the wire keeps the query but drops the fragment.
  EXPECT_EQ(log[0].target, "/b?x=1");

  // curl alone would read "evil.invalid\" as a user name and connect here.
  auto evil = perform(rules(), {Method::Get, "http://evil.invalid\\@127.0.0.1:" + std::to_string(server.port()) + "/"});
  ASSERT_FALSE(evil);
  EXPECT_EQ(evil.error().url, "http://evil.invalid/@127.0.0.1:" + std::to_string(server.port()) + "/");

  auto bad = perform(rules(), {Method::Get, "not a url"});
  ASSERT_FALSE(bad);
  // With no scheme, "not a url" parses as a relative reference, and with no base it is refused.
  EXPECT_EQ(bad.error().cause, "relative URL without a base");
  // Still just the "/b" request from the start of the test.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(Http, HeadersWithControlCharactersAreNeverSent) {
  // Each set must fail the whole request: CR LF in a value, a lone trailing LF, a NUL (kept by
  // building the string with its length of 3), CR LF inside a name, an empty name, and DEL in a
  // second header after a valid first one.
  const Headers refused[] = {
      {{"Authorization", "Bearer abc\r\nX-Injected: yes"}},
      {{"Authorization", "Bearer abc\n"}},
      {{"X-A", std::string("a\0b", 3)}},
      {{"X-A: b\r\nX-B", "c"}},
      {{"", "c"}},
      {{"X-A", "ok"}, {"X-B", "\x7f"}},
  };
  for (const auto& headers : refused) {
    auto got = perform(rules(), {Method::Post, url("/api/drain"), headers});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().cause, "refusing to send a header that holds control characters");
  }
  // None of the refused requests reached the server.
  EXPECT_TRUE(server.requests().empty());

  // A tab, unlike the characters above, is allowed in a value and arrives unchanged.
  auto tab = perform(rules(), {Method::Get, url("/x"), {{"X-A", "a\tb"}}});
  ASSERT_TRUE(tab) << tab.error().cause;
  EXPECT_EQ(server.requests().at(0).header("X-A"), "a\tb");
}

TEST_F(Http, RedirectsFollowTheClientsRules) {
  server.set_reply("GET", "/from", Reply{.status = 302, .headers = {{"Location", "/to"}}});
  server.set_reply("GET", "/to", text("arrived"));
  server.set_reply("GET", "/to-ftp", Reply{.status = 302, .headers = {{"Location", "ftp://127.0.0.1/x"}}});
  server.set_reply("GET", "/loop", Reply{.status = 302, .headers = {{"Location", "/loop"}}});
  struct Case {
    std::string path;
    Rules rules;
    std::optional<int> status;  // absent: a failure
    std::string url;            // of the final answer, or the one refused
    long redirects;
  } cases[] = {
      {"/from", rules(0), 302, url("/from"), 0},
      {"/from", rules(10), 200, url("/to"), 1},
      {"/from", rules(10, "https"), {}, url("/to"), 1},
      {"/to-ftp", rules(10), {}, "ftp://127.0.0.1/x", 1},
      {"/loop", rules(3), {}, url("/loop"), 3},
  };
  // With rules(0) the 302 itself is the answer; with 10 allowed, /from leads to /to in one hop;
  // with only https allowed for redirects, the hop to http /to is refused; ftp is outside the
  // default redirect protocols; and /loop under a limit of 3 fails at /loop after 3 redirects.
  for (const auto& c : cases) {
    auto got = perform(c.rules, {Method::Get, url(c.path)});
    if (c.status) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().cause;
      EXPECT_EQ(got->status, *c.status) << c.path;
      EXPECT_EQ(got->url, c.url) << c.path;
      EXPECT_EQ(got->redirects, c.redirects) << c.path;
    } else {
      ASSERT_FALSE(got) << c.path << " " << c.rules.redirect_protocols;
      EXPECT_EQ(got.error().url, c.url) << c.path;
      EXPECT_EQ(got.error().redirects, c.redirects) << c.path;
    }
  }
  // Only the case allowing http redirects fetched /to; the https-only case stopped before sending
  // anything there.
  EXPECT_EQ(server.count("GET", "/to"), 1u) << "a refused redirect is not requested";

  // protocols governs the first URL too: an https-only client refuses a plain http URL without
  // requesting it.
  Rules https_only = rules();
  https_only.protocols = "https";
  EXPECT_FALSE(perform(https_only, {Method::Get, url("/to")}));
  EXPECT_EQ(server.count("GET", "/to"), 1u);
}

TEST_F(Http, BodyCapAndAnswersCutShort) {
  server.set_reply("GET", "/fits", text(std::string(1024, 'a')));
  server.set_reply("GET", "/big", text(std::string(1025, 'a')));
  server.set_reply("GET", "/huge", Reply{.status = 500, .body = std::string(100000, 'a')});
  auto fits = perform(rules(), {Method::Get, url("/fits")});
  ASSERT_TRUE(fits) << fits.error().cause;
  EXPECT_EQ(fits->body.size(), 1024u);
  EXPECT_FALSE(fits->body_error);
  // "/big" is one byte over the cap, and "/huge" shows the cap also holds for an error status;
  // either way perform succeeds, with too_large set, the body emptied and body_error explaining.
  for (const char* path : {"/big", "/huge"}) {
    auto big = perform(rules(), {Method::Get, url(path)});
    ASSERT_TRUE(big) << path << ": " << big.error().cause;
    EXPECT_TRUE(big->too_large) << path;
    EXPECT_EQ(big->body_error, "the answer is larger than 1024 bytes") << path;
    EXPECT_EQ(big->body, "") << path;
  }
}

TEST_F(Http, PostBodies) {
  auto with_body = perform(rules(), {Method::Post, url("/feedback"), {{"Content-Type", "application/json"}}, "{\"a\":1}"});
  ASSERT_TRUE(with_body) << with_body.error().cause;
  auto empty = perform(rules(), {Method::Post, url("/api/drain")});
  ASSERT_TRUE(empty) << empty.error().cause;
  auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].body, "{\"a\":1}");
  EXPECT_EQ(log[0].header("Content-Type"), "application/json");
  EXPECT_EQ(log[1].body, "");
  // An empty POST carries no Content-Type header of its own.
  EXPECT_FALSE(log[1].header("Content-Type"));
  for (const auto& r : log) {
    // Neither request may carry an Expect header, whether or not it has a body.
    EXPECT_FALSE(r.header("Expect")) << r.path;
    EXPECT_FALSE(r.header("User-Agent")) << "no user agent of our own";
  }
}

// Restores an environment variable when the test ends.
class ScopedEnv {
 public:
  // Copies the old value before changing anything, since the pointer getenv returns need not stay
  // valid after setenv or unsetenv; a nullopt value unsets the variable.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // Puts the variable back as it was: the saved value, or unset when there was none.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; every caller here passes a
  // string literal.
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(Http, ProxyOnlyWhenTheClientAllowsIt) {
  FakeDaemon proxy;
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  ScopedEnv http_proxy("http_proxy", proxy.base());
  // Clearing both spellings of no_proxy keeps either from exempting the test host from the proxy.
  ScopedEnv no_proxy("no_proxy", std::nullopt);
  ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);

  Rules direct = rules();
  direct.proxy = Proxy::None;
  Rules proxied = rules();
  proxied.proxy = Proxy::FromEnvironment;
  (void)perform(direct, {Method::Get, url("/direct")});
  (void)perform(proxied, {Method::Get, url("/proxied")});
  // The direct client reaches the server itself; the proxied one never does.
  EXPECT_EQ(server.count("GET", "/direct"), 1u);
  EXPECT_EQ(server.count("GET", "/proxied"), 0u);
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The proxy receives the full URL as the request target, the form a proxy is asked in.
  EXPECT_EQ(seen[0].target, url("/proxied"));
}

// A request pinned to an address connects there whatever its host resolves
// to (here a name that resolves nowhere), and keeps the URL's Host; text that
// is not exactly an address and a port is refused before anything is sent.
TEST_F(Http, ConnectToPinsTheAddressAndKeepsTheHost) {
  const std::string port = std::to_string(server.port());
  // The .invalid name resolves nowhere, so a successful answer can only come through connect_to.
  Request pinned{Method::Get, "http://fernwick.invalid:" + port + "/x"};
  pinned.connect_to = "127.0.0.1:" + port;
  server.set_reply("GET", "/x", text("x"));
  auto got = perform(rules(), pinned);
  ASSERT_TRUE(got) << got.error().cause;
  EXPECT_EQ(got->body, "x");
  ASSERT_EQ(server.requests().size(), 1u);
  // Host carries the URL's name and port, not the pinned address.
  EXPECT_EQ(server.requests()[0].header("Host"), "fernwick.invalid:" + port);

  // Nothing listens at the address: told apart from an answer that never came.
  Request refused{Method::Get, url("/x")};
  // The test takes port 1 on loopback as having no listener.
  refused.connect_to = "127.0.0.1:1";
  auto nothing = perform(rules(), refused);
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(nothing.error().not_listening) << nothing.error().cause;

  // Each is refused for a different reason: a name instead of an address, no port, an unbracketed
  // IPv6 address, a bracketed one without a port, an empty port, two pairs, a letter in the port,
  // a stray bracket, a six-digit port, a port above 65535, and a leading space.
  for (const char* bad : {"localhost:80", "127.0.0.1", "::1:80", "[::1]", "127.0.0.1:", "127.0.0.1:80:10.0.0.1:80",
                          "127.0.0.1:8o", "[::1]:80]", "127.0.0.1:123456", "127.0.0.1:65536", " 127.0.0.1:80"}) {
    Request r{Method::Get, url("/x")};
    r.connect_to = bad;
    auto refusal = perform(rules(), r);
    ASSERT_FALSE(refusal) << bad;
    EXPECT_EQ(refusal.error().cause, std::string("refusing to connect to ") + bad);
  }
  // Only the pinned request reached the server.
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace fernwick_desktop::http
