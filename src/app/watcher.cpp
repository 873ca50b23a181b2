#include "app/watcher.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "app/app_shared.h"
#include "app/bridge.h"
#include "app/fix.h"
#include "app/login_default.h"
#include "app/notify.h"
#include "app/tray.h"
#include "app/window.h"
#include "daemon_status.h"
#include "stderr_line.h"

namespace fernwick_desktop::watcher {

void run_pass(const shell::AppHandle& app, const std::shared_ptr<app::AppShared>& shared) {
  // 1. Fetch, holding none of the watcher's locks.
  auto state = daemon_status::target_fetch_state(*shared->target);
  // 2-3. Notification bookkeeping under "watch lock", then sending.
  notify::send_pass_notifications(shared, notify::record_pass(*shared, state));
  // 4. The one-time start-at-login default.
  login_default::apply_login_default(*shared, state);
  // 5. A running daemon clears a finished repair's memory.
  bool nothing_recorded = fix::clear_finished_fix(*shared, state);
  // 6-7. Publish, then the view every display is built from.
  *shared->state.lock() = state;
  if (!state.is<daemon_status::Running>()) bridge::dashboard_in_doubt();
  auto view = shared::status_view(*shared);
  // 8-9. Tray, menus and the main window.
  auto shown = tray::refresh_menus(app, *shared, view);
  if (shown) shown = window::steer_main_window(app, *shared, state);
  if (!shown) {
    print_diagnostic(fmt::format("update the window and menus: {}", shown.error()));
    return;
  }
  // 10. The automatic repair of a daemon that is set up but stopped, or not set up.
  if (auto repair = fix::automatic_fix(state, nothing_recorded)) fix::start_fix_worker(shared, *repair);
}

void watcher_thread_entry(shell::AppHandle app, std::shared_ptr<app::AppShared> shared) {
  for (;;) {
    run_pass(app, shared);
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
}

}  // namespace fernwick_desktop::watcher
