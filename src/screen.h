// The status and setup page's model: which screen to show for a daemon state
// and the repair memory, its JSON form, and the one-line summary of a
// running daemon. Pure functions: no files, no locks, no failures.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "daemon_status.h"
#include "json.h"
#include "vendor.h"

namespace fernwick_desktop::screen {

enum class ScreenKind { Running, NotInstalled, Stopped, Broken, Unreachable, Starting, Failed };
enum class Fix { Start, InstallService, InstallFernwick, Retry, Feedback };

std::string_view kind_name(ScreenKind kind);
std::string_view fix_name(Fix fix);         // "installService"
std::string_view fix_variant_name(Fix fix); // "InstallService", for the program's own messages

struct ScreenAction {
  Fix fix;
  std::string label;
  friend bool operator==(const ScreenAction&, const ScreenAction&) = default;
};

struct Screen {
  ScreenKind kind = ScreenKind::Starting;
  std::string icon;
  std::string title;
  std::string detail;
  std::optional<std::string> command;
  std::optional<ScreenAction> action;
  std::optional<ScreenAction> secondary;
  std::string version;
  std::optional<std::string> more;
  friend bool operator==(const Screen&, const Screen&) = default;
};

// The repair memory under "auto lock".
struct FixState {
  std::optional<std::pair<std::string, Fix>> last_error;
  std::optional<std::chrono::steady_clock::time_point> started_at;
  std::optional<Fix> running;
};

std::string installer_command(std::string_view installer_url);

Screen new_screen(ScreenKind kind, std::string icon, std::string title, std::string detail,
                  std::optional<ScreenAction> action);
Screen screen_for_state(const daemon_status::DaemonState& state,
                        std::string_view installer_url = vendor::defaults().installer_url);
Screen screen_for_failed_fix(const std::string& output, Fix fix,
                             std::string_view installer_url = vendor::defaults().installer_url);
Screen current_screen(const daemon_status::DaemonState& state, const FixState& fixes,
                      std::chrono::steady_clock::time_point now,
                      std::string_view installer_url = vendor::defaults().installer_url);

json::Value screen_value(const Screen& screen);  // the nine keys, in order
std::string screen_to_json(const Screen& screen);

}  // namespace fernwick_desktop::screen
