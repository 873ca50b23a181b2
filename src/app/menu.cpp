/*
 * Builds and keeps up the program's menu. build_menu_entries turns a status view into rows,
 * create_menu_items makes live shell items for them, and refresh_menu_items later compares fresh
 * rows with the stored ones and updates only items that changed. A chosen item comes back as its
 * id text, and on_menu_event maps it to a window, update, pause/resume or quit action; the update
 * check and the pause/resume request run on detached threads.
 */
#include "app/menu.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/app_shared.h"
#include "threads.h"
#include "app/window.h"
#include "localproof.h"
#include "daemon_status.h"
#include "stderr_line.h"
#include "update_checker.h"

namespace fernwick_desktop::menu {

// Indexed by the enum's ordinal, so this order must match MenuItemId.
std::string_view menu_item_id_text(MenuItemId id) {
  static constexpr std::string_view texts[] = {"health", "status", "open", "toggle",
                                               "settings", "updates", "feedback", "quit"};
  return texts[static_cast<int>(id)];
}

std::vector<MenuEntry> build_menu_entries(const shared::StatusView& view) {
  auto row = [](std::string label, bool enabled, MenuItemId id) { return MenuEntry{std::move(label), enabled, id}; };
  // A separator has no label; its id is filler, since both create_menu_items and changed_rows skip
  // label-less rows.
  auto separator = [] { return MenuEntry{std::nullopt, false, MenuItemId::Health}; };
  std::string updates = "Check for Updates\u2026";
  if (view.update_version) {
    // Every leading v or V is stripped, so "v1.2", "V1.2" and "vv1.2" all show as "Update to
    // v1.2…".
    std::string_view v = *view.update_version;
    while (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
    updates = fmt::format("Update to v{}\u2026", v);
  }
  // The health and headline rows are always disabled and only show text; the toggle row is
  // disabled only for ToggleState::Disabled.
  return {
      row(fmt::format("\u25cf {}", shared::health_word(view.health)), false, MenuItemId::Health),
      row(view.headline, false, MenuItemId::Status),
      separator(),
      row("Open Fernwick", true, MenuItemId::Open),
      row(view.toggle == shared::ToggleState::Resume ? "Resume New Jobs" : "Pause New Jobs",
          view.toggle != shared::ToggleState::Disabled, MenuItemId::Toggle),
      row("Settings\u2026", true, MenuItemId::Settings),
      row(std::move(updates), true, MenuItemId::Updates),
      row("Send Feedback\u2026", true, MenuItemId::Feedback),
      separator(),
      row("Quit Fernwick", true, MenuItemId::Quit),
  };
}

std::vector<std::size_t> changed_rows(const std::vector<MenuEntry>& old_rows, const std::vector<MenuEntry>& new_rows,
                                      const std::vector<bool>& live) {
  std::vector<std::size_t> out;
  // The shortest of the three lengths bounds the loop, so extra rows on any side are ignored.
  std::size_t n = std::min({old_rows.size(), new_rows.size(), live.size()});
  for (std::size_t i = 0; i < n; ++i) {
    // For example, if the toggle changes from "Pause New Jobs" to "Resume New Jobs" while "Open
    // Fernwick" stays the same, only index 4 is returned.
    if (!new_rows[i].label || !live[i]) continue;
    if (!old_rows[i].label || old_rows[i] != new_rows[i]) out.push_back(i);
  }
  return out;
}

std::expected<MenuRows, std::string> create_menu_items(const shell::AppHandle& app, std::vector<MenuEntry> rows,
                                                       const shell::Menu& menu) {
  MenuRows made;
  for (const auto& row : rows) {
    // A separator is recorded as an empty item, so `items` stays index-aligned with `entries`.
    if (!row.label) {
      if (auto ok = shell::append_separator(menu); !ok) return std::unexpected(ok.error());
      made.items.emplace_back(std::nullopt);
      continue;
    }
    auto item = shell::create_menu_item(app, menu_item_id_text(row.id), *row.label, row.enabled);
    if (!item) return std::unexpected(item.error());
    if (auto ok = shell::append_item(menu, *item); !ok) return std::unexpected(ok.error());
    made.items.emplace_back(std::move(*item));
  }
  made.entries = std::move(rows);
  return made;
}

shell::Outcome refresh_menu_items(MenuRows& rows, const shared::StatusView& view) {
  auto fresh = build_menu_entries(view);
  std::vector<bool> live;
  for (const auto& item : rows.items) live.push_back(item.has_value());
  for (std::size_t i : changed_rows(rows.entries, fresh, live)) {
    // changed_rows returns only indexes that have a live item, so the optional holds a value here.
    const shell::MenuItem& item = *rows.items[i];
    // On the first failed call, `entries` stays as it was, so the next refresh compares against
    // the old rows again.
    if (auto ok = shell::set_item_text(item, *fresh[i].label); !ok) return ok;
    if (auto ok = shell::set_item_enabled(item, fresh[i].enabled); !ok) return ok;
  }
  rows.entries = std::move(fresh);
  return {};
}

std::string jobs_running_title(std::uint32_t count) {
  if (count == 0) return "Fernwick";
  if (count == 1) return "1 job running";
  return fmt::format("{} jobs running", count);
}

std::optional<std::string> jobs_running_label(std::uint32_t count) {
  if (count == 0) return std::nullopt;
  return std::to_string(count);
}

void on_menu_event(const shell::AppHandle& app, const std::string& id) {
  auto shared = shell::state<app::AppShared>(app);
  // Any failed window action becomes the notice "Couldn't do that".
  auto report = [&](const std::expected<void, std::string>& done) {
    if (!done) shared::post_notice(*shared, "Couldn't do that", done.error());
  };
  if (id == "open") {
    report(window::show_main_window(app, window::Page::Overview));
  } else if (id == "settings") {
    report(window::show_main_window(app, window::Page::ThisMachine));
  } else if (id == "updates") {
    // The update check runs on its own thread while the window opens on the ThisMachine page.
    threads::spawn_detached([shared] { update_checker::check_updates_now(shared); });
    report(window::show_main_window(app, window::Page::ThisMachine));
  } else if (id == "toggle") {
    // The request goes over the network, so it runs on its own thread and no window is shown.
    threads::spawn_detached([shared] { toggle_new_jobs(shared); });
  } else if (id == "feedback") {
    report(window::open_feedback_window(app));
  } else if (id == "quit") {
    shell::quit(0);
  } else if (id != "health" && id != "status") {
    print_diagnostic(fmt::format("unknown menu item {}", id));
  }
}

void toggle_new_jobs(std::shared_ptr<shared::Shared> shared) {
  bool resume = false;
  {
    // The state lock is held only to read the mode and is released before the request.
    auto state = shared->state.lock();
    // Draining or Drained means resume; any other mode, or a daemon that is not running, posts to
    // /api/drain.
    if (auto running = state->as<daemon_status::Running>())
      resume = running->status.mode == daemon_status::Mode::Draining ||
               running->status.mode == daemon_status::Mode::Drained;
  }
  std::string_view label = resume ? "Resume New Jobs" : "Pause New Jobs";
  std::string_view path = resume ? "/api/resume" : "/api/drain";
  auto failed = [&](const std::string& error) { shared::post_notice(*shared, fmt::format("{} failed", label), error); };
  // The client and admin token are fetched on each toggle, and either failure becomes the notice.
  auto client = lib::target_client(*shared->target);
  if (!client) return failed(client.error());
  auto token = lib::target_admin_token(*shared->target);
  if (!token) return failed(token.error());
  if (auto posted = localproof::client_post(**client, path, *token); !posted) failed(posted.error().display());
}

}  // namespace fernwick_desktop::menu
