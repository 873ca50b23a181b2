// The tray icon: built with the ten menu rows, its title and tooltip
// following the number of running jobs, and the one main-thread job in which
// every live menu row and the tray follow a new status view.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "app/menu.h"
#include "shell/shell.h"

namespace fernwick_desktop::app {
struct AppShared;
}

namespace fernwick_desktop::tray {

// The icon "main" with the application's window icon, the tooltip
// "Fernwick" and a menu of the view's rows; then the title and tooltip of
// the view's running count. Main thread.
std::expected<menu::TrayMenu, std::string> build_tray(const shell::AppHandle& app, const shared::StatusView& view);

// Title and tooltip for `count` running jobs.
shell::Outcome show_running_count(const shell::TrayIcon& icon, std::uint32_t count);

// Brings the tray and both menus to `view`, on the main thread and under
// "menus lock" there: the lock is never held by a thread that waits for the
// main thread, so rebuilding the window (which takes it on the main thread)
// can never deadlock with this. Errors are the shell's.
shell::Outcome refresh_menus(const shell::AppHandle& app, app::AppShared& shared, const shared::StatusView& view);

}  // namespace fernwick_desktop::tray
