// What the watcher notifies: its memory between passes and the desktop
// notifications one pass derives from the fetched state.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace fernwick_desktop::notify {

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

}  // namespace fernwick_desktop::notify
