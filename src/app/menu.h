// The one menu the program shows as the tray icon's menu and, without a
// tray, as the main window's menu bar: its ten rows from a status view, the
// live items, and what choosing a row does.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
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

}  // namespace fernwick_desktop::menu
