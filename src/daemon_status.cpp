/*
 * Reads GET /api/status bodies into Status records and turns the daemon's answers, or checks of
 * the local install, into one DaemonState. Each record reader hands a json::Shape to
 * Reader::read_struct, whose callback receives a key's index and fills the matching field.
 * target_fetch_state refreshes or copies the target's client link, checks who owns the port, then
 * runs fetch_status, which goes through get_status_body and parse_status. Any failure becomes a
 * state value rather than an error; state_title and status_summary_line word the result.
 */
#include "daemon_status.h"

#include <sys/stat.h>

#include <array>

#include <fmt/format.h>

#include "lib.h"
#include "localproof.h"

namespace fernwick_desktop::daemon_status {
namespace {

using json::Reader;
using json::Result;

// Each array's order is the index the read_struct callbacks switch on. Reordering keys without the
// switch cases puts values into the wrong fields; "updates", index 7, reaches the default case.
constexpr std::array<std::string_view, 8> kStatusKeys{"host", "version", "mode", "summary",
                                                       "namePrefix", "slots", "events", "updates"};
constexpr std::array<std::string_view, 6> kSummaryKeys{"slots", "idle", "busy", "starting", "unhealthy", "queuedJobs"};
constexpr std::array<std::string_view, 3> kSlotKeys{"name", "state", "lastError"};
constexpr std::array<std::string_view, 4> kEventKeys{"seq", "slot", "kind", "message"};
constexpr std::array<std::string_view, 1> kUpdatesKeys{"channel"};
// These follow the enumerators' order: read_variant's index is cast straight to Mode or Channel,
// and mode_name indexes back by the Mode value.
constexpr std::array<std::string_view, 4> kModeNames{"active", "draining", "drained", "setup"};
constexpr std::array<std::string_view, 2> kChannelNames{"stable", "beta"};

Result<void> into(Reader& r, std::string& out) {
  auto s = r.read_string();
  if (!s) return std::unexpected(s.error());
  out = std::move(*s);
  return {};
}

Result<void> into(Reader& r, std::uint32_t& out) {
  auto n = r.read_u32();
  if (!n) return std::unexpected(n.error());
  out = *n;
  return {};
}

Result<void> read_summary(Reader& r, Summary& s) {
  // Bit i of the mask stands for kSummaryKeys[i]; 0b011111 marks the first five keys and leaves
  // queuedJobs unmarked.
  static const json::Shape shape{"Summary", kSummaryKeys, 0b011111};
  // Pointers in kSummaryKeys order, so index i from read_struct picks its field directly.
  std::uint32_t* fields[] = {&s.slots, &s.idle, &s.busy, &s.starting, &s.unhealthy, &s.queued_jobs};
  return r.read_struct(shape, [&](Reader& rr, std::size_t i) { return into(rr, *fields[i]); });
}

Result<void> read_slot(Reader& r, Slot& s) {
  static const json::Shape shape{"Slot", kSlotKeys, 0b011};
  std::string* fields[] = {&s.name, &s.state, &s.last_error};
  return r.read_struct(shape, [&](Reader& rr, std::size_t i) { return into(rr, *fields[i]); });
}

Result<void> read_event(Reader& r, Event& e) {
  // 0b1101 marks seq, kind and message but not slot; seq alone is read as a signed 64-bit number.
  static const json::Shape shape{"Event", kEventKeys, 0b1101};
  return r.read_struct(shape, [&](Reader& rr, std::size_t i) -> Result<void> {
    switch (i) {
      case 0: {
        auto n = rr.read_i64();
        if (!n) return std::unexpected(n.error());
        e.seq = *n;
        return {};
      }
      case 1: return into(rr, e.slot);
      case 2: return into(rr, e.kind);
      default: return into(rr, e.message);
    }
  });
}

Result<void> read_updates(Reader& r, Updates& u) {
  static const json::Shape shape{"Updates", kUpdatesKeys, 0};
  // Updates has one key, so the index is ignored and every call sets the channel.
  return r.read_struct(shape, [&](Reader& rr, std::size_t) -> Result<void> {
    auto c = rr.read_variant(kChannelNames);
    if (!c) return std::unexpected(c.error());
    u.channel = static_cast<Channel>(*c);
    return {};
  });
}

// An element is appended only after its reader succeeds; a failing element's error goes back to
// read_seq without being added.
template <class T>
Result<void> read_list(Reader& r, std::vector<T>& out, Result<void> (*element)(Reader&, T&)) {
  return r.read_seq([&](Reader& rr) -> Result<void> {
    T item;
    if (auto e = element(rr, item); !e) return e;
    out.push_back(std::move(item));
    return {};
  });
}

Result<void> read_status(Reader& r, Status& s) {
  // 0b00001111 marks host, version, mode and summary; the list and updates keys stay unmarked.
  static const json::Shape shape{"Status", kStatusKeys, 0b00001111};
  return r.read_struct(shape, [&](Reader& rr, std::size_t i) -> Result<void> {
    switch (i) {
      case 0: return into(rr, s.host);
      case 1: return into(rr, s.version);
      case 2: {
        auto m = rr.read_variant(kModeNames);
        if (!m) return std::unexpected(m.error());
        s.mode = static_cast<Mode>(*m);
        return {};
      }
      case 3: return read_summary(rr, s.summary);
      case 4: return into(rr, s.name_prefix);
      case 5: return read_list(rr, s.slots, read_slot);
      case 6: return read_list(rr, s.events, read_event);
      default: return read_updates(rr, s.updates);
    }
  });
}

}  // namespace

// Indexes kModeNames by the enum value, so it covers exactly the four Mode enumerators.
std::string_view mode_name(Mode mode) { return kModeNames[static_cast<std::size_t>(mode)]; }

json::Result<Status> parse_status(std::string_view body) {
  return json::parse_record(body, [](Reader& r) -> Result<Status> {
    Status s;
    if (auto e = read_status(r, s); !e) return std::unexpected(e.error());
    return s;
  });
}

// Transport and refusal errors pass through unchanged. A body that is not a status record becomes
// Unexpected, with the JSON reader's error appended.
std::expected<Status, daemon_client::DaemonError> fetch_status(daemon_client::DaemonClient& client) {
  auto body = daemon_client::get_status_body(client);
  if (!body) return std::unexpected(body.error());
  auto status = parse_status(*body);
  if (!status)
    return std::unexpected(
        daemon_client::DaemonError::unexpected("unexpected /api/status response: " + status.error().to_string()));
  return std::move(*status);
}

// ---------------------------------------------------------------- daemon state

std::optional<std::string> find_daemon_program(const paths::Env& env) {
  // PATH entries come first in their order, then the two fixed directories, then ~/.local/bin. For
  // example, PATH "/opt/x::bin" keeps only /opt/x.
  std::vector<std::string> dirs;
  if (env.path) {
    std::string_view rest = *env.path;
    while (true) {
      auto colon = rest.find(':');
      auto entry = rest.substr(0, colon);
      // Empty and relative entries name the working directory, which may be
      // anyone's: a repair must never run a `fernwick` found there.
      if (entry.starts_with('/')) dirs.emplace_back(entry);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  dirs.emplace_back("/usr/local/bin");
  dirs.emplace_back("/usr/bin");
  if (env.home) dirs.push_back(paths::join(*env.home, ".local/bin"));
  for (const auto& dir : dirs) {
    std::string candidate = paths::join(dir, "fernwick");
    struct stat st{};
    // ::stat follows symlinks, so a link to a regular file passes. Any one of the three execute
    // bits is enough.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111)) return candidate;
  }
  return std::nullopt;
}

// Checks run in order: no program gives NotInstalled even when the config path failed; a config
// path error gives Broken; a missing config file gives NotSetUp; otherwise Stopped. unit_exists
// only records whether stat succeeded on the unit path.
DaemonState probe_local_install(const paths::Env& env, const paths::DaemonPaths& daemon) {
  if (!find_daemon_program(env)) return {NotInstalled{}};
  const auto& config = daemon.config;
  if (!config) return {Broken{config.error()}};
  bool unit_exists = false;
  if (auto unit = paths::service_unit_path(env)) {
    struct stat st{};
    unit_exists = ::stat(unit->c_str(), &st) == 0;
  }
  struct stat st{};
  std::string shown = fileio::display(*config);
  if (::stat(config->c_str(), &st) != 0) return {NotSetUp{shown, unit_exists}};
  return {Stopped{shown, unit_exists}};
}

// With prefix "box", "box-2" gives "2". "box-" stays whole because nothing follows the dash, and
// "boxer" stays whole because no dash follows the prefix.
std::string_view runner_short_name(std::string_view name_prefix, std::string_view name) {
  if (!name_prefix.empty() && name.size() > name_prefix.size() + 1 && name.starts_with(name_prefix) &&
      name[name_prefix.size()] == '-')
    return name.substr(name_prefix.size() + 1);
  return name;
}

// Active with 3 slots, 1 busy and 2 queued reads "1 of 3 runners busy · 2 queued". Setup returns
// early, so it never gets the queued or unhealthy suffix.
std::string status_summary_line(const Status& status) {
  const Summary& s = status.summary;
  std::string line;
  switch (status.mode) {
    case Mode::Setup:
      return "Set up Fernwick";
    case Mode::Drained:
      line = "Paused";
      break;
    case Mode::Draining:
      line = fmt::format("Pausing \u00b7 finishing {} {}", s.busy, s.busy == 1 ? "job" : "jobs");
      break;
    case Mode::Active: {
      std::string_view runners = s.slots == 1 ? "runner" : "runners";
      // With none busy, all idle reads "3 runners idle"; 1 idle of 3 reads "1 of 3 runners ready".
      if (s.slots == 0)
        line = "No runners configured";
      else if (s.busy > 0)
        line = fmt::format("{} of {} {} busy", s.busy, s.slots, runners);
      else if (s.idle == s.slots)
        line = fmt::format("{} {} idle", s.slots, runners);
      else
        line = fmt::format("{} of {} {} ready", s.idle, s.slots, runners);
      break;
    }
  }
  if (s.queued_jobs > 0) line += fmt::format(" \u00b7 {} queued", s.queued_jobs);
  if (s.unhealthy > 0) line += fmt::format(" \u00b7 {} unhealthy", s.unhealthy);
  return line;
}

namespace {

// This machine's daemon, asked through the link as it stands when the answer
// comes. The request runs without "target lock", which the main thread takes
// for every navigation decision and page command; should another discovery
// pass replace the link meanwhile, the answer describes a link that is gone,
// and the one now in place is asked instead.
DaemonState fetch_local_state(lib::Target& target) {
  using Kind = daemon_client::DaemonError::Kind;
  // Loops only when the link's client was replaced while the request ran; each pass asks the
  // client current at its start.
  for (;;) {
    daemon_client::ClientHandle client;
    {
      auto link = target.link.lock();
      // A link with a problem skips the network and reports what the local install shows.
      if (link->problem) return probe_local_install(target.env, target.daemon);
      client = link->client;
    }
    // Another user holding the port could answer in the daemon's place, or
    // serve the window over a connection it already holds.
    if (auto owners = localproof::check_port_owners(client->base); !owners) return {Broken{owners.error().text}};
    auto status = fetch_status(*client);
    // Compares the shared_ptr itself: a new client object means a new link, even one pointing at
    // the same base.
    if (target.link.lock()->client != client) continue;
    if (status) return {Running{std::move(*status)}};
    // A daemon that does not answer is described by the install probe, so it shows as Stopped,
    // NotSetUp or NotInstalled.
    if (status.error().kind == Kind::NotAnswering) return probe_local_install(target.env, target.daemon);
    // Another user's socket answered: the line names it, as the port check does.
    if (status.error().kind == Kind::NotOurs) return {Broken{status.error().text}};
    return {Broken{status.error().display()}};
  }
}

}  // namespace

DaemonState target_fetch_state(lib::Target& target) {
  using Kind = daemon_client::DaemonError::Kind;
  // A configuration error wins before any discovery or request.
  if (target.config_error) return {Broken{*target.config_error}};
  if (!target.remote) {
    // Discovery refreshes the local link first; Foreign means what was found is not ours, so only
    // the install is described.
    auto outcome = lib::refresh_target_link(target);
    switch (outcome.kind) {
      case discover::DiscoveryOutcome::Kind::Failed: return {Broken{outcome.text}};
      case discover::DiscoveryOutcome::Kind::Foreign: return probe_local_install(target.env, target.daemon);
      case discover::DiscoveryOutcome::Kind::Ours: break;
    }
    return fetch_local_state(target);
  }
  // The remote client is copied once and not checked again after the request, unlike the local
  // path. The port owner check runs only when verify_local is set.
  daemon_client::ClientHandle client = target.link.lock()->client;
  if (client->verify_local) {
    if (auto owners = localproof::check_port_owners(client->base); !owners)
      return {Broken{fmt::format("{}: {}", target.remote->name, owners.error().text)}};
  }
  auto status = fetch_status(*client);
  if (status) return {Running{std::move(*status)}};
  const auto& e = status.error();
  // A remote that does not answer is Unreachable, naming it and its URL. Other failures become
  // Broken, prefixed with the remote's name.
  if (e.kind == Kind::NotAnswering) return {Unreachable{target.remote->name, target.remote->url, e.text}};
  if (e.kind == Kind::NotOurs) return {Broken{fmt::format("{}: {}", target.remote->name, e.text)}};
  return {Broken{fmt::format("{}: {}", target.remote->name, e.display())}};
}

// Stopped and Unreachable both fall through to "Not connected".
std::string state_title(const DaemonState& state) {
  if (auto r = state.as<Running>()) return status_summary_line(r->status);
  if (state.is<NotInstalled>()) return "Fernwick is not installed";
  if (state.is<NotSetUp>()) return "Not set up";
  if (state.is<Broken>()) return "Needs attention";
  return "Not connected";
}

}  // namespace fernwick_desktop::daemon_status
