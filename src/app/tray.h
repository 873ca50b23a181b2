// The tray icon: built with the ten menu rows, its title and tooltip
// following the number of running jobs, and the one main-thread job in which
// every live menu row and the tray follow a new status view.
#pragma once

#include <chrono>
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

// Each try at making the icon waits this long for the tray host to take it
// (it normally does within 20 to 40 ms), and there are this many tries.
inline constexpr std::chrono::milliseconds kTrayRegisterLimit{2000};
inline constexpr int kTrayAttempts = 3;

enum class TrayProblem {
  Unavailable,    // the menu, the icon, its title or tooltip could not be made
  NotRegistered,  // every try was made, and none registered with the tray host
};
struct TrayError {
  TrayProblem problem;
  std::string text;
};

// The icon "main" with the application's window icon, the tooltip
// "Fernwick" and a menu of the view's rows; then the title and tooltip of
// the view's running count. It counts only once the tray host has taken it:
// an icon that did not register in time is dropped and made again, with
// the same menu, up to kTrayAttempts times. Main thread (the event loop
// runs while it waits).
std::expected<menu::TrayMenu, TrayError> build_tray(const shell::AppHandle& app, const shared::StatusView& view);

// Title and tooltip for `count` running jobs.
shell::Outcome show_running_count(const shell::TrayIcon& icon, std::uint32_t count);

// Brings the tray and both menus to `view`, on the main thread and under
// "menus lock" there: the lock is never held by a thread that waits for the
// main thread, so rebuilding the window (which takes it on the main thread)
// can never deadlock with this. Errors are the shell's.
shell::Outcome refresh_menus(const shell::AppHandle& app, app::AppShared& shared, const shared::StatusView& view);

}  // namespace fernwick_desktop::tray
