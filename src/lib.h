// The daemon target: which daemon this process talks to (this machine's,
// refined by discovery, or the remembered other machine) and the current
// link to it, replaced under "target lock" by each discovery pass.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "daemon_client.h"
#include "discover.h"
#include "named_mutex.h"
#include "paths.h"
#include "weburl.h"

namespace fernwick_desktop::lib {

inline constexpr std::string_view kDefaultListen = "0.0.0.0:8825";
inline constexpr std::string_view kDefaultBase = "http://127.0.0.1:8825";

struct TargetLink {
  weburl::Url url;
  daemon_client::ClientHandle client;
  std::optional<std::string> problem;  // another user's daemon answers here
};

struct Target {
  paths::Env env;
  paths::DaemonPaths daemon;  // the daemon's files, from `env`
  std::optional<paths::Remote> remote;
  std::string address;
  std::optional<std::string> config_error;
  NamedMutex<TargetLink> link{"target lock"};
};

using TargetHandle = std::shared_ptr<Target>;

std::expected<std::string, std::string> listen_address_url(std::string_view listen);
// The listen address that the text of the daemon's config.json names: its
// "listen" string, the default for an empty one, null, a missing key or a
// value that is not an object; anything else sets `config_error` (`path`
// names the file in messages) and gives the default.
std::string listen_from_config(const std::string& path, std::string_view text,
                               std::optional<std::string>& config_error);
// The base URL of a listen address; one that gives no usable URL sets
// `config_error` and gives the default base.
std::string base_from_listen(std::string_view listen, std::optional<std::string>& config_error);
TargetLink build_target_link(std::string_view base, std::optional<std::string> problem);

TargetHandle local_target(const paths::Env& env);
TargetHandle resolve_target(const paths::Env& env, const std::optional<paths::Remote>& remote);
discover::DiscoveryOutcome refresh_target_link(Target& target);

std::expected<daemon_client::ClientHandle, std::string> target_client(Target& target);
weburl::Url target_dashboard_url(Target& target);
bool target_is_dashboard(Target& target, const weburl::Url& page);
bool target_is_dashboard(Target& target, std::string_view page);

// The remembered machine's stored token, else this machine's local-admin.token.
std::expected<std::string, std::string> target_admin_token(const Target& target);

// Saves a copy of `prefs` whose "remote" is `remote` to the target's settings path.
std::expected<void, std::string> save_prefs_with_remote(const Target& target, const paths::Prefs& prefs,
                                                        std::optional<paths::Remote> remote);

}  // namespace fernwick_desktop::lib
