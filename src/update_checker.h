// The windowed program's update checker: the refresh of the update slot in
// the shared state and the schedule of the "fernwick-updates" thread.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "json.h"
#include "shared.h"
#include "upgrade.h"

namespace fernwick_desktop::update_checker {

// One check for the windowed program: only while the daemon runs, and the
// update slot is replaced only by a check that succeeded.
void refresh_update_offer(shared::Shared& shared, const upgrade::CheckSettings& settings = {});

// The tray menu's one-shot check.
void check_updates_now(shared::SharedHandle shared);

// 10 s, a check, 21,600 s, a check, ... `sleep` answers false to stop (only
// tests do); the real thread never stops.
void run_update_schedule(json::FunctionRef<bool(std::chrono::seconds)> sleep, json::FunctionRef<void()> check);

// The body of the "fernwick-updates" thread.
[[noreturn]] void run_update_checker(shared::SharedHandle shared);

// Starts the detached "fernwick-updates" thread; the error is the system's text.
std::expected<void, std::string> spawn_update_checker(shared::SharedHandle shared);

}  // namespace fernwick_desktop::update_checker
