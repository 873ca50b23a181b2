/*
 * Turns on start at login once, in the watcher's pass. It checks the saved prefs against the
 * daemon state, writes the autostart entry, marks the default applied and posts at most one
 * notice.
 */
#include "app/login_default.h"

#include <optional>
#include <string>

#include "app_module.h"
#include "autostart.h"
#include "lib.h"

namespace fernwick_desktop::login_default {

using namespace daemon_status;

bool wants_login_default(const paths::Prefs& prefs, const DaemonState& state) {
  const Running* running = state.as<Running>();
  return !prefs.login_default_applied && running && running->status.mode != Mode::Setup;
}

void apply_login_default(shared::Shared& shared, const DaemonState& state) {
  // The prefs lock is held only for this check and is released before anything is written.
  if (!wants_login_default(*shared.prefs.lock(), state)) return;

  std::optional<std::string> entry_error;
  if (auto exe = app_module::executable_path(); !exe) {
    entry_error = "find this app's path: " + exe.error();
  } else if (auto entry = paths::autostart_entry_path(shared.target->env); !entry) {
    entry_error = entry.error();
  } else if (auto written = autostart::set_autostart_entry(*entry, *exe, true); !written) {
    entry_error = written.error();
  }

  // Recorded whatever the entry step gave: the default is tried once.
  auto saved = shared::change_prefs(shared, [](paths::Prefs& prefs) { prefs.login_default_applied = true; });

  // An entry error wins over a save error, so a pass posts at most one notice.
  if (entry_error) {
    shared::post_notice(shared, "Couldn't turn on start at login", *entry_error);
  } else if (!saved) {
    shared::post_notice(shared, "Couldn't turn on start at login", saved.error());
  }
}

}  // namespace fernwick_desktop::login_default
