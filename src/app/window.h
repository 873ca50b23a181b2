// The main window: built on the dashboard or the built-in status page, shown
// on request, hidden (never destroyed) when the user closes it.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "daemon_status.h"
#include "shell/shell.h"
#include "weburl.h"

namespace fernwick_desktop::app {
struct AppShared;
}

namespace fernwick_desktop::window {

inline constexpr std::string_view kMainLabel = "main";

enum class Page { Overview, ThisMachine };

// The dashboard URL without its query, with the fragment "/overview" or "/this-machine".
weburl::Url dashboard_page_url(const weburl::Url& dashboard, bool this_machine);

// The first page: the dashboard's overview while the daemon runs, else the status page.
std::string first_page_url(app::AppShared& shared);

// The main window's navigation policy: whether the view may go to `nav.url`;
// a refused web link the user asked for opens in the browser.
bool on_main_window_navigation(app::AppShared& shared, const shell::Navigation& nav);

// Builds and shows "main"; without a tray it carries the menu as a menu bar.
shell::Outcome create_main_window(const shell::AppHandle& app, const std::shared_ptr<app::AppShared>& shared);

// Creates the window again when it is missing, moves it to a dashboard page
// when asked and the daemon runs, then shows, un-minimises and focuses it.
std::expected<void, std::string> show_main_window(const shell::AppHandle& app, std::optional<Page> page);

// The watcher's steering of "main" after publishing `state`: to the
// dashboard while the daemon runs (the user's place kept once there),
// otherwise to the status page, which gets the current screen as the event
// "daemon-state". Where the window is counts by the URL it was last sent to,
// so a load still pending is left to finish. Nothing when the window does not
// exist.
shell::Outcome steer_main_window(const shell::AppHandle& app, app::AppShared& shared,
                                 const daemon_status::DaemonState& state);

// The Send Feedback window: raised when it exists, built otherwise.
std::expected<void, std::string> open_feedback_window(const shell::AppHandle& app);

}  // namespace fernwick_desktop::window
