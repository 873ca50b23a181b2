/*
 * Builds the tray icon and keeps it and the menus in step with status views. build_tray makes the
 * menu and its rows once, then makes icons until one registers with the tray host. refresh_menus
 * updates the tray rows, the tray's running count when changed, and the window menu, all under the
 * menus lock.
 */
#include "app/tray.h"

#include <fmt/format.h>

#include "app/app_shared.h"

namespace fernwick_desktop::tray {

namespace {

// Every failure except a missed registration maps to Unavailable.
std::unexpected<TrayError> unavailable(std::string text) {
  return std::unexpected(TrayError{TrayProblem::Unavailable, std::move(text)});
}

}  // namespace

std::expected<menu::TrayMenu, TrayError> build_tray(const shell::AppHandle& app, const shared::StatusView& view) {
  auto tray_menu = shell::create_menu(app);
  if (!tray_menu) return unavailable(tray_menu.error());
  auto rows = menu::create_menu_items(app, menu::build_menu_entries(view), *tray_menu);
  if (!rows) return unavailable(rows.error());
  const shell::TrayOptions options{"main", shell::default_window_icon(app), "Fernwick", *tray_menu};
  // Only a false from wait_tray_registered tries again; any error ends at once. Worst case is 3
  // tries of 2000 ms, about 6 s before NotRegistered.
  for (int attempt = 1; attempt <= kTrayAttempts; ++attempt) {
    // On any failure the icon handle is dropped, which removes the icon again.
    auto icon = shell::create_tray(app, options);
    if (!icon) return unavailable(icon.error());
    if (auto shown = show_running_count(*icon, view.running); !shown) return unavailable(shown.error());
    auto registered = shell::wait_tray_registered(*icon, kTrayRegisterLimit);
    if (!registered) return unavailable(registered.error());
    if (*registered) return menu::TrayMenu{std::move(*icon), std::move(*rows), view.running};
  }
  return std::unexpected(TrayError{TrayProblem::NotRegistered,
                                   fmt::format("the tray icon did not register with the tray host ({} tries)",
                                               kTrayAttempts)});
}

shell::Outcome show_running_count(const shell::TrayIcon& icon, std::uint32_t count) {
  // The tooltip is left untouched when setting the title fails.
  if (auto ok = shell::set_tray_title(icon, menu::jobs_running_label(count)); !ok) return ok;
  return shell::set_tray_tooltip(icon, menu::jobs_running_title(count));
}

shell::Outcome refresh_menus(const shell::AppHandle& app, app::AppShared& shared, const shared::StatusView& view) {
  return shell::run_on_main_and_wait(app, [&shared, &view](const shell::AppHandle&) -> shell::Outcome {
    auto menus = shared.menus.lock();
    if (menus->tray) {
      if (auto ok = menu::refresh_menu_items(menus->tray->rows, view); !ok) return ok;
      // shown_count is updated only after both calls succeed, so a failure is retried on the next
      // refresh.
      if (menus->tray->shown_count != view.running) {
        if (auto ok = show_running_count(menus->tray->icon, view.running); !ok) return ok;
        menus->tray->shown_count = view.running;
      }
    }
    if (menus->window) {
      if (auto ok = menu::refresh_menu_items(*menus->window, view); !ok) return ok;
    }
    return {};
  });
}

}  // namespace fernwick_desktop::tray
