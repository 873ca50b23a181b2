/*
 * Dispatches the page's own commands by name. A name it does not know gets NotHandled, with no
 * reply, so the shell can look elsewhere. For a known name it parses the JSON arguments and reads
 * that command's typed arguments before any body runs; a bad argument is answered as an error and
 * counts as Handled. daemon_view, fix and feedback_send are served for any admitted caller. Every
 * other command must first pass bridge::require_dashboard_caller and then uses the shared state
 * that check returns. Work that waits runs off this call: fix on the async runner, and
 * feedback_send and the update install on the blocking pool.
 */
#include "app/commands.h"

#include <chrono>

#include <fmt/format.h>

#include "app/app_shared.h"
#include "app/bridge.h"
#include "app/fix.h"
#include "app/window.h"
#include "app_module.h"
#include "autostart.h"
#include "feedback.h"
#include "install.h"
#include "command_args.h"
#include "json.h"
#include "screen.h"
#include "stderr_line.h"
#include "vendor.h"

namespace fernwick_desktop::commands {
namespace {

using shell::Answer;
using Shared = app::AppShared;

// The JSON text "null", answered by each command that succeeds with no value.
const Answer kNull = std::string("null");

// The daemon state is copied out under its own lock and that lock is let go at once. Only the
// autofix lock is held across current_screen, and the JSON is built after both locks are released.
Answer daemon_view(Shared& shared) {
  daemon_status::DaemonState state = *shared.state.lock();
  screen::Screen now;
  {
    auto fixes = shared.autofix.lock();
    now = screen::current_screen(state, *fixes, std::chrono::steady_clock::now());
  }
  return screen::screen_to_json(now);
}

// notifications comes from the saved prefs, but startAtLogin is read from the autostart entry on
// disk. If the entry path or the read fails, the error goes to standard error and startAtLogin is
// answered as false, so this command itself never fails.
Answer desktop_get_prefs(Shared& shared) {
  bool notifications = shared.prefs.lock()->notifications;
  bool login = false;
  auto entry = paths::autostart_entry_path(shared.target->env);
  // An error finding the entry path is carried into the same expected, so both failures take the
  // one diagnostic below.
  auto enabled = entry ? autostart::autostart_enabled(*entry) : std::expected<bool, std::string>(std::unexpected(entry.error()));
  if (enabled) {
    login = *enabled;
  } else {
    print_diagnostic(fmt::format("read the start-at-login entry: {}", enabled.error()));
  }
  return json::to_compact(json::Object{{"startAtLogin", login}, {"notifications", notifications}});
}

// This order gives PrefChange::name its meaning: 0 is startAtLogin and 1 is notifications.
constexpr std::string_view kPrefNames[] = {"startAtLogin", "notifications"};
// In the order of screen::Fix.
constexpr std::string_view kFixNames[] = {"start", "installService", "installFernwick", "retry", "feedback"};

struct PrefChange {
  std::size_t name;  // index into kPrefNames
  bool value;
};

// The first failing argument's error is returned; value is not read when name fails.
std::expected<PrefChange, std::string> read_pref_change(const command_args::Args& args) {
  auto name = command_args::enum_arg(args, "name", kPrefNames);
  if (!name) return std::unexpected(name.error());
  auto value = command_args::bool_arg(args, "value");
  if (!value) return std::unexpected(value.error());
  return PrefChange{*name, *value};
}

// Name 1 (notifications) only changes the saved prefs. For startAtLogin, the autostart entry is
// written for this executable first, and only then is login_default_applied set. That flag makes
// apply_login_default return early, so it will not later override the user's own choice. If
// writing the entry fails, the flag stays unset.
Answer desktop_set_pref(Shared& shared, PrefChange change) {
  if (change.name == 1) {
    auto saved = shared::change_prefs(shared, [&](paths::Prefs& p) { p.notifications = change.value; });
    if (!saved) return std::unexpected(saved.error());
    return kNull;
  }
  auto exe = app_module::executable_path();
  if (!exe) return std::unexpected(fmt::format("find this app's path: {}", exe.error()));
  auto entry = paths::autostart_entry_path(shared.target->env);
  if (!entry) return std::unexpected(entry.error());
  if (auto set = autostart::set_autostart_entry(*entry, *exe, change.value); !set) return std::unexpected(set.error());
  auto saved = shared::change_prefs(shared, [](paths::Prefs& p) { p.login_default_applied = true; });
  if (!saved) return std::unexpected(saved.error());
  return kNull;
}

// Answers null while no update offer is recorded, else {"version": latest}, with the version text
// exactly as stored.
Answer desktop_update_available(Shared& shared) {
  auto offer = *shared.update.lock();
  if (!offer) return kNull;
  return json::to_compact(json::Object{{"version", offer->latest}});
}

// An asynchronous command: `body` runs on the shell's async runner.
void run_async(shell::Reply reply, std::function<Answer()> body) {
  // The reply is moved into the task and called there with body's answer.
  shell::spawn([reply = std::move(reply), body = std::move(body)] { reply(body()); });
}

// An asynchronous command whose work blocks: `body` runs on the blocking pool.
void run_blocking(shell::Reply reply, std::function<Answer()> body) {
  // A failure reported by the pool itself becomes an error answer, just like an error returned by
  // body.
  shell::spawn_blocking<Answer>(std::move(body), [reply = std::move(reply)](std::expected<Answer, std::string> ran) {
    reply(ran ? std::move(*ran) : Answer(std::unexpected(ran.error())));
  });
}

// Runs on a worker thread. The window is opened on the main thread, and this call blocks until
// that is done, passing on its error.
Answer open_feedback_from_worker(const shell::AppHandle& app) {
  auto opened = shell::run_on_main_and_wait(app, [](const shell::AppHandle& app) -> shell::Outcome {
    return window::open_feedback_window(app);
  });
  if (!opened) return std::unexpected(opened.error());
  return kNull;
}

}  // namespace

shell::Dispatch dispatch_command(const shell::AppHandle& app, shell::CommandCall call, shell::Reply reply) {
  const std::string& name = call.name;
  static const std::string_view known[] = {"daemon_view", "fix", "feedback_send", "desktop_get_prefs",
                                           "desktop_set_pref", "desktop_send_feedback", "desktop_update_available",
                                           "desktop_update_install"};
  // Only names in `known` are handled here; every listed name returns Handled, whatever becomes of
  // its arguments.
  if (std::find(std::begin(known), std::end(known), name) == std::end(known)) return shell::Dispatch::NotHandled;

  auto args = command_args::parse_args(name, call.args_json);
  if (!args) {
    reply(std::unexpected(args.error()));
    return shell::Dispatch::Handled;
  }
  // Arguments are read before any body runs, as for every command.
  std::optional<PrefChange> pref;
  std::optional<screen::Fix> fix;
  // email is read only after message parsed, and the first error found is the one answered.
  std::expected<std::string, std::string> feedback_message, feedback_email;
  if (name == "fix") {
    auto read = command_args::enum_arg(*args, "fix", kFixNames);
    if (!read) {
      reply(std::unexpected(read.error()));
      return shell::Dispatch::Handled;
    }
    // The index enum_arg gives becomes the Fix with that ordinal; for example "retry" is index 3,
    // the fourth enumerator.
    fix = static_cast<screen::Fix>(*read);
  } else if (name == "feedback_send") {
    feedback_message = command_args::string_arg(*args, "message");
    if (feedback_message) feedback_email = command_args::string_arg(*args, "email");
    if (!feedback_message || !feedback_email) {
      reply(std::unexpected(!feedback_message ? feedback_message.error() : feedback_email.error()));
      return shell::Dispatch::Handled;
    }
  } else if (name == "desktop_set_pref") {
    auto read = read_pref_change(*args);
    if (!read) {
      reply(std::unexpected(read.error()));
      return shell::Dispatch::Handled;
    }
    pref = *read;
  }
  // The lambdas below capture this shared_ptr, so the shared state outlives this call while their
  // work runs.
  auto shared = shell::state<Shared>(app);
  if (name == "daemon_view") {
    reply(daemon_view(*shared));
  } else if (name == "fix") {
    run_async(std::move(reply), [app, shared, fix = *fix]() -> Answer {
      auto done = fix::fix_command(app, shared, fix);
      if (!done) return std::unexpected(done.error());
      return kNull;
    });
  } else if (name == "feedback_send") {
    // The caller's window label and the texts are captured by value, because `call` is gone when
    // the body runs.
    run_blocking(std::move(reply), [shared, caller = call.caller.window_label, message = *feedback_message,
                                    email = *feedback_email]() -> Answer {
      auto sent = feedback::feedback_send(*shared, caller, message, email);
      if (!sent) return std::unexpected(sent.error());
      return json::to_compact(*sent);
    });
  } else if (auto dashboard = bridge::require_dashboard_caller(app, call.caller); !dashboard) {
    reply(std::unexpected(dashboard.error()));
  } else if (name == "desktop_get_prefs") {
    reply(desktop_get_prefs(**dashboard));
  } else if (name == "desktop_set_pref") {
    reply(desktop_set_pref(**dashboard, *pref));
  } else if (name == "desktop_update_available") {
    reply(desktop_update_available(**dashboard));
  } else if (name == "desktop_send_feedback") {
    // Sent to the async runner because open_feedback_from_worker waits for the main thread.
    run_async(std::move(reply), [app] { return open_feedback_from_worker(app); });
  } else {  // desktop_update_install
    // begin_update_install runs here, and its error is answered at once; only install_update goes
    // to the blocking pool.
    auto method = install::begin_update_install(**dashboard);
    if (!method) {
      reply(std::unexpected(method.error()));
    } else {
      // env is copied so the blocking task works on its own copy.
      auto env = shared->target->env;
      shell::spawn_blocking<install::Output>(
          [env, method = *method] { return install::install_update(env, method); },
          [shared, reply = std::move(reply)](std::expected<install::Output, std::string> ran) {
            // finish_update_install sees every result, including a pool failure turned into an
            // error Output, before the reply is sent.
            install::Output result = ran ? std::move(*ran) : install::Output(std::unexpected(ran.error()));
            auto done = install::finish_update_install(*shared, result);
            reply(done ? kNull : Answer(std::unexpected(done.error())));
          });
    }
  }
  return shell::Dispatch::Handled;
}

}  // namespace fernwick_desktop::commands
