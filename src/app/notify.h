// What the watcher notifies and how a notification reaches the desktop.
//
// Offers: the watcher's memory between passes (WatchState) and one pass of
// its notification bookkeeping as a pure function (watch_bookkeeping), with
// the locked step around it (record_pass) and the sending step after it
// (send_pass_notifications); the reader of failed jobs it relies on
// (failed_job_name); and one desktop notification over the session bus
// (send_desktop_notification), run on a thread of its own
// (notification_thread_main, spawn_notification_thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "daemon_status.h"
#include "shared.h"

namespace fernwick_desktop::app {
struct AppShared;
}

namespace fernwick_desktop::notify {

using Clock = std::chrono::steady_clock;

struct WatchState {
  std::string last_target;
  std::optional<std::string> last_host;
  std::set<std::string> backoff_slots;
  std::map<std::string, std::chrono::steady_clock::time_point> sent;
  std::int64_t last_seq = 0;
  bool primed = false;
};

struct PendingNotification {
  std::string key;
  std::string title;
  std::string body;
  friend bool operator==(const PendingNotification&, const PendingNotification&) = default;
};

// A notification key is forgotten this long after it was last kept.
inline constexpr std::chrono::seconds kNotificationMemory{600};

// The job's name when a "job_finished" message says the job failed
// ("job {name} completed with result: failed", result case-insensitive and
// trimmed); a view into `message`.
std::optional<std::string_view> failed_job_name(std::string_view message);

struct PassNotifications {
  WatchState watch;                                 // the memory for the next pass
  std::vector<PendingNotification> notifications;  // to send, in the order derived
};

// One pass's bookkeeping: from the memory, the fetched state, the text of the
// target's dashboard URL and the pass's clock reading, the new memory and the
// notifications not sent within the last 600 s (whose keys it records).
PassNotifications watch_bookkeeping(WatchState watch, const daemon_status::DaemonState& state, std::string_view url,
                                    Clock::time_point now);

// The bookkeeping under "watch lock", reading the dashboard URL and then
// `clock` inside it.
std::vector<PendingNotification> record_pass(app::AppShared& shared, const daemon_status::DaemonState& state,
                                             const std::function<Clock::time_point()>& clock = Clock::now);

// Reads the "notifications" preference under "prefs lock"; when it is on,
// starts one notification thread per notification, in order. When it is off
// the list is dropped.
void send_pass_notifications(const shared::SharedHandle& shared, std::vector<PendingNotification> notifications);

// Shows one desktop notification through org.freedesktop.Notifications on a
// private session-bus connection (5 s limit). A failure becomes the notice
// "Notification failed".
void send_desktop_notification(shared::Shared& shared, std::string_view title, std::string_view body);

// The body of one notification thread: sends, then drops its three values.
void notification_thread_main(shared::SharedHandle shared, std::string title, std::string body);

// Starts an unnamed detached thread that runs notification_thread_main. A
// thread that cannot be started ends the calling thread with
// "failed to spawn thread".
void spawn_notification_thread(shared::SharedHandle shared, std::string title, std::string body);

}  // namespace fernwick_desktop::notify
