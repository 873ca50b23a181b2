// Repair actions for this machine's daemon and their memory (FixState under
// "auto lock"): starting the user service, having the daemon's program
// install it, and the installer.
//
// Offers: start_fix_worker (marks the repair running and runs it on a thread
// of its own), run_fix (the worker's body: performs and records), perform_fix
// (the repair alone), fix_command (the page command's body for every Fix,
// including "Try Again" and "Send Feedback…"), and the two watcher steps on
// the repair memory: clear_finished_fix and automatic_fix.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "daemon_status.h"
#include "paths.h"
#include "screen.h"
#include "shared.h"
#include "shell/shell.h"

namespace fernwick_desktop::fix {

// Sets `running` to `fix` under "auto lock", then starts an unnamed detached
// thread that runs run_fix. Never refuses: a second call runs a second
// worker. When no thread can be started, the repair is recorded as failed
// with "failed to spawn thread", so the page offers "Try Again".
void start_fix_worker(shared::SharedHandle shared, screen::Fix fix);

// Performs the repair with the target's Env, then under "auto lock" unsets
// `running` and records the outcome: success sets `started_at` (not for
// installFernwick) and unsets `last_error`; failure writes
// "fernwick desktop: {Fix}: {error}" to standard error and sets `last_error`.
void run_fix(shared::SharedHandle shared, screen::Fix fix);

// The repair alone: the program's output, or the error text.
std::expected<std::string, std::string> perform_fix(const paths::Env& env, screen::Fix fix);

// The page command "fix": start, installService and installFernwick start a
// worker and answer at once; retry forgets every recorded repair; feedback
// opens the Send Feedback window on the main thread and waits for it.
std::expected<void, std::string> fix_command(const shell::AppHandle& app, const shared::SharedHandle& shared,
                                             screen::Fix fix);

// The watcher's repair-memory step: once the daemon runs and no repair runs,
// a recorded failure and start are forgotten. Answers whether nothing is
// recorded at all now (`running`, `last_error` and `started_at` all unset).
bool clear_finished_fix(shared::Shared& shared, const daemon_status::DaemonState& state);

// The repair the watcher starts by itself: for a daemon that is set up but
// stopped, or not set up, when nothing is recorded; start when its unit file
// exists, else installService.
std::optional<screen::Fix> automatic_fix(const daemon_status::DaemonState& state, bool nothing_recorded);

}  // namespace fernwick_desktop::fix
