/*
 * Turns a daemon state and the repair memory into the screen the status and setup page shows, and
 * turns that screen into JSON. screen_for_state maps each daemon state to a fixed icon, title,
 * detail and action. screen_for_failed_fix builds the failure screen from a repair's output.
 * current_screen chooses between these by also weighing the remembered error, the repair in
 * progress and how long a start has been waiting. Every screen comes from new_screen, which stamps
 * the build version.
 */
#include "screen.h"

#include <fmt/format.h>

#include "version.h"
#include "text.h"

namespace fernwick_desktop::screen {
namespace {

using namespace daemon_status;

constexpr std::string_view kStartLabel = "Start Fernwick";
constexpr std::string_view kFeedbackLabel = "Send Feedback\u2026";
// current_screen reports this as the output of a failed Start once 30 seconds pass without an
// answer.
constexpr std::string_view kNotAnsweringIn30s = "Fernwick's background service started but didn't answer within 30s.";

// The primary action of every Broken, Unreachable and Failed screen.
ScreenAction feedback_action() { return {Fix::Feedback, std::string(kFeedbackLabel)}; }

// Drops every leading 'v', so "v1.4.0" and "vv1.4.0" both give "1.4.0".
std::string_view strip_v(std::string_view version) {
  while (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  return version;
}

Screen starting_screen(std::string title) {
  return new_screen(ScreenKind::Starting, "package", std::move(title), "", std::nullopt);
}

// The account name a failed start suggests for enable-linger, else "$USER".
std::string linger_user(std::string_view output) {
  constexpr std::string_view marker = "enable-linger ";
  auto at = output.find(marker);
  if (at == std::string_view::npos) return "$USER";
  // Takes the text after the first marker, cut at a second marker if there is one. It then keeps
  // characters up to the first backtick or white space. Example: "run `loginctl enable-linger ci`
  // then retry" gives "ci". A marker followed at once by a space, a backtick or the end gives
  // "$USER".
  std::string_view piece = output.substr(at + marker.size());
  if (auto next = piece.find(marker); next != std::string_view::npos) piece = piece.substr(0, next);
  std::size_t end = 0;
  while (end < piece.size()) {
    std::size_t j = end;
    // next_char moves j past one whole character, so end only lands on character boundaries.
    char32_t c = text::next_char(piece, j);
    if (c == '`' || text::is_white_space(c)) break;
    end = j;
  }
  return end == 0 ? "$USER" : std::string(piece.substr(0, end));
}

}  // namespace

std::string_view kind_name(ScreenKind kind) {
  static constexpr std::string_view names[] = {"running", "not-installed", "stopped", "broken",
                                               "unreachable", "starting", "failed"};
  // Indexed by enumerator order, so this list and the two Fix lists must follow their enums
  // exactly.
  return names[static_cast<int>(kind)];
}

std::string_view fix_name(Fix fix) {
  static constexpr std::string_view names[] = {"start", "installService", "installFernwick", "retry", "feedback"};
  return names[static_cast<int>(fix)];
}

std::string_view fix_variant_name(Fix fix) {
  static constexpr std::string_view names[] = {"Start", "InstallService", "InstallFernwick", "Retry", "Feedback"};
  return names[static_cast<int>(fix)];
}

std::string installer_command(std::string_view installer_url) {
  // Example: installer_url U gives "curl --proto '=https' --tlsv1.2 -fsSL U | sh".
  return fmt::format("curl --proto '=https' --tlsv1.2 -fsSL {} | sh", installer_url);
}

Screen new_screen(ScreenKind kind, std::string icon, std::string title, std::string detail,
                  std::optional<ScreenAction> action) {
  Screen s;
  s.kind = kind;
  s.icon = std::move(icon);
  s.title = std::move(title);
  s.detail = std::move(detail);
  s.action = std::move(action);
  s.version = std::string(kVersion);
  return s;
}

Screen screen_for_state(const DaemonState& state, std::string_view installer_url) {
  if (auto r = state.as<Running>()) {
    return new_screen(ScreenKind::Running, "circle-check", daemon_status::status_summary_line(r->status),
                      fmt::format("Fernwick {} \u00b7 {}", strip_v(r->status.version), r->status.host), std::nullopt);
  }
  if (state.is<NotInstalled>()) {
    Screen s = new_screen(ScreenKind::NotInstalled, "download", "Install Fernwick.",
                          "Fernwick's background service runs your jobs, and it isn't on this machine yet.",
                          ScreenAction{Fix::InstallFernwick, "Install\u2026"});
    s.command = installer_command(installer_url);
    return s;
  }
  if (auto n = state.as<NotSetUp>()) {
    return new_screen(ScreenKind::Stopped, "package", "Set up Fernwick.",
                      "Start Fernwick, then sign in with GitHub and pick repositories in this window.",
                      ScreenAction{n->unit_exists ? Fix::Start : Fix::InstallService, std::string(kStartLabel)});
  }
  if (auto st = state.as<Stopped>()) {
    return new_screen(ScreenKind::Stopped, "package", "Fernwick is stopped.",
                      "Its background service isn't running, so this machine takes no jobs.",
                      ScreenAction{st->unit_exists ? Fix::Start : Fix::InstallService, std::string(kStartLabel)});
  }
  if (auto b = state.as<Broken>()) {
    Screen s = new_screen(ScreenKind::Broken, "triangle-alert", "Fernwick needs attention.", b->text, feedback_action());
    s.command = "fernwick doctor";
    return s;
  }
  // Reached only when the state is none of the five kinds above, and read as Unreachable. Its
  // error text becomes the details.
  const auto& u = *state.as<Unreachable>();
  Screen s = new_screen(
      ScreenKind::Unreachable, "triangle-alert", fmt::format("Can't reach {}.", u.name),
      fmt::format("Fernwick at {} isn't answering. Check that the machine is on and on this network.", u.url),
      feedback_action());
  s.more = u.error;
  return s;
}

Screen screen_for_failed_fix(const std::string& output, Fix fix, std::string_view installer_url) {
  Screen s = new_screen(ScreenKind::Failed, "triangle-alert", "", "", feedback_action());
  // Every failure offers Feedback first and Try Again second, with the raw output as details.
  s.secondary = ScreenAction{Fix::Retry, "Try Again"};
  s.more = output;
  if (fix == Fix::InstallFernwick) {
    s.title = "Couldn't install Fernwick.";
    s.detail = "The installer didn't finish. The details say why; you can also run it in a terminal:";
    s.command = installer_command(installer_url);
    return s;
  }
  // Any fix other than InstallFernwick, including InstallService and Retry, is reported as a
  // failed start.
  s.title = "Couldn't start Fernwick.";
  // Any of these three phrases marks an account without a systemd user session.
  bool no_session = output.find("systemd user session") != std::string::npos ||
                    output.find("org.freedesktop.systemd1") != std::string::npos ||
                    output.find("Failed to connect to bus") != std::string::npos;
  if (no_session) {
    s.detail =
        "This account has no systemd user session, which Fernwick's background service needs. Turn it on once, "
        "then try again:";
    s.command = "sudo loginctl enable-linger " + linger_user(output);
  } else {
    s.detail = "Fernwick's background service didn't start. The details say why; this checks the setup:";
    s.command = "fernwick doctor";
  }
  return s;
}

Screen current_screen(const DaemonState& state, const FixState& fixes, std::chrono::steady_clock::time_point now,
                      std::string_view installer_url) {
  // Order matters. A running daemon beats everything, then a remembered failure, then an install
  // in progress, then the own screen of any state other than set-up or stopped.
  if (state.is<Running>()) return screen_for_state(state, installer_url);
  if (fixes.last_error) return screen_for_failed_fix(fixes.last_error->first, fixes.last_error->second, installer_url);
  if (fixes.running == Fix::InstallFernwick) return starting_screen("Installing Fernwick\u2026");
  if (!state.is<NotSetUp>() && !state.is<Stopped>()) return screen_for_state(state, installer_url);
  // From here the state is NotSetUp or Stopped.
  if (!fixes.started_at) return starting_screen("Starting Fernwick\u2026");
  // Example: a start recorded at t keeps the starting screen at t+29s and fails at t+30s. A start
  // time later than now also keeps waiting.
  if (now >= *fixes.started_at && now - *fixes.started_at >= std::chrono::seconds(30))
    return screen_for_failed_fix(std::string(kNotAnsweringIn30s), Fix::Start, installer_url);
  return starting_screen("Starting Fernwick\u2026");
}

json::Value screen_value(const Screen& s) {
  // Absent optionals become a default json::Value. An action becomes its fix's wire name and its
  // label.
  auto optional_text = [](const std::optional<std::string>& t) { return t ? json::Value(*t) : json::Value(); };
  auto action = [](const std::optional<ScreenAction>& a) {
    if (!a) return json::Value();
    return json::Value(json::Object{{"fix", fix_name(a->fix)}, {"label", a->label}});
  };
  return json::Object{{"kind", kind_name(s.kind)}, {"icon", s.icon},
                      {"title", s.title},          {"detail", s.detail},
                      {"command", optional_text(s.command)}, {"action", action(s.action)},
                      {"secondary", action(s.secondary)},    {"version", s.version},
                      {"more", optional_text(s.more)}};
}

std::string screen_to_json(const Screen& s) { return json::to_compact(screen_value(s)); }

}  // namespace fernwick_desktop::screen
