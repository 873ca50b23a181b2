#include "app/login_default.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "autostart.h"
#include "lib.h"

namespace fernwick_desktop::login_default {

using namespace daemon_status;

bool wants_login_default(const paths::Prefs& prefs, const DaemonState& state) {
  const Running* running = state.as<Running>();
  return !prefs.login_default_applied && running && running->status.mode != Mode::Setup;
}

std::expected<std::string, std::string> running_executable_path() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return std::unexpected(paths::os_error(errno));
  if (static_cast<std::size_t>(n) >= sizeof buf) return std::unexpected(paths::os_error(ENAMETOOLONG));
  return std::string(buf, static_cast<std::size_t>(n));
}

void apply_login_default(shared::Shared& shared, const DaemonState& state) {
  if (!wants_login_default(*shared.prefs.lock(), state)) return;
  const paths::Env& env = shared.target->env;

  std::optional<std::string> entry_error;
  if (auto exe = running_executable_path(); !exe) {
    entry_error = "find this app's path: " + exe.error();
  } else if (auto entry = paths::autostart_entry_path(env); !entry) {
    entry_error = entry.error();
  } else if (auto written = autostart::set_autostart_entry(*entry, *exe, true); !written) {
    entry_error = written.error();
  }

  std::optional<std::string> save_error;
  {
    auto prefs = shared.prefs.lock();
    prefs->login_default_applied = true;
    if (auto path = paths::settings_path(env); !path) {
      save_error = path.error();
    } else if (auto saved = paths::save_prefs(*path, *prefs); !saved) {
      save_error = saved.error();
    }
  }

  if (auto& error = entry_error ? entry_error : save_error)
    shared::post_notice(shared, "Couldn't turn on start at login", *error);
}

}  // namespace fernwick_desktop::login_default
