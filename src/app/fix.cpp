/*
 * Carries out repairs of this machine's daemon and keeps their record in the shared autofix state.
 * fix_command routes the page's choice. The three runnable repairs go to start_fix_worker, which
 * marks the repair running and starts a detached thread; that thread runs perform_fix, then
 * record_outcome. Retry and Feedback act directly instead. Every change to the record happens
 * under autofix's lock.
 */
#include "app/fix.h"

#include "install.h"

#include <fmt/format.h>

#include "threads.h"
#include "app/window.h"
#include "lib.h"
#include "runner.h"
#include "stderr_line.h"
#include "text.h"

namespace fernwick_desktop::fix {

using daemon_status::DaemonState;
using screen::Fix;

namespace {

// Fails with "fernwick is not installed" when no daemon program is found. The program path must be
// UTF-8; a path that is not is named in lossy text. The config path is passed as lossy text to
// "install-service --config".
std::expected<std::string, std::string> install_service(const paths::Env& env) {
  auto program = daemon_status::find_daemon_program(env);
  if (!program) return std::unexpected(std::string("fernwick is not installed"));
  auto config = paths::daemon_config_path(env);
  if (!config) return std::unexpected(config.error());
  if (!text::is_utf8(*program))
    return std::unexpected(fmt::format("fernwick path {} is not UTF-8", text::lossy(*program)));
  return runner::run_program(*program, {"install-service", "--config", text::lossy(*config)});
}

// `running` is cleared on either outcome, so a finished repair never still shows as running. On
// failure, the error is kept paired with the Fix that failed.
void record_outcome(shared::Shared& shared, Fix fix, const std::expected<std::string, std::string>& outcome) {
  if (!outcome) print_diagnostic(fmt::format("{}: {}", screen::fix_variant_name(fix), outcome.error()));
  auto fixes = shared.autofix.lock();
  fixes->running.reset();
  if (outcome) {
    if (fix != Fix::InstallFernwick) fixes->started_at = std::chrono::steady_clock::now();
    fixes->last_error.reset();
  } else {
    fixes->last_error = std::make_pair(outcome.error(), fix);
  }
}

}  // namespace

std::expected<std::string, std::string> perform_fix(const paths::Env& env, Fix fix) {
  switch (fix) {
    case Fix::Start:
      return runner::run_program("systemctl", {"--user", "start", "fernwick.service"});
    case Fix::InstallService:
      return install_service(env);
    case Fix::InstallFernwick:
      return install::install_fernwick(env);
    case Fix::Retry:
    case Fix::Feedback:
      break;
  }
  // Retry and Feedback are not programs to run, so asking for them here gives an error naming the
  // fix.
  return std::unexpected(fmt::format("{} is not something to run", screen::fix_variant_name(fix)));
}

void run_fix(shared::SharedHandle shared, Fix fix) {
  auto outcome = perform_fix(shared->target->env, fix);
  record_outcome(*shared, fix, outcome);
}

void start_fix_worker(shared::SharedHandle shared, Fix fix) {
  shared->autofix.lock()->running = fix;
  // The thread gets its own copy of the handle, keeping the shared state alive until run_fix
  // returns.
  auto started = threads::try_spawn_detached([worker = shared, fix]() mutable { run_fix(std::move(worker), fix); });
  // Without this, `running` would stay set with no worker to clear it.
  if (!started) record_outcome(*shared, fix, std::unexpected(std::string("failed to spawn thread")));
}

std::expected<void, std::string> fix_command(const shell::AppHandle& app, const shared::SharedHandle& shared, Fix fix) {
  switch (fix) {
    case Fix::Start:
    case Fix::InstallService:
    case Fix::InstallFernwick:
      start_fix_worker(shared, fix);
      return {};
    // Clearing all three fields makes clear_finished_fix report that nothing is recorded, so
    // automatic_fix may choose a repair again.
    case Fix::Retry: {
      auto fixes = shared->autofix.lock();
      fixes->last_error.reset();
      fixes->started_at.reset();
      fixes->running.reset();
      return {};
    }
    case Fix::Feedback:
      return shell::run_on_main_and_wait(app, [](const shell::AppHandle& a) { return window::open_feedback_window(a); });
  }
  return {};
}

bool clear_finished_fix(shared::Shared& shared, const DaemonState& state) {
  auto fixes = shared.autofix.lock();
  // While a repair is still running, its record is kept even if the daemon already runs.
  if (state.is<daemon_status::Running>() && !fixes->running) {
    fixes->last_error.reset();
    fixes->started_at.reset();
  }
  return !fixes->running && !fixes->last_error && !fixes->started_at;
}

std::optional<Fix> automatic_fix(const DaemonState& state, bool nothing_recorded) {
  if (!nothing_recorded) return std::nullopt;
  if (const auto* s = state.as<daemon_status::NotSetUp>()) return s->unit_exists ? Fix::Start : Fix::InstallService;
  if (const auto* s = state.as<daemon_status::Stopped>()) return s->unit_exists ? Fix::Start : Fix::InstallService;
  return std::nullopt;
}

}  // namespace fernwick_desktop::fix
