// Discovery of this machine's daemon: where it listens (dashboard.json of a
// live daemon, else the configured address) and whether what answers there
// is the user's own daemon, judged by its machine id.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json.h"
#include "paths.h"

namespace fernwick_desktop::discover {

struct DiscoveryOutcome {
  enum class Kind { Ours, Foreign, Failed };
  Kind kind = Kind::Failed;
  std::string base;  // Ours, Foreign
  std::string id;    // Foreign: the id that answered
  std::string text;  // Failed: why

  static DiscoveryOutcome ours(std::string b) { return {Kind::Ours, std::move(b), {}, {}}; }
  static DiscoveryOutcome foreign(std::string b, std::string i) { return {Kind::Foreign, std::move(b), std::move(i), {}}; }
  static DiscoveryOutcome failed(std::string t) { return {Kind::Failed, {}, {}, std::move(t)}; }
  friend bool operator==(const DiscoveryOutcome&, const DiscoveryOutcome&) = default;
};

struct DashFile {
  std::string url;
  std::string id;
  std::int32_t pid = 0;
};

json::Result<DashFile> parse_dash_file(std::string_view text);

// One pass over the daemon's files (`daemon`) and its identity answer;
// `fallback` is the configured base, used when no live daemon announces itself.
DiscoveryOutcome discover_daemon(const paths::DaemonPaths& daemon, std::string_view fallback);

}  // namespace fernwick_desktop::discover
