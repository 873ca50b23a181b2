// How a notification reaches the desktop: a few sender threads take the
// notifications from a bounded queue and send them one at a time, each on a
// private session-bus connection of its own. A daemon (or whatever answers at
// its address) decides how many notifications a pass derives and how long
// their texts are, so both are bounded here.
#include <deque>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "app/notify.h"
#include "shell/shell.h"
#include "text.h"
#include "threads.h"

namespace fernwick_desktop::notify {
namespace {

constexpr int kNotifyTimeoutMs = 5000;

struct Waiting {
  shared::SharedHandle shared;
  std::string title, body;
};

struct Outbox {
  std::mutex mutex;
  std::deque<Waiting> waiting;
  std::size_t senders = 0;  // running sender threads; never 0 while something waits
  std::size_t sending = 0;  // notifications a sender has taken and not finished
};

// Never destroyed: detached senders may still use it while the process exits.
Outbox& outbox() {
  static Outbox* box = new Outbox;
  return *box;
}

std::string cut(std::string_view text, std::size_t max_chars) {
  std::string valid = text::is_utf8(text) ? std::string(text) : text::lossy(text);
  if (text::char_count(valid) <= max_chars) return valid;
  return std::string(text::cut_chars(valid, max_chars - 1)) + "\u2026";
}

void sender_main() {
  Outbox& box = outbox();
  for (;;) {
    std::optional<Waiting> next;
    {
      std::lock_guard lock(box.mutex);
      if (box.waiting.empty()) {
        --box.senders;
        return;
      }
      next.emplace(std::move(box.waiting.front()));
      box.waiting.pop_front();
      ++box.sending;
    }
    send_desktop_notification(*next->shared, next->title, next->body);
    next.reset();
    std::lock_guard lock(box.mutex);
    --box.sending;
  }
}

}  // namespace

std::string notification_title(std::string_view title) { return cut(title, kMaxTitleChars); }
std::string notification_body(std::string_view body) { return cut(body, kMaxBodyChars); }

std::string escape_body_markup(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (char c : body) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

void send_desktop_notification(shared::Shared& shared, std::string_view title, std::string_view body) {
  shell::DesktopNotification notification;
  notification.app_name = "Fernwick";
  notification.replaces_id = 0;
  notification.app_icon = "fernwick-desktop";
  notification.summary = notification_title(title);
  notification.body = notification_body(body);
  notification.body_markup = escape_body_markup(notification.body);
  notification.expire_timeout = -1;
  auto shown = shell::session_notify(notification, kNotifyTimeoutMs);
  if (shown) return;
  const shell::BusError& error = shown.error();
  std::string detail = error.step == shell::BusStep::Connect
                           ? fmt::format("connect to the D-Bus session bus: {}", error.text)
                           : fmt::format("show a notification: {}", error.text);
  shared::post_notice(shared, "Notification failed", detail);
}

bool queue_notification(shared::SharedHandle shared, std::string title, std::string body) {
  // Cut before queueing: the queue holds only what goes out.
  Waiting item{shared, notification_title(title), notification_body(body)};
  Outbox& box = outbox();
  bool start = false;
  {
    std::lock_guard lock(box.mutex);
    if (box.waiting.size() + box.sending >= kMaxSenders + kMaxWaiting) return false;
    box.waiting.push_back(std::move(item));
    if (box.senders < kMaxSenders) {
      ++box.senders;
      start = true;
    }
  }
  if (!start) return true;
  auto started = threads::try_spawn_detached(sender_main);
  if (started) return true;
  // A running sender takes what waits; with none, nothing would.
  std::deque<Waiting> dropped;
  {
    std::lock_guard lock(box.mutex);
    --box.senders;
    if (box.senders == 0) dropped.swap(box.waiting);
  }
  if (!dropped.empty())
    shared::post_notice(*shared, "Notification failed", fmt::format("start a thread: {}", started.error()));
  return true;
}

SenderLoad sender_load() {
  Outbox& box = outbox();
  std::lock_guard lock(box.mutex);
  return {box.senders, box.sending, box.waiting.size()};
}

void send_pass_notifications(const shared::SharedHandle& shared, std::vector<PendingNotification> notifications) {
  bool on = shared->prefs.lock()->notifications;
  if (!on) return;
  std::size_t dropped = 0;
  for (PendingNotification& n : notifications)
    if (!queue_notification(shared, std::move(n.title), std::move(n.body))) ++dropped;
  if (dropped > 0)
    shared::post_notice(*shared, "Notification failed", fmt::format("too many waiting; {} not shown", dropped));
}

}  // namespace fernwick_desktop::notify
