// Where the windows may go, and the dashboard page addresses.
#include "app/nav.h"

#include <gtest/gtest.h>

#include "app/window.h"

namespace fernwick_desktop::nav {
namespace {

TEST(Navigation, MainWindowKeepsItsPagesAndSendsWebLinksOut) {
  auto dashboard = *weburl::parse("http://127.0.0.1:8825/");
  struct Case {
    std::string url;
    Decision decision;
  } cases[] = {
      {"fernwick://localhost/index.html", Decision::Allow},
      {"fernwick://localhost:9/feedback.html?x#y", Decision::Allow},
      {"http://127.0.0.1:8825/jobs?id=3#/overview", Decision::Allow},
      {"about:blank", Decision::Allow},
      {"http://127.0.0.1:8826/", Decision::OpenInBrowser},
      {"http://localhost:8825/", Decision::OpenInBrowser},
      {"https://127.0.0.1:8825/", Decision::OpenInBrowser},
      {"https://example.com/docs", Decision::OpenInBrowser},
      {"fernwick://other/index.html", Decision::Block},
      {"about:blank#x", Decision::Block},
      {"mailto:someone@example.com", Decision::Block},
      {"file:///etc/passwd", Decision::Block},
      {"javascript:alert(1)", Decision::Block},
      {"not a url", Decision::Block},
  };
  // The URL is printed with a failure, so the case is named.
  for (const auto& c : cases) EXPECT_EQ(main_window_decision(c.url, dashboard), c.decision) << c.url;
}

// Unlike the main window, this window allows only built-in pages: the dashboard goes to the
// browser, and about:blank is blocked.
TEST(Navigation, FeedbackWindowKeepsOnlyBuiltInPages) {
  EXPECT_EQ(feedback_window_decision("fernwick://localhost/feedback.html"), Decision::Allow);
  EXPECT_EQ(feedback_window_decision("https://example.com/issue/1"), Decision::OpenInBrowser);
  EXPECT_EQ(feedback_window_decision("http://127.0.0.1:8825/"), Decision::OpenInBrowser);
  EXPECT_EQ(feedback_window_decision("about:blank"), Decision::Block);
  EXPECT_EQ(feedback_window_decision("file:///tmp/x"), Decision::Block);
}

// OpenInBrowser holds only with a user gesture or a new-window request and becomes Block
// otherwise. Allow and Block pass through unchanged, so Block holds even with both flags set.
TEST(Navigation, OnlyWhatTheUserAskedForOpensTheBrowser) {
  struct Case {
    Decision by_url;
    bool user_gesture, new_window;
    Decision decision;
  } cases[] = {
      {Decision::OpenInBrowser, true, false, Decision::OpenInBrowser},
      {Decision::OpenInBrowser, false, true, Decision::OpenInBrowser},
      // An iframe's load, or a script's own navigation or link click.
      {Decision::OpenInBrowser, false, false, Decision::Block},
      {Decision::Allow, false, false, Decision::Allow},
      {Decision::Block, true, true, Decision::Block},
  };
  for (const auto& c : cases) {
    // The URL is the same in every case; the decision by URL comes in separately as by_url.
    shell::Navigation nav{.url = "https://example.com/", .user_gesture = c.user_gesture, .new_window = c.new_window};
    EXPECT_EQ(asked_for(c.by_url, nav), c.decision) << c.user_gesture << c.new_window;
  }
}

TEST(DashboardPage, QueryDroppedAndFragmentReplaced) {
  struct Case {
    std::string dashboard;
    bool this_machine;
    std::string page;
  } cases[] = {
      {"http://127.0.0.1:8825/", false, "http://127.0.0.1:8825/#/overview"},
      {"http://127.0.0.1:8825/", true, "http://127.0.0.1:8825/#/this-machine"},
      {"http://[::1]:9000/ui/?token=x#/jobs", false, "http://[::1]:9000/ui/#/overview"},
      {"https://box.example/dash?", true, "https://box.example/dash#/this-machine"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(window::dashboard_page_url(*weburl::parse(c.dashboard), c.this_machine).serialize(), c.page);
}

}  // namespace
}  // namespace fernwick_desktop::nav
