// The environment snapshot, every path the program uses, and the settings
// record with its strict reader and atomic writer.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "fileio.h"
#include "json.h"

namespace fernwick_desktop::paths {

// Taken once at start. A variable set to the empty string counts as unset, so
// a present field is never empty. Paths are raw bytes; `path` is UTF-8 (lossy).
struct Env {
  std::optional<std::string> home{};
  std::optional<std::string> xdg_config_home{};
  std::optional<std::string> path{};
  std::optional<std::string> config{};  // FERNWICK_CONFIG: the daemon's config.json
  std::optional<std::string> xdg_runtime_dir{};
};

Env read_env();

// Appends one component without doubling a separator.
std::string join(std::string_view base, std::string_view component);
// The directory part of a path ("" when there is none).
std::string parent_dir(std::string_view path);
// Message helpers live in fileio; these names stay for older callers.

using PathResult = std::expected<std::string, std::string>;
PathResult config_home(const Env& env);
PathResult settings_path(const Env& env);
PathResult service_unit_path(const Env& env);
PathResult autostart_entry_path(const Env& env);
PathResult daemon_config_path(const Env& env);

// The daemon's files, worked out once from the environment: config.json, and
// dashboard.json and local-admin.token beside it. machine-id lies in the data
// directory that config.json names, so `machine_id_path` finishes it.
struct DaemonPaths {
  PathResult config = std::unexpected(std::string("HOME is not set"));
  // Beside config.json; the config path's error, or "config path {path} has no directory".
  PathResult dashboard = std::unexpected(std::string("HOME is not set"));
  PathResult admin_token = std::unexpected(std::string("HOME is not set"));
  std::optional<std::string> home{};  // for a "~/" data directory and the default one
};

DaemonPaths daemon_paths(const Env& env);

// machine-id in config.json's "dataDir" (non-empty; a leading "~/" is HOME),
// else in $HOME/.fernwick; "HOME is not set" when HOME is needed and absent.
PathResult machine_id_path(const DaemonPaths& daemon, const std::optional<std::string>& data_dir);
std::string temporary_settings_path(std::string_view settings_path);

struct Remote {
  std::string url;
  std::string name;
  std::string token;
  friend bool operator==(const Remote&, const Remote&) = default;
};

struct Prefs {
  bool notifications = true;
  bool login_default_applied = false;
  std::optional<Remote> remote;
  std::optional<std::string> feedback_device_id;
  friend bool operator==(const Prefs&, const Prefs&) = default;
};

json::Result<Prefs> parse_prefs(std::string_view text);
// The pretty JSON form written to settings.json (no final line end).
std::string encode_prefs(const Prefs& prefs);

// Reads settings.json at start: the defaults when it does not exist,
// otherwise the record or "read {path}: {err}" / "parse {path}: {err}".
std::expected<Prefs, std::string> load_prefs(const std::string& path);

// Writes the record atomically: temporary file (0600), fsync, rename, and the
// directory synced. Saves from several processes take turns through a lock
// on the temporary file, held until the rename.
std::expected<void, std::string> save_prefs(const std::string& path, const Prefs& prefs);

}  // namespace fernwick_desktop::paths
