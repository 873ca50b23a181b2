// The one menu the program shows as the tray icon's menu and, without a
// tray, as the main window's menu bar: its ten rows from a status view, the
// live items, and what choosing a row does.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared.h"
#include "shell/shell.h"

namespace fernwick_desktop::menu {

enum class MenuItemId { Health, Status, Open, Toggle, Settings, Updates, Feedback, Quit };

struct MenuEntry {
  std::optional<std::string> label;  // none: a separator
  bool enabled = false;
  MenuItemId id = MenuItemId::Health;
  friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

struct MenuRows {
  std::vector<MenuEntry> entries;                      // as last applied
  std::vector<std::optional<shell::MenuItem>> items;  // one per row; none for separators
};

struct TrayMenu {
  shell::TrayIcon icon;
  MenuRows rows;
  std::uint32_t shown_count = 0;
};

struct MenuState {
  std::optional<TrayMenu> tray;
  std::optional<MenuRows> window;
};

// The id text a live item carries and the menu event brings back.
std::string_view menu_item_id_text(MenuItemId id);

// The ten rows for a view: health, headline, separator, open, pause/resume,
// settings, updates, feedback, separator, quit.
std::vector<MenuEntry> build_menu_entries(const shared::StatusView& view);

// The positions whose live item needs a new text and enabled state: within
// all three lengths, a live item (`live`) whose new row is not a separator
// and whose old row was a separator or differs in label, enabled or id.
std::vector<std::size_t> changed_rows(const std::vector<MenuEntry>& old_rows, const std::vector<MenuEntry>& new_rows,
                                      const std::vector<bool>& live);

// Creates the rows' live items and appends them (separators included) to
// `menu`, on the main thread. The first failure drops what was made.
std::expected<MenuRows, std::string> create_menu_items(const shell::AppHandle& app, std::vector<MenuEntry> rows,
                                                       const shell::Menu& menu);

// Rebuilds the rows from `view` and touches only the changed items; the new
// rows are stored only when every change succeeded.
shell::Outcome refresh_menu_items(MenuRows& rows, const shared::StatusView& view);

// Tray tooltip: "Fernwick", "1 job running", "{n} jobs running".
std::string jobs_running_title(std::uint32_t count);
// Tray title: none for no job, else the count in digits.
std::optional<std::string> jobs_running_label(std::uint32_t count);

// The menu handler for the tray menu and the window's menu bar alike.
void on_menu_event(const shell::AppHandle& app, const std::string& id);

// Body of the pause/resume thread: POST /api/drain or /api/resume, chosen
// from the published state; a failure becomes the notice "{label} failed".
void toggle_new_jobs(std::shared_ptr<shared::Shared> shared);

}  // namespace fernwick_desktop::menu
