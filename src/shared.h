// The windowed process's shared state, its notices, and the status view the
// tray and menus are built from.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "channel.h"
#include "daemon_status.h"
#include "lib.h"
#include "named_mutex.h"
#include "paths.h"
#include "screen.h"

namespace fernwick_desktop::shared {

struct Notice {
  std::string text;  // "{title}: {detail}"
  std::chrono::steady_clock::time_point posted_at;
};

// The core's part of the windowed process's state. The windowed program's
// record (app::AppShared) adds "menus lock" and "watch lock", whose contents
// hold shell handles; functions of the core take this base.
struct Shared {
  explicit Shared(lib::TargetHandle t, daemon_status::DaemonState first, paths::Prefs p)
      : target(std::move(t)), state("state lock", std::move(first)), prefs("prefs lock", std::move(p)) {}

  lib::TargetHandle target;
  NamedMutex<daemon_status::DaemonState> state;
  NamedMutex<std::optional<Notice>> notice{"notice lock"};
  NamedMutex<screen::FixState> autofix{"auto lock"};
  NamedMutex<paths::Prefs> prefs;
  NamedMutex<std::optional<channel::UpdateOffer>> update{"update lock"};
  std::atomic<bool> has_tray{false};
  std::atomic<bool> installing{false};
};

using SharedHandle = std::shared_ptr<Shared>;

// "fernwick desktop: {title}: {detail}" on standard error, and the notice.
void post_notice(Shared& shared, std::string_view title, std::string_view detail);

// Under "prefs lock": applies `change` to the settings in memory, then writes
// settings.json; the change stays made when the path or the write fails.
std::expected<void, std::string> change_prefs(Shared& shared, const std::function<void(paths::Prefs&)>& change);

enum class Health { Healthy, Paused, NeedsAttention, NotConnected, NotSetUp };
enum class ToggleState { Pause, Resume, Disabled };
std::string_view health_word(Health health);

struct StatusView {
  std::string headline;
  std::optional<std::string> update_version;
  std::uint32_t running = 0;
  ToggleState toggle = ToggleState::Disabled;
  Health health = Health::NotConnected;
  friend bool operator==(const StatusView&, const StatusView&) = default;
};

// The pure core: a view from copies of the three fields and the clock.
StatusView make_status_view(const daemon_status::DaemonState& state, const std::optional<channel::UpdateOffer>& offer,
                            const std::optional<Notice>& notice, std::chrono::steady_clock::time_point now);
// Takes "state lock", "update lock" and "notice lock" one at a time, in that order.
StatusView status_view(Shared& shared);

std::string jobs_running_line(const daemon_status::Status& status);

}  // namespace fernwick_desktop::shared
