/*
 * Turns each pass of the daemon watcher into desktop notifications. watch_bookkeeping compares the
 * fetched state with the memory from the previous pass. It derives, in order, notifications for
 * runners newly in back-off, one for jobs that failed since the last seen event sequence, or one
 * for a daemon that stopped. It then drops those whose keys were recorded within
 * kNotificationMemory, records the rest and folds surplus back-off ones. record_pass runs it on
 * the memory held under the shared watch lock and stores the result back.
 */
#include "app/notify.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/app_shared.h"
#include "lib.h"
#include "text.h"

namespace fernwick_desktop::notify {

using namespace daemon_status;

namespace {

// Searched from the end, so a name that itself contains this text stays whole: "job a completed
// with result: x completed with result: failed" gives "a completed with result: x".
constexpr std::string_view kResultSeparator = " completed with result: ";

PendingNotification stopped_notification(std::string_view url) {
  return {fmt::format("stopped:{}", url), "Fernwick's background service stopped", "It restarts automatically."};
}

PendingNotification backoff_notification(std::string_view url, const Status& status, const Slot& slot) {
  std::string body = slot.last_error.empty() ? std::string("Its runner failed to start; Fernwick will retry.")
                                             : slot.last_error;
  // Keyed by URL and runner name, so the same runner re-entering back-off within
  // kNotificationMemory stays silent.
  return {fmt::format("backoff:{}:{}", url, slot.name),
          fmt::format("{} needs attention", daemon_status::runner_short_name(status.name_prefix, slot.name)), std::move(body)};
}

std::optional<PendingNotification> failed_jobs_notification(std::string_view url, const Status& status,
                                                            std::int64_t last_seq, std::int64_t max_seq) {
  std::vector<std::string_view> names;
  for (const Event& event : status.events) {
    if (event.seq <= last_seq || event.kind != "job_finished") continue;
    if (auto name = failed_job_name(event.message)) names.push_back(*name);
  }
  if (names.empty()) return std::nullopt;
  std::string key = fmt::format("failed:{}:{}", url, max_seq);
  // One failure names the job; three give "3 jobs failed on <host>" with the names joined by
  // commas.
  if (names.size() == 1)
    return PendingNotification{std::move(key), fmt::format("A job failed on {}", status.host),
                               fmt::format("{} failed. Open Fernwick to see its log.", names[0])};
  return PendingNotification{std::move(key), fmt::format("{} jobs failed on {}", names.size(), status.host),
                             fmt::format("{}. Open Fernwick to see their logs.", fmt::join(names, ", "))};
}

bool is_backoff(const PendingNotification& n) { return n.key.starts_with("backoff:"); }

// Runners in back-off beyond the first few become one notification (their
// own keys stay recorded). A pass lists them together, ahead of failed jobs.
void fold_backoff(std::vector<PendingNotification>& list, std::string_view url) {
  auto first = std::ranges::find_if(list, is_backoff);
  auto end = std::find_if_not(first, list.end(), is_backoff);
  auto count = static_cast<std::size_t>(end - first);
  // With kBackoffShown 3, four runners are all shown; with six, the first three stay, the fourth
  // becomes "3 more runners need attention" and the last two are erased.
  if (count <= kBackoffShown + 1) return;
  auto folded = first + kBackoffShown;
  *folded = {fmt::format("backoff-more:{}", url), fmt::format("{} more runners need attention", count - kBackoffShown),
             "Open Fernwick to see them."};
  list.erase(folded + 1, end);
}

}  // namespace

std::optional<std::string_view> failed_job_name(std::string_view message) {
  if (!message.starts_with("job ")) return std::nullopt;
  std::string_view rest = message.substr(4);
  auto at = rest.rfind(kResultSeparator);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view result = text::trim(rest.substr(at + kResultSeparator.size()));
  constexpr std::string_view failed = "failed";
  // Equal length plus a case-insensitive prefix match amounts to case-insensitive equality:
  // "FAILED" passes, "failed twice" does not.
  if (result.size() != failed.size() || !text::starts_with_ignore_ascii_case(result, failed)) return std::nullopt;
  return rest.substr(0, at);
}

PassNotifications watch_bookkeeping(WatchState watch, const DaemonState& state, std::string_view url,
                                    Clock::time_point now) {
  // A new dashboard address is another daemon as far as the memory goes: the
  // next pass is a baseline. Sent keys stay; they name the old address anyway.
  if (url != watch.last_target) {
    watch.last_target = std::string(url);
    watch.last_host.reset();
    watch.backoff_slots.clear();
    watch.last_seq = 0;
    watch.primed = false;
  }

  std::vector<PendingNotification> list;
  if (const Running* running = state.as<Running>()) {
    const Status& status = running->status;
    // Only a pass that follows a running one compares; otherwise this pass is
    // the baseline for the next.
    bool notify = watch.primed && watch.last_host.has_value();
    // On a baseline pass nothing is derived; the slots and events it sees only become memory.
    if (notify) {
      for (const Slot& slot : status.slots)
        if (slot.state == "backoff" && !watch.backoff_slots.contains(slot.name))
          list.push_back(backoff_notification(url, status, slot));
    }
    std::int64_t max_seq = 0;
    if (!status.events.empty())
      max_seq = std::ranges::max_element(status.events, {}, &Event::seq)->seq;
    // When the log restarts lower, e.g. last_seq 50 and max_seq 12, no failure is reported this
    // pass and last_seq drops to 12, so the next pass reports events above 12.
    if (notify && max_seq >= watch.last_seq) {
      if (auto failed = failed_jobs_notification(url, status, watch.last_seq, max_seq)) list.push_back(std::move(*failed));
    }
    // A lower max_seq than before means the daemon restarted with a new log.
    watch.last_seq = max_seq;
    // Replaced, not merged: a runner that leaves back-off and later re-enters it counts as new
    // again, subject to the sent keys.
    watch.backoff_slots.clear();
    for (const Slot& slot : status.slots)
      if (slot.state == "backoff") watch.backoff_slots.insert(slot.name);
    watch.last_host = status.host;
    watch.primed = true;
  } else {
    // Only a pass after a running one reports the stop; last_host then resets, so the next running
    // pass is a baseline again.
    if (watch.last_host && watch.primed) list.push_back(stopped_notification(url));
    watch.last_host.reset();
    watch.backoff_slots.clear();
    watch.primed = true;
  }

  std::erase_if(watch.sent, [&](const auto& entry) { return entry.second <= now && now - entry.second >= kNotificationMemory; });
  std::erase_if(list, [&](const PendingNotification& n) { return watch.sent.contains(n.key); });
  for (const PendingNotification& n : list) watch.sent[n.key] = now;
  // The backoff-more key itself is not recorded, so a later pass with a large enough new batch
  // shows it again at once.
  fold_backoff(list, url);
  return {std::move(watch), std::move(list)};
}

std::vector<PendingNotification> record_pass(app::AppShared& shared, const DaemonState& state,
                                             const std::function<Clock::time_point()>& clock) {
  auto watch = shared.watch.lock();
  std::string url = lib::target_dashboard_url(*shared.target).serialize();
  auto pass = watch_bookkeeping(std::move(*watch), state, url, clock());
  *watch = std::move(pass.watch);
  return std::move(pass.notifications);
}

}  // namespace fernwick_desktop::notify
