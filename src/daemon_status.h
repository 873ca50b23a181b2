// The records of the daemon's GET /api/status answer, read in one pass, and
// the daemon state built on them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "daemon_client.h"
#include "json.h"
#include "paths.h"

namespace fernwick_desktop::lib {
struct Target;
}

namespace fernwick_desktop::daemon_status {

enum class Mode { Active, Draining, Drained, Setup };
enum class Channel { Stable, Beta };

struct Summary {
  std::uint32_t slots = 0, idle = 0, busy = 0, starting = 0, unhealthy = 0, queued_jobs = 0;
  friend bool operator==(const Summary&, const Summary&) = default;
};

struct Slot {
  std::string name, state, last_error;
  friend bool operator==(const Slot&, const Slot&) = default;
};

struct Event {
  std::int64_t seq = 0;
  std::string slot, kind, message;
  friend bool operator==(const Event&, const Event&) = default;
};

struct Updates {
  Channel channel = Channel::Stable;
  friend bool operator==(const Updates&, const Updates&) = default;
};

struct Status {
  std::string host, version;
  Mode mode = Mode::Active;
  Summary summary;
  std::string name_prefix;
  std::vector<Slot> slots;
  std::vector<Event> events;
  Updates updates;
  friend bool operator==(const Status&, const Status&) = default;
};

std::string_view mode_name(Mode mode);

// A runner's name as people read it: without "{namePrefix}-" when the name
// starts with it and something follows.
std::string_view runner_short_name(std::string_view name_prefix, std::string_view name);

// The one-line summary of a running daemon: the screen's title, the tray
// headline and what --pause and --resume print.
std::string status_summary_line(const Status& status);

json::Result<Status> parse_status(std::string_view body);
std::expected<Status, daemon_client::DaemonError> fetch_status(daemon_client::DaemonClient& client);

// ---------------------------------------------------------------- daemon state

struct Running { Status status; };
struct NotInstalled {};
struct NotSetUp { std::string config_path; bool unit_exists = false; };
struct Stopped { std::string config_path; bool unit_exists = false; };
struct Broken { std::string text; };
struct Unreachable { std::string name, url, error; };

struct DaemonState {
  std::variant<Running, NotInstalled, NotSetUp, Stopped, Broken, Unreachable> v;
  template <class T>
  const T* as() const { return std::get_if<T>(&v); }
  template <class T>
  bool is() const { return std::holds_alternative<T>(v); }
};

// The state of the target's daemon; never fails. No lock is held across its
// requests: "target lock" is taken only to copy the client out and, once the
// answer came, to check that it still belongs to the current link.
DaemonState target_fetch_state(lib::Target& target);
DaemonState probe_local_install(const paths::Env& env, const paths::DaemonPaths& daemon);
std::optional<std::string> find_daemon_program(const paths::Env& env);
std::string state_title(const DaemonState& state);

}  // namespace fernwick_desktop::daemon_status
