// What the watcher notifies and how a notification reaches the desktop.
//
// Offers: the watcher's memory between passes (WatchState) and one pass of
// its notification bookkeeping as a pure function (watch_bookkeeping), with
// the locked step around it (record_pass) and the sending step after it
// (send_pass_notifications); the reader of failed jobs it relies on
// (failed_job_name); and one desktop notification over the session bus
// (send_desktop_notification), sent by one of a few sender threads that
// take it from a bounded queue (queue_notification).
#pragma once

#include <chrono>
#include <cstddef>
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

// A pass with more runners newly in back-off than kBackoffShown + 1 notifies
// the first kBackoffShown of them and one notification for the rest: a
// daemon (or whatever answers at its address) can list any number.
inline constexpr std::size_t kBackoffShown = 3;

// What reaches the desktop is cut to these many characters (the cut marked
// with an ellipsis): the texts come from the daemon.
inline constexpr std::size_t kMaxTitleChars = 120;
inline constexpr std::size_t kMaxBodyChars = 600;

// At most this many notifications are sent at once, each by a thread of its
// own, and kMaxWaiting more wait for one of them; more are dropped.
inline constexpr std::size_t kMaxSenders = 4;
inline constexpr std::size_t kMaxWaiting = 16;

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
// notifications not sent within the last 600 s (whose keys it records), with
// the runners in back-off beyond the first few folded into one.
PassNotifications watch_bookkeeping(WatchState watch, const daemon_status::DaemonState& state, std::string_view url,
                                    Clock::time_point now);

// The bookkeeping under "watch lock", reading the dashboard URL and then
// `clock` inside it.
std::vector<PendingNotification> record_pass(app::AppShared& shared, const daemon_status::DaemonState& state,
                                             const std::function<Clock::time_point()>& clock = Clock::now);

// Reads the "notifications" preference under "prefs lock"; when it is on,
// queues the notifications in order (queue_notification); those the queue
// has no room for become one notice "Notification failed". When it is off
// the list is dropped.
void send_pass_notifications(const shared::SharedHandle& shared, std::vector<PendingNotification> notifications);

// The texts as they go out: cut to kMaxTitleChars / kMaxBodyChars.
std::string notification_title(std::string_view title);
std::string notification_body(std::string_view body);

// The body for a server that takes body markup: `&`, `<` and `>` escaped, so
// the daemon's texts show as they are.
std::string escape_body_markup(std::string_view body);

// Shows one desktop notification through org.freedesktop.Notifications on a
// private session-bus connection (5 s limit), its texts cut and, for a server
// that takes body markup, the body escaped. A failure becomes the notice
// "Notification failed".
void send_desktop_notification(shared::Shared& shared, std::string_view title, std::string_view body);

// Queues one notification for the sender threads, starting one when fewer
// than kMaxSenders run; each sender sends until the queue is empty, then
// ends. False when kMaxSenders + kMaxWaiting are already being sent or
// waiting (it is dropped). When no sender runs and none can be started, the
// waiting notifications are dropped with the notice "Notification failed".
bool queue_notification(shared::SharedHandle shared, std::string title, std::string body);

// How many sender threads run, how many notifications they are sending and
// how many wait for them.
struct SenderLoad {
  std::size_t senders = 0, sending = 0, waiting = 0;
};
SenderLoad sender_load();

}  // namespace fernwick_desktop::notify
