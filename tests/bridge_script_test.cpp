// The texts of the dashboard scripts. How they behave in a page (storage,
// reload, the frozen object, the ready event) is checked in a real web view
// by the display tests.
#include "bridge_script.h"

#include <gtest/gtest.h>

#include <string>

#include "weburl.h"

namespace fernwick_desktop::bridge_script {
namespace {

// On a parse failure it records a non-fatal failure and returns a default Url, so the calling test
// keeps running.
weburl::Url url(std::string_view text) {
  auto parsed = weburl::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : weburl::Url{};
}

std::size_t count(const std::string& haystack, std::string_view needle) {
  std::size_t n = 0;
  // Counts matches that do not overlap: the search resumes after the end of each match, so "aa" is
  // found twice in "aaaa".
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size())) ++n;
  return n;
}

TEST(BridgeScript, StringLiteralEscapesQuoteBackslashAndControlsOnly) {
  struct Case {
    std::string text, literal;
  } cases[] = {
      {"", R"("")"},
      {"plain token", R"("plain token")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nbreak\r\ttab", R"("line\nbreak\r\ttab")"},
      {std::string("nul\0bell\a\x1f", 10), R"("nul\u0000bell\u0007\u001f")"},
      {"\b\f", R"("\b\f")"},
      {"</script><!-- '", R"("</script><!-- '")"},
      {"caf\xc3\xa9 \xe2\x80\xa8 \x7f", "\"caf\xc3\xa9 \xe2\x80\xa8 \x7f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(js_string_literal(c.text), c.literal) << c.text;
}

TEST(BridgeScript, WhichDashboardsGetTheBridge) {
  struct Case {
    const char* url;
    bool bridge;
  } cases[] = {
      {"http://127.0.0.1:8825/", true},
      {"http://localhost:8825/ui/", true},
      {"http://LOCALHOST:9000", true},  // the parser writes host names in lower case
      {"http://127.0.0.1/", true},
      {"http://[::1]:8825/", false},
      {"https://127.0.0.1:8825/", false},
      {"https://localhost:8825/", false},
      {"http://localhost.:8825/", false},
      {"http://127.0.0.2:8825/", false},
      {"http://192.168.1.20:8825/", false},
      {"http://ws1.local:8825/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(gets_bridge(url(c.url)), c.bridge) << c.url;
}

TEST(BridgeScript, AdminTokenScriptCarriesOriginKeyAndTokenAsLiterals) {
  const std::string token = "tok\"en\\with\nbreak @ORIGIN@";
  std::string script = admin_token_script("http://127.0.0.1:8825", token);
  EXPECT_NE(script.find("window.location.origin !== \"http://127.0.0.1:8825\""), std::string::npos) << script;
  EXPECT_NE(script.find(R"(var key = "fernwick.adminToken";)"), std::string::npos) << script;
  // The token goes in escaped, once, and a placeholder name inside it is left alone.
  EXPECT_EQ(count(script, R"("tok\"en\\with\nbreak @ORIGIN@")"), 1u) << script;
  EXPECT_EQ(count(script, "\"http://127.0.0.1:8825\""), 1u);
  EXPECT_NE(script.find("\"" + std::string(kStoreFailedMessage) + "\", err"), std::string::npos) << script;
  EXPECT_NE(script.find("window.location.reload()"), std::string::npos);
  // The newline search starts at the last "})();", so no line break may follow it and the script
  // ends with that call.
  EXPECT_EQ(script.find('\n', script.rfind("})();")), std::string::npos) << "ends with the call";
}

TEST(BridgeScript, BridgeScriptNamesTheFiveCommandsTheVersionAndTheEvent) {
  std::string script = bridge_script("http://localhost:8825");
  for (const char* literal : {"\"http://localhost:8825\"", "\"0.36.1\"", "\"desktop_get_prefs\"",
                              "\"desktop_set_pref\"", "\"desktop_send_feedback\"", "\"desktop_update_available\"",
                              "\"desktop_update_install\"", "\"fernwick-desktop-ready\""}) {
    EXPECT_EQ(count(script, literal), 1u) << literal;
  }
  EXPECT_EQ(script.find('@'), std::string::npos) << "every placeholder filled";
}

TEST(BridgeScript, DashboardScriptAddsTheBridgeOnlyForLoopbackHttp) {
  const std::string token = "abc123";
  struct Case {
    const char* url;
    const char* origin;
    bool bridge;
  } cases[] = {
      {"http://localhost:8825/dashboard?x=1#y", "http://localhost:8825", true},
      {"http://127.0.0.1:80/", "http://127.0.0.1", true},
      {"http://[::1]:8825/", "http://[::1]:8825", false},
      {"https://127.0.0.1:8825/", "https://127.0.0.1:8825", false},
  };
  for (const auto& c : cases) {
    std::string script = dashboard_script(url(c.url), token);
    std::string expected = admin_token_script(c.origin, token);
    // The expected text is the admin token script for the URL's origin, with path, query and
    // fragment dropped and port 80 left out, followed, for bridge URLs only, by one newline and
    // the bridge script.
    if (c.bridge) expected += "\n" + bridge_script(c.origin);
    EXPECT_EQ(script, expected) << c.url;
  }
}

}  // namespace
}  // namespace fernwick_desktop::bridge_script
