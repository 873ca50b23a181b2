// Where the program's web views may go: their own pages and the dashboard
// stay in the window, other web links go to the desktop's browser, anything
// else is refused.
#pragma once

#include <string>
#include <string_view>

#include "shell/shell.h"
#include "weburl.h"

namespace fernwick_desktop::nav {

enum class Decision { Allow, OpenInBrowser, Block };

// The main window's rule, against the dashboard URL.
Decision main_window_decision(std::string_view url, const weburl::Url& dashboard);
// The Send Feedback window's rule: only the built-in pages stay.
Decision feedback_window_decision(std::string_view url);

// A decision for this navigation: the browser opens only for what the user
// asked for (a click, a key press, a new window). The shell also asks about
// the loads of iframes and about a page script's own navigations, which
// would otherwise open the browser with no one asking; those are blocked.
Decision asked_for(Decision by_url, const shell::Navigation& nav);

// Acts on a decision: true to allow; opens the link or prints
// "blocked navigation to {url}" (`report_block`) otherwise.
bool apply_decision(Decision decision, const std::string& url, bool report_block);

// Opens the URL in the desktop's browser on a short thread of its own.
void spawn_open_link(std::string url);

}  // namespace fernwick_desktop::nav
