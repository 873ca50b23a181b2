/*
 * Builds the main and Send Feedback windows through the shell and keeps the main one on the right
 * page. Closing the main window only hides it, and show_main_window recreates it only when it is
 * gone. After each published daemon state, steer_main_window moves the view between the dashboard
 * and the built-in status page, or only sends the status page a fresh screen.
 */
#include "app/window.h"

#include <chrono>

#include <fmt/format.h>

#include "app/app_shared.h"
#include "app/bridge.h"
#include "app/menu.h"
#include "app/nav.h"
#include "daemon_status.h"
#include "lib.h"
#include "page_url.h"
#include "screen.h"
#include "stderr_line.h"

namespace fernwick_desktop::window {
namespace {

// Label of the Send Feedback window; window_exists with it decides between building and raising.
constexpr std::string_view kFeedbackLabel = "feedback";

bool daemon_running(app::AppShared& shared) { return shared.state.lock()->is<daemon_status::Running>(); }

void on_main_window_event(const shell::AppHandle& app, const std::string&, shell::WindowEvent& event) {
  if (event.kind != shell::WindowEventKind::CloseRequested) return;
  // Closing only hides: the window and its page survive, and show_main_window brings them back. A
  // failed hide is logged, and the close stays refused.
  event.prevent_close = true;
  if (auto hidden = shell::hide_window(app, kMainLabel); !hidden)
    print_diagnostic(fmt::format("hide the window: {}", hidden.error()));
}

// The window's menu bar: one "Fernwick" submenu with the ten rows.
std::expected<shell::Menu, std::string> build_menu_bar(const shell::AppHandle& app, app::AppShared& shared) {
  auto view = shared::status_view(shared);
  auto submenu = shell::create_submenu(app, "Fernwick");
  if (!submenu) return std::unexpected(submenu.error());
  auto rows = menu::create_menu_items(app, menu::build_menu_entries(view), submenu->menu);
  if (!rows) return std::unexpected(rows.error());
  auto bar = shell::create_menu_bar(app);
  if (!bar) return std::unexpected(bar.error());
  if (auto ok = shell::append_item(*bar, submenu->item); !ok) return std::unexpected(ok.error());
  // The watcher changes the rows only from a job on this thread, so this
  // never waits for a holder that is itself waiting for the main thread.
  shared.menus.lock()->window = std::move(*rows);
  return *bar;
}

}  // namespace

weburl::Url dashboard_page_url(const weburl::Url& dashboard, bool this_machine) {
  weburl::Url page = dashboard;
  page.query.reset();
  // Example: a dashboard URL with query ?a=1 and fragment #x keeps its origin and path, loses the
  // query and gets fragment #/this-machine when this_machine is true.
  page.fragment = this_machine ? "/this-machine" : "/overview";
  return page;
}

std::string first_page_url(app::AppShared& shared) {
  // Decided once when the window is built; if the daemon state changes later, steer_main_window
  // moves the view.
  if (daemon_running(shared)) return dashboard_page_url(lib::target_dashboard_url(*shared.target), false).serialize();
  return page_url::app_page_url("index.html");
}

bool on_main_window_navigation(app::AppShared& shared, const shell::Navigation& nav) {
  auto by_url = nav::main_window_decision(nav.url, lib::target_dashboard_url(*shared.target));
  // The URL rule against the dashboard comes first, then whether the user asked; the main window
  // passes true where the Send Feedback window passes false.
  return nav::apply_decision(nav::asked_for(by_url, nav), nav.url, true);
}

shell::Outcome create_main_window(const shell::AppHandle& app, const std::shared_ptr<app::AppShared>& shared) {
  shell::WindowOptions options;
  options.label = std::string(kMainLabel);
  options.url = first_page_url(*shared);
  options.title = "Fernwick";
  options.width = 1200;
  options.height = 800;
  options.min_width = 640;
  options.min_height = 480;
  // Weak references, so the window's callbacks do not keep the shared state alive; once it or the
  // shell app is gone, navigation and the gate refuse.
  std::weak_ptr<app::AppShared> weak = shared;
  options.on_navigation = [weak](const shell::Navigation& nav) {
    auto held = weak.lock();
    return held && on_main_window_navigation(*held, nav);
  };
  std::weak_ptr<shell::App> weak_app = app;
  options.gate = [weak, weak_app](const shell::Navigation& nav) {
    auto held = weak.lock();
    auto shell_app = weak_app.lock();
    return held && shell_app && bridge::admit_navigation(shell_app, *held, nav);
  };
  // This callback holds a strong reference, so the shared state lives at least as long as the
  // shell keeps it.
  options.on_page_load = [shared](const shell::AppHandle& app, const std::string& label, shell::PageLoad load,
                                  const std::string& url) { bridge::on_page_load(app, shared, label, load, url); };
  options.on_event = on_main_window_event;
  // With a tray no menu bar is built; without one, a failure building the bar fails the whole
  // window.
  if (!shared->has_tray.load()) {
    auto bar = build_menu_bar(app, *shared);
    if (!bar) return std::unexpected(bar.error());
    options.menu_bar = std::move(*bar);
  }
  return shell::create_window(app, std::move(options));
}

std::expected<void, std::string> show_main_window(const shell::AppHandle& app, std::optional<Page> page) {
  auto shared = shell::state<app::AppShared>(app);
  if (!shell::window_exists(app, kMainLabel)) {
    if (auto made = create_main_window(app, shared); !made)
      return std::unexpected(fmt::format("reopen the window: {}", made.error()));
  }
  // Checked again: creation can report success and the window still be missing.
  if (!shell::window_exists(app, kMainLabel)) return std::unexpected(std::string("the window is gone"));
  // A requested page is ignored while the daemon is not running; the window is still shown.
  if (page && daemon_running(*shared)) {
    auto url = dashboard_page_url(lib::target_dashboard_url(*shared->target), *page == Page::ThisMachine);
    if (auto moved = shell::navigate(app, kMainLabel, url.serialize()); !moved)
      return std::unexpected(fmt::format("open {}", moved.error()));
  }
  // Shown, then un-minimised, then focused; the first failing step ends the call.
  for (auto step : {shell::show_window, shell::unminimize_window, shell::focus_window}) {
    if (auto ok = step(app, kMainLabel); !ok) return std::unexpected(fmt::format("show the window: {}", ok.error()));
  }
  return {};
}

shell::Outcome steer_main_window(const shell::AppHandle& app, app::AppShared& shared,
                                 const daemon_status::DaemonState& state) {
  if (!shell::window_exists(app, kMainLabel)) return {};
  // Where the view was last sent, not what last committed: a load that is
  // slow to commit (a web process starting, a dashboard slow to answer)
  // would otherwise be started again on every pass and never finish.
  auto current = shell::window_requested_url(app, kMainLabel);
  if (!current) return std::unexpected(current.error());
  auto dashboard = lib::target_dashboard_url(*shared.target);
  auto page = weburl::parse(*current);
  bool on_dashboard = page && weburl::same_origin(*page, dashboard);
  if (state.is<daemon_status::Running>()) {
    // Any page on the dashboard's origin is kept, so the user's place survives each pass.
    if (on_dashboard) return {};
    return shell::navigate(app, kMainLabel, dashboard_page_url(dashboard, false).serialize());
  }
  if (!on_dashboard && page && page_url::is_app_page(*page)) {
    // The autofix lock is held only while the screen is computed and is released before the event
    // is emitted.
    screen::Screen now;
    {
      auto fixes = shared.autofix.lock();
      now = screen::current_screen(state, *fixes, std::chrono::steady_clock::now());
    }
    return shell::emit(app, "daemon-state", screen::screen_to_json(now));
  }
  // Reached when the daemon is not running and the view is on the dashboard, on another page, or
  // at a URL that does not parse.
  return shell::navigate(app, kMainLabel, page_url::app_page_url("index.html"));
}

std::expected<void, std::string> open_feedback_window(const shell::AppHandle& app) {
  if (!shell::window_exists(app, kFeedbackLabel)) {
    shell::WindowOptions options;
    options.label = std::string(kFeedbackLabel);
    options.url = page_url::app_page_url("feedback.html");
    options.title = "Send Feedback";
    options.width = 520;
    options.height = 480;
    options.min_width = 420;
    options.min_height = 400;
    options.on_navigation = [](const shell::Navigation& nav) {
      return nav::apply_decision(nav::asked_for(nav::feedback_window_decision(nav.url), nav), nav.url, false);
    };
    if (auto made = shell::create_window(app, std::move(options)); !made)
      return std::unexpected(fmt::format("open Send Feedback: {}", made.error()));
  }
  // Unlike the main window, it is not un-minimised first.
  for (auto step : {shell::show_window, shell::focus_window}) {
    if (auto ok = step(app, kFeedbackLabel); !ok) return std::unexpected(fmt::format("show Send Feedback: {}", ok.error()));
  }
  return {};
}

}  // namespace fernwick_desktop::window
