/*
 * Starts the windowed program: settles single-instance ownership, fetches the daemon's first
 * state, starts the dashboard relay, then builds and runs the shell. The shell's setup step probes
 * for a tray host and builds the tray when one is present. It creates the main window unless a
 * tray exists and a background start was asked for, then starts the single-instance, status-poller
 * and update-checker threads. The shared state carries the tray, the relay and the has_tray flag
 * that setup writes.
 */
#include "app/app.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "app/app_shared.h"
#include "app/web_route.h"
#include "dashboard_relay.h"
#include "app/commands.h"
#include "app/menu.h"
#include "app/single_instance.h"
#include "threads.h"
#include "app/tray.h"
#include "app/watcher.h"
#include "app/window.h"
#include "app_context.h"
#include "daemon_status.h"
#include "page_assets.h"
#include "stderr_line.h"
#include "update_checker.h"

namespace fernwick_desktop::app {
namespace {

constexpr int kTrayProbeTimeoutMs = 5000;

// Whether a StatusNotifier host is there to show a tray icon. A problem is
// printed and counts as no host.
bool tray_host_present() {
  auto owned = shell::session_name_has_owner("org.kde.StatusNotifierWatcher", kTrayProbeTimeoutMs);
  if (owned) return *owned;
  // A failure is worded by the step that failed, connecting to the bus or asking about the name,
  // so the message shows which one broke.
  std::string problem = owned.error().step == shell::BusStep::Connect
                            ? fmt::format("connect to the D-Bus session bus: {}", owned.error().text)
                            : fmt::format("look for a tray host: {}", owned.error().text);
  print_diagnostic(fmt::format("{}; showing the window without a tray icon", problem));
  return false;
}

// Owns the listener socket: it is either passed to the single-instance thread or closed here,
// including when the window cannot be made.
shell::Outcome setup_app(const AppSharedHandle& shared, std::optional<int> listener, bool background,
                         const shell::AppHandle& app) {
  if (tray_host_present()) {
    auto tray = tray::build_tray(app, shared::status_view(*shared));
    if (tray) {
      shared->menus.lock()->tray = std::move(*tray);
    } else if (tray.error().problem == tray::TrayProblem::NotRegistered) {
      print_diagnostic(fmt::format("{}; showing the window", tray.error().text));
    } else {
      print_diagnostic(fmt::format("no tray icon (is libayatana-appindicator3 installed?): {}", tray.error().text));
    }
  }
  // Read back from the menus rather than from the build result, and published in has_tray for
  // other threads.
  bool has_tray = shared->menus.lock()->tray.has_value();
  shared->has_tray.store(has_tray);

  // A background start with no tray still gets a window, so the program is never left with nothing
  // to show.
  if (!(has_tray && background)) {
    if (auto made = window::create_main_window(app, shared); !made) {
      if (listener) ::close(*listener);
      return made;
    }
  }
  if (listener) {
    int fd = *listener;
    auto started = threads::spawn_named("fernwick-single", [app, fd] { single_instance::serve_single_instance(app, fd); });
    if (!started) {
      print_diagnostic(fmt::format("spawn the single-instance thread: {}", started.error()));
      ::close(fd);
    }
  }
  // Unlike the single-instance thread, a poller or update checker that cannot start is not carried
  // past: end_calling_thread gets the reason.
  if (!threads::spawn_named("fernwick-poll", [app, shared] { watcher::watcher_thread_entry(app, shared); }))
    threads::end_calling_thread("spawn the status poller thread");
  if (!update_checker::spawn_update_checker(shared))
    threads::end_calling_thread("spawn the update checker thread");
  return {};
}

}  // namespace

void run_app(lib::TargetHandle target, paths::Prefs prefs, bool background) {
  auto settled = single_instance::settle(target->env, background);
  // Another instance took over, so no state, relay or shell is built.
  if (settled.handed_over) return;

  auto first = daemon_status::target_fetch_state(*target);
  auto shared = std::make_shared<AppShared>(std::move(target), std::move(first), std::move(prefs));

  // The web views reach the network only through the relay, which checks who
  // answers each connection to the dashboard. It lives as long as the process.
  auto relay = dashboard_relay::start(web_route::router(shared), web_route::teller());
  if (!relay) shell::exit_failed_to_start(fmt::format("start the web relay: {}", relay.error()));
  // The static copy keeps the relay alive for the whole process, apart from any holder of shared.
  static std::shared_ptr<dashboard_relay::Relay> kept_relay = *relay;
  shared->relay = *relay;

  shell::Builder builder;
  builder.web_proxy = dashboard_relay::proxy_uri(**relay);
  builder.state = shared;
  builder.dispatcher = commands::dispatch_command;
  builder.on_menu = menu::on_menu_event;
  // The listener and background flag are captured by value, because setup runs later from inside
  // the shell.
  builder.setup = [shared, listener = settled.listening, background](const shell::AppHandle& app) {
    return setup_app(shared, listener, background, app);
  };
  auto context = app_context::app_context_or_exit(page_assets::builtin_pages());
  auto app = shell::build(std::move(builder), std::move(context));
  if (!app) shell::exit_failed_to_start(app.error());
  shell::run(*app);
}

}  // namespace fernwick_desktop::app
