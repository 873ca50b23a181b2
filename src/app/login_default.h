// The start-at-login default: the login autostart entry is turned on once,
// the first time the watcher sees this machine's daemon running and set up.
//
// Offers: wants_login_default (whether a pass should apply it, pure) and
// apply_login_default (the watcher's step: entry, settings, notice).
#pragma once

#include "daemon_status.h"
#include "paths.h"
#include "shared.h"

namespace fernwick_desktop::login_default {

// Not yet applied, and the daemon runs in a mode other than setup.
bool wants_login_default(const paths::Prefs& prefs, const daemon_status::DaemonState& state);

// When wanted: writes the autostart entry for the running executable, then
// sets loginDefaultApplied and saves the settings whatever the entry step
// gave, so it is tried once. The first failure is posted as the notice
// "Couldn't turn on start at login"; success reports nothing.
void apply_login_default(shared::Shared& shared, const daemon_status::DaemonState& state);

}  // namespace fernwick_desktop::login_default
