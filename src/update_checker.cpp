/*
 * Keeps the update slot of the shared state current. refresh_update_offer reads the daemon's
 * version and channel under the state lock, runs the upgrade check and stores its result, and
 * run_update_schedule calls a check on a fixed timetable. spawn_update_checker runs that schedule
 * on a named detached thread that holds its own copy of the shared handle.
 */
#include "update_checker.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "daemon_status.h"
#include "paths.h"
#include "stderr_line.h"
#include "threads.h"

namespace fernwick_desktop::update_checker {
namespace {

constexpr std::string_view kThreadName = "fernwick-updates";

}  // namespace

void refresh_update_offer(shared::Shared& shared, const upgrade::CheckSettings& settings) {
  std::string feed = settings.release_feed ? *settings.release_feed : upgrade::update_feed_url(settings.vendor);
  std::optional<std::string> version;
  bool beta = false;
  {
    // The lock is held only inside this block, so the network check below runs without it.
    auto state = shared.state.lock();
    if (auto running = state->as<daemon_status::Running>()) {
      version = running->status.version;
      beta = running->status.updates.channel == daemon_status::Channel::Beta;
    }
  }
  if (!version) return;  // nothing to compare with; keep the last offer
  auto result = upgrade::check_for_updates(feed, *version, beta, settings);
  if (!result) {
    print_diagnostic(result.error());
    return;
  }
  *shared.update.lock() = std::move(*result);
}

void check_updates_now(shared::SharedHandle shared) { refresh_update_offer(*shared); }

void run_update_schedule(json::FunctionRef<bool(std::chrono::seconds)> sleep, json::FunctionRef<void()> check) {
  using namespace std::chrono_literals;
  while (true) {
    if (!sleep(10s)) return;
    check();
    // 21,600 s is six hours between checks.
    if (!sleep(21600s)) return;
  }
}

namespace {

// Sleeps the whole time even when signals interrupt it.
bool sleep_fully(std::chrono::seconds duration) {
  timespec left{static_cast<time_t>(duration.count()), 0};
  // nanosleep writes the unslept time into left, so each retry after EINTR sleeps only the
  // remainder; any other error ends the wait early.
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  return true;
}

}  // namespace

void run_update_checker(shared::SharedHandle shared) {
  auto sleep = [](std::chrono::seconds d) { return sleep_fully(d); };
  run_update_schedule(sleep, [&] { refresh_update_offer(*shared); });
  std::abort();  // sleep_fully never ends the schedule
}

std::expected<void, std::string> spawn_update_checker(shared::SharedHandle shared) {
  // The handle is moved into the lambda, so the new thread holds its own copy.
  return threads::spawn_named(kThreadName, [shared = std::move(shared)] { run_update_checker(shared); });
}

}  // namespace fernwick_desktop::update_checker
