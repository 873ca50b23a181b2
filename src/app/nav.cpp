/*
 * Decides where the program's web views may navigate. Each rule parses the URL and allows the
 * program's own pages; the main window also allows the dashboard's origin and about:blank. Other
 * http and https links go to the browser, and anything else is blocked. asked_for turns a browser
 * open into a block when no one asked for it, and apply_decision carries out the result.
 */
#include "app/nav.h"

#include <fmt/format.h>

#include "threads.h"
#include "page_url.h"
#include "runner.h"
#include "stderr_line.h"

namespace fernwick_desktop::nav {
namespace {

// A URL that fails to parse is never a web link, so it ends up blocked.
bool is_web_link(const std::expected<weburl::Url, std::string>& url) {
  return url && (url->scheme == "http" || url->scheme == "https");
}

}  // namespace

Decision main_window_decision(std::string_view url, const weburl::Url& dashboard) {
  auto parsed = weburl::parse(url);
  if (parsed && (page_url::is_app_page(*parsed) || weburl::same_origin(*parsed, dashboard))) return Decision::Allow;
  // about:blank is matched by its exact text, whether or not it parsed.
  if (url == "about:blank") return Decision::Allow;
  return is_web_link(parsed) ? Decision::OpenInBrowser : Decision::Block;
}

Decision feedback_window_decision(std::string_view url) {
  auto parsed = weburl::parse(url);
  if (parsed && page_url::is_app_page(*parsed)) return Decision::Allow;
  return is_web_link(parsed) ? Decision::OpenInBrowser : Decision::Block;
}

Decision asked_for(Decision by_url, const shell::Navigation& nav) {
  // For example, a page script navigating to an https link with no gesture and no new window is
  // blocked.
  if (by_url == Decision::OpenInBrowser && !nav.user_gesture && !nav.new_window) return Decision::Block;
  return by_url;
}

bool apply_decision(Decision decision, const std::string& url, bool report_block) {
  switch (decision) {
    case Decision::Allow:
      return true;
    case Decision::OpenInBrowser:
      // Returns false so the web view stays where it is while the browser opens the link.
      spawn_open_link(url);
      return false;
    case Decision::Block:
      // WebKit hands over parsed URLs, in which control characters are escaped.
      if (report_block) print_diagnostic(fmt::format("blocked navigation to {}", url));
      return false;
  }
  return false;
}

void spawn_open_link(std::string url) {
  // The URL is moved into the thread, so it outlives the caller's copy.
  threads::spawn_detached([url = std::move(url)]() mutable { runner::open_link(std::move(url)); });
}

}  // namespace fernwick_desktop::nav
