/*
 * Works out where this machine's daemon listens and whether the listener there is the user's own.
 * parse_dash_file reads the announcement file a running daemon leaves. discover_daemon trusts that
 * file's url and id only while its pid is live; otherwise it takes the configured fallback and the
 * machine id stored under the daemon's data directory. It then asks the chosen address for its
 * identity and compares the two. Missing files are no error, but unreadable or damaged ones end in
 * Failed.
 */
#include "discover.h"

#include <signal.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "daemon_client.h"
#include "fileio.h"
#include "text.h"
#include "weburl.h"

namespace fernwick_desktop::discover {
namespace {

constexpr std::array<std::string_view, 3> kDashKeys{"url", "id", "pid"};

std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// A pid names a live process when signal 0 reaches it, or it exists but
// belongs to someone else. Never signal 0 or a negative pid: those mean
// process groups.
bool is_live(std::int32_t pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

json::Result<DashFile> parse_dash_file(std::string_view text) {
  return json::parse_record(text, [](json::Reader& r) -> json::Result<DashFile> {
    static const json::Shape shape{"DashFile", kDashKeys, 0b101};
    DashFile d;
    auto ok = r.read_struct(shape, [&](json::Reader& rr, std::size_t i) -> json::Result<void> {
      // Index 2 is "pid". It is read as a 64-bit integer first so an out-of-range value gets its
      // own message: 4294967296 fails here rather than wrapping.
      if (i == 2) {
        auto n = rr.read_i64();
        if (!n) return std::unexpected(n.error());
        if (*n < INT32_MIN || *n > INT32_MAX)
          return std::unexpected(rr.error(fmt::format("invalid value: integer `{}`, expected i32", *n)));
        d.pid = static_cast<std::int32_t>(*n);
        return {};
      }
      // Indices 0 and 1 are "url" and "id", both strings.
      auto s = rr.read_string();
      if (!s) return std::unexpected(s.error());
      (i == 0 ? d.url : d.id) = std::move(*s);
      return {};
    });
    if (!ok) return std::unexpected(ok.error());
    return d;
  });
}

DiscoveryOutcome discover_daemon(const paths::DaemonPaths& daemon, std::string_view fallback) {
  using Outcome = DiscoveryOutcome;
  if (!daemon.dashboard) return Outcome::failed(daemon.dashboard.error());
  const std::string& config = *daemon.config;
  const std::string& dash_path = *daemon.dashboard;

  std::optional<DashFile> dash;
  // ENOENT only means no daemon announced itself and leads to the fallback; any other read error,
  // or a file that exists but does not parse, ends discovery as Failed.
  auto dash_text = fileio::read_text(dash_path);
  if (dash_text) {
    auto parsed = parse_dash_file(*dash_text);
    if (!parsed)
      return Outcome::failed(fmt::format("{} is damaged: {}", fileio::display(dash_path), parsed.error().to_string()));
    dash = std::move(*parsed);
  } else if (dash_text.error().err != ENOENT) {
    return Outcome::failed(fmt::format("read {}: {}", fileio::display(dash_path), dash_text.error().text));
  }

  std::string base;
  std::optional<std::string> expected;
  // The announcement counts only while its pid is live, so a stale file left by a dead daemon
  // leads to the fallback. An empty id leaves nothing to compare against.
  if (dash && is_live(dash->pid)) {
    base = trim_slashes(dash->url);
    if (!dash->id.empty()) expected = dash->id;
  } else {
    base = trim_slashes(fallback);
    std::optional<std::string> data_dir;
    auto config_text = fileio::read_text(config);
    if (config_text) {
      auto value = json::parse(*config_text);
      if (!value)
        return Outcome::failed(fmt::format("parse {}: {}", fileio::display(config), value.error().to_string()));
      // Only a non-empty string dataDir is passed on; anything else lets machine_id_path choose
      // the location without one.
      if (auto d = value->get("dataDir"); d && d->as_string() && !d->as_string()->empty()) data_dir = *d->as_string();
    } else if (config_text.error().err != ENOENT) {
      return Outcome::failed(fmt::format("read {}: {}", fileio::display(config), config_text.error().text));
    }
    auto id_path = paths::machine_id_path(daemon, data_dir);
    if (!id_path) return Outcome::failed(id_path.error());
    auto id_text = fileio::read_text(*id_path);
    if (id_text) {
      // Trimmed, so a trailing newline in the id file does not spoil the comparison.
      expected = std::string(text::trim(*id_text));
    } else if (id_text.error().err != ENOENT) {
      return Outcome::failed(fmt::format("read {}: {}", fileio::display(*id_path), id_text.error().text));
    }
  }

  // The base is checked before any request, and a malformed one is reported naming the dashboard
  // file.
  if (auto url = weburl::parse(base); !url)
    return Outcome::failed(fmt::format("{}: bad dashboard address {}: {}", fileio::display(dash_path), base, url.error()));

  auto client = daemon_client::daemon_client_new(base);
  auto reply = daemon_client::client_get(*client, "/api/peer/identity");
  std::expected<std::string, daemon_client::DaemonError> id;
  if (reply) {
    if (reply->body_error) {
      id = std::unexpected(daemon_client::DaemonError::unexpected("read /api/peer/identity: " + *reply->body_error));
    } else {
      auto value = json::parse(reply->body);
      // A body that is not JSON, or that lacks a string "id", becomes an Unexpected error carrying
      // at most 200 characters of the body.
      const json::Value* member = value ? value->get("id") : nullptr;
      if (member && member->as_string())
        id = *member->as_string();
      else  // cut like a refusal's body: the answer can run to megabytes
        id = std::unexpected(daemon_client::DaemonError::unexpected(fmt::format(
            "/api/peer/identity: no id in {}", text::cut_chars(text::trim(reply->body), 200))));
    }
  } else {
    id = std::unexpected(reply.error());
  }

  if (id) {
    // Any id that answered is Foreign unless it equals the expected one, including when no id was
    // expected at all.
    if (expected && *expected == *id) return Outcome::ours(base);
    return Outcome::foreign(base, *id);
  }
  using Kind = daemon_client::DaemonError::Kind;
  const auto& e = id.error();
  // No listener at all, or a 404 or 503 refusal, still counts as Ours at this base; every other
  // error becomes Failed.
  if (e.kind == Kind::NotAnswering || (e.kind == Kind::Refused && (e.status == 404 || e.status == 503)))
    return Outcome::ours(base);
  // Another user's socket answered: its line says so without the token's words.
  return Outcome::failed(fmt::format("{}: {}", base, e.kind == Kind::NotOurs ? e.text : e.display()));
}

}  // namespace fernwick_desktop::discover
