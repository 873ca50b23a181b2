#include "paths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "fileio.h"
#include "text.h"

namespace fernwick_desktop::paths {
namespace {

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

}  // namespace

Env read_env() {
  Env env;
  env.home = env_var("HOME");
  env.xdg_config_home = env_var("XDG_CONFIG_HOME");
  if (auto p = env_var("PATH")) env.path = text::lossy(*p);
  env.config = env_var("FERNWICK_CONFIG");
  env.xdg_runtime_dir = env_var("XDG_RUNTIME_DIR");
  return env;
}

std::string join(std::string_view base, std::string_view component) {
  std::string out(base);
  if (!out.empty() && out.back() != '/') out += '/';
  out += component;
  return out;
}

std::string parent_dir(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

PathResult config_home(const Env& env) {
  if (env.xdg_config_home) return *env.xdg_config_home;
  if (env.home) return join(*env.home, ".config");
  return std::unexpected(std::string("HOME is not set"));
}

namespace {
PathResult under_config_home(const Env& env, std::initializer_list<std::string_view> parts) {
  auto home = config_home(env);
  if (!home) return home;
  std::string p = *home;
  for (auto part : parts) p = join(p, part);
  return p;
}
}  // namespace

PathResult settings_path(const Env& env) { return under_config_home(env, {"fernwick-desktop", "settings.json"}); }
PathResult service_unit_path(const Env& env) {
  return under_config_home(env, {"systemd", "user", "fernwick.service"});
}
PathResult autostart_entry_path(const Env& env) {
  return under_config_home(env, {"autostart", "fernwick-desktop.desktop"});
}

PathResult daemon_config_path(const Env& env) {
  if (env.config) return *env.config;
  if (env.home) return join(join(*env.home, ".fernwick"), "config.json");
  return std::unexpected(std::string("HOME is not set"));
}

DaemonPaths daemon_paths(const Env& env) {
  DaemonPaths out;
  out.home = env.home;
  out.config = daemon_config_path(env);
  if (!out.config) {
    out.dashboard = out.admin_token = out.config;
    return out;
  }
  std::string dir = parent_dir(*out.config);
  if (dir.empty()) {
    out.dashboard = out.admin_token =
        std::unexpected(fmt::format("config path {} has no directory", fileio::display(*out.config)));
    return out;
  }
  out.dashboard = join(dir, "dashboard.json");
  out.admin_token = join(dir, "local-admin.token");
  return out;
}

PathResult machine_id_path(const DaemonPaths& daemon, const std::optional<std::string>& data_dir) {
  if (data_dir && !data_dir->empty() && !data_dir->starts_with("~/")) return join(*data_dir, "machine-id");
  if (!daemon.home) return std::unexpected(std::string("HOME is not set"));
  std::string dir = data_dir && !data_dir->empty() ? join(*daemon.home, data_dir->substr(2))
                                                   : join(*daemon.home, ".fernwick");
  return join(dir, "machine-id");
}

std::string temporary_settings_path(std::string_view settings) {
  // The extension is replaced by "json.tmp": settings.json -> settings.json.tmp.
  std::string p(settings);
  auto slash = p.rfind('/');
  auto dot = p.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)) p.resize(dot);
  return p + ".json.tmp";
}

// ---------------------------------------------------------------- reading

namespace {

constexpr std::array<std::string_view, 3> kRemoteKeys{"url", "name", "token"};
constexpr std::array<std::string_view, 4> kPrefsKeys{"notifications", "loginDefaultApplied", "remote",
                                                      "feedbackDeviceId"};

json::Result<void> read_remote(json::Reader& r, Remote& out) {
  static const json::Shape shape{"Remote", kRemoteKeys, 0b111};
  return r.read_struct(shape, [&](json::Reader& rr, std::size_t i) -> json::Result<void> {
    auto s = rr.read_string();
    if (!s) return std::unexpected(s.error());
    (i == 0 ? out.url : i == 1 ? out.name : out.token) = std::move(*s);
    return {};
  });
}

}  // namespace

json::Result<Prefs> parse_prefs(std::string_view text) {
  return json::parse_record(text, [](json::Reader& r) -> json::Result<Prefs> {
    static const json::Shape shape{"Prefs", kPrefsKeys, 0};
    Prefs p;
    auto ok = r.read_struct(shape, [&](json::Reader& rr, std::size_t i) -> json::Result<void> {
      switch (i) {
        case 0:
        case 1: {
          auto b = rr.read_bool();
          if (!b) return std::unexpected(b.error());
          (i == 0 ? p.notifications : p.login_default_applied) = *b;
          return {};
        }
        case 2: {
          auto null = rr.take_null();
          if (!null) return std::unexpected(null.error());
          if (*null) {
            p.remote.reset();
            return {};
          }
          Remote remote;
          if (auto e = read_remote(rr, remote); !e) return e;
          p.remote = std::move(remote);
          return {};
        }
        default: {
          auto null = rr.take_null();
          if (!null) return std::unexpected(null.error());
          if (*null) {
            p.feedback_device_id.reset();
            return {};
          }
          auto s = rr.read_string();
          if (!s) return std::unexpected(s.error());
          p.feedback_device_id = std::move(*s);
          return {};
        }
      }
    });
    if (!ok) return std::unexpected(ok.error());
    return p;
  });
}

std::string encode_prefs(const Prefs& p) {
  json::Value remote;
  if (p.remote) remote = json::Object{{"url", p.remote->url}, {"name", p.remote->name}, {"token", p.remote->token}};
  json::Value device;
  if (p.feedback_device_id) device = *p.feedback_device_id;
  return json::to_pretty(json::Object{{"notifications", p.notifications},
                                      {"loginDefaultApplied", p.login_default_applied},
                                      {"remote", std::move(remote)},
                                      {"feedbackDeviceId", std::move(device)}});
}

std::expected<Prefs, std::string> load_prefs(const std::string& path) {
  auto data = fileio::read_text(path);
  if (!data) {
    if (data.error().err == ENOENT) return Prefs{};
    return std::unexpected(fmt::format("read {}: {}", fileio::display(path), data.error().text));
  }
  auto prefs = parse_prefs(*data);
  if (!prefs) return std::unexpected(fmt::format("parse {}: {}", fileio::display(path), prefs.error().to_string()));
  return *prefs;
}

// ---------------------------------------------------------------- writing

namespace {

// Flushes the file to disk, repeating an interrupted fsync; answers 0 or errno.
int sync(int fd) {
  while (::fsync(fd) != 0)
    if (errno != EINTR) return errno;
  return 0;
}

// Opens the temporary file and takes an exclusive lock on it, so that saves
// from several processes take turns. The file is emptied only once the lock
// is held: emptying it at open would cut into another writer's bytes. While
// this process waited, the lock's holder may have renamed the file it locked
// over settings.json; that file must never be written again, so the lock
// counts only while the path still names the locked file, and otherwise the
// open starts afresh (another save finished, so this always ends).
// Answers the descriptor, or the system's error text.
std::expected<int, std::string> open_locked(const std::string& tmp) {
  for (;;) {
    // The file holds an admin token: never follow a planted link.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(fileio::os_error(errno));
    auto fail = [&](int err) -> std::expected<int, std::string> {
      ::close(fd);
      return std::unexpected(fileio::os_error(err));
    };
    // A file system without locks (some network and FUSE ones) still gets
    // its settings saved, one writer at a time being then up to the user.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat held{}, named{};
    if (::fstat(fd, &held) != 0) return fail(errno);
    if (::lstat(tmp.c_str(), &named) != 0) {
      if (errno != ENOENT) return fail(errno);
    } else if (named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
      if (::ftruncate(fd, 0) != 0) return fail(errno);
      return fd;
    }
    ::close(fd);
  }
}

// Makes the rename itself durable; answers 0 or errno. Some file systems
// cannot sync a directory (EINVAL); the rename stands there all the same.
int sync_dir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = sync(fd);
  ::close(fd);
  return err == EINVAL ? 0 : err;
}

}  // namespace

std::expected<void, std::string> save_prefs(const std::string& path, const Prefs& prefs) {
  std::string dir = parent_dir(path);
  if (dir.empty()) return std::unexpected(fmt::format("{} has no directory", fileio::display(path)));
  if (auto made = fileio::create_dirs(dir, 0700); !made) return made;
  std::string bytes = encode_prefs(prefs);
  std::string tmp = temporary_settings_path(path);
  auto opened = open_locked(tmp);
  if (!opened) return std::unexpected(fmt::format("write {}: {}", fileio::display(tmp), opened.error()));
  int fd = *opened;  // closing it releases the lock
  auto fail = [&](const std::string& err) -> std::expected<void, std::string> {
    ::close(fd);
    return std::unexpected(fmt::format("write {}: {}", fileio::display(tmp), err));
  };
  // Private before the first byte lands, whatever mode an old file had.
  if (::fchmod(fd, 0600) != 0) return fail(fileio::os_error(errno));
  if (auto w = fileio::write_all(fd, bytes); !w) return fail(w.error());
  if (int err = sync(fd); err != 0) return fail(fileio::os_error(err));
  // The lock is held across the rename: a waiting writer then finds the path
  // no longer names the file it locked, and opens the next one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(fmt::format("replace {}: {}", fileio::display(path), fileio::os_error(err)));
  }
  int err = sync_dir(dir);
  ::close(fd);
  if (err != 0) return std::unexpected(fmt::format("replace {}: {}", fileio::display(path), fileio::os_error(err)));
  return {};
}

}  // namespace fernwick_desktop::paths
