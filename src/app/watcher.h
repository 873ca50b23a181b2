// The daemon watcher: the "fernwick-poll" thread that fetches the daemon's
// state every 2 s and makes the rest of the program follow it.
#pragma once

#include <memory>

#include "shell/shell.h"

namespace fernwick_desktop::app {
struct AppShared;
}

namespace fernwick_desktop::watcher {

// One pass: fetch, notify, the start-at-login default, repair memory,
// publish, tray and menus, the main window, and the automatic repair.
void run_pass(const shell::AppHandle& app, const std::shared_ptr<app::AppShared>& shared);

// Body of "fernwick-poll": a pass at once, then one 2 s after the end of each.
[[noreturn]] void watcher_thread_entry(shell::AppHandle app, std::shared_ptr<app::AppShared> shared);

}  // namespace fernwick_desktop::watcher
