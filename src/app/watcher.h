// The daemon watcher: the "fernwick-poll" thread that fetches the daemon's
// state every 2 s and makes the rest of the program follow it.
#pragma once

#include <memory>

#include "shell/shell.h"

namespace fernwick_desktop::app {
struct AppShared;
}

namespace fernwick_desktop::watcher {

[[noreturn]] void watcher_thread_entry(shell::AppHandle app, std::shared_ptr<app::AppShared> shared);

}  // namespace fernwick_desktop::watcher
