#include "app/watcher.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "app/app_shared.h"
#include "app/tray.h"
#include "daemon_status.h"
#include "stderr_line.h"

namespace fernwick_desktop::watcher {

void watcher_thread_entry(shell::AppHandle app, std::shared_ptr<app::AppShared> shared) {
  for (;;) {
    auto state = daemon_status::target_fetch_state(*shared->target);
    *shared->state.lock() = std::move(state);
    auto view = shared::status_view(*shared);
    if (auto ok = tray::refresh_menus(app, *shared, view); !ok)
      print_diagnostic(fmt::format("update the menus: {}", ok.error()));
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
}

}  // namespace fernwick_desktop::watcher
