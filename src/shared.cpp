/*
 * Helpers over the windowed process's Shared record: posting notices, changing preferences, and
 * building the status view for the tray and menus. make_status_view is pure and works on copies.
 * status_view gathers those copies from the record's locks. A fresh notice takes over the headline
 * for ten seconds; after that the headline follows the daemon state again.
 */
#include "shared.h"

#include <unistd.h>

#include <fmt/format.h>

#include "stderr_line.h"

namespace fernwick_desktop::shared {

using namespace daemon_status;

void post_notice(Shared& shared, std::string_view title, std::string_view detail) {
  std::string text = fmt::format("{}: {}", title, detail);
  print_diagnostic(text);
  // A later notice replaces an earlier one. Its timestamp starts the ten-second headline window.
  Notice notice{std::move(text), std::chrono::steady_clock::now()};
  *shared.notice.lock() = std::move(notice);
}

std::expected<void, std::string> change_prefs(Shared& shared, const std::function<void(paths::Prefs&)>& change) {
  // The lock is held through both the change and the save, so two changes never interleave.
  auto prefs = shared.prefs.lock();
  change(*prefs);
  auto path = paths::settings_path(shared.target->env);
  if (!path) return std::unexpected(path.error());
  return paths::save_prefs(*path, *prefs);
}

std::string_view health_word(Health health) {
  static constexpr std::string_view words[] = {"Healthy", "Paused", "Needs attention", "Not connected", "Not set up"};
  return words[static_cast<int>(health)];
}

std::string jobs_running_line(const Status& status) {
  std::string line = fmt::format("{} of {} jobs running", status.summary.busy, status.summary.slots);
  // Example: busy 2, slots 4 and queued 3 give "2 of 4 jobs running · 3 waiting". When nothing is
  // queued, the tail is left off.
  if (status.summary.queued_jobs != 0) line += fmt::format(" \u00b7 {} waiting", status.summary.queued_jobs);
  return line;
}

StatusView make_status_view(const DaemonState& state, const std::optional<channel::UpdateOffer>& offer,
                            const std::optional<Notice>& notice, std::chrono::steady_clock::time_point now) {
  StatusView view;
  const Running* running = state.as<Running>();
  if (running) {
    const Status& s = running->status;
    switch (s.mode) {
      case Mode::Draining:
      case Mode::Drained:
        view.health = Health::Paused;
        view.toggle = ToggleState::Resume;
        break;
      case Mode::Setup:
        view.health = Health::NotSetUp;
        view.toggle = ToggleState::Disabled;
        break;
      case Mode::Active:
        // Any unhealthy slot marks an active daemon as needing attention. States other than
        // Running keep the Disabled toggle and zero running jobs.
        view.health = s.summary.unhealthy > 0 ? Health::NeedsAttention : Health::Healthy;
        view.toggle = ToggleState::Pause;
        break;
    }
    view.running = s.summary.busy;
  } else if (state.is<NotInstalled>() || state.is<NotSetUp>()) {
    view.health = Health::NotSetUp;
  } else if (state.is<Broken>()) {
    view.health = Health::NeedsAttention;
  } else {
    view.health = Health::NotConnected;
  }
  if (offer) view.update_version = offer->latest;

  // A notice posted 4s ago is fresh, and one posted 10s ago is not. A posting time after now also
  // counts as fresh.
  bool fresh = notice && (notice->posted_at > now || now - notice->posted_at < std::chrono::seconds(10));
  if (fresh) {
    view.headline = notice->text;
  } else if (state.is<NotInstalled>() || state.is<NotSetUp>() || (running && running->status.mode == Mode::Setup)) {
    view.headline = "Set up Fernwick to start running jobs.";
  } else if (state.is<Stopped>() || state.is<Unreachable>()) {
    view.headline = "Fernwick's background service isn't running.";
  } else if (state.is<Broken>()) {
    view.headline = "Fernwick needs attention.";
  } else {
    // Reached only when no earlier branch matched, and read as Running. The first slot in
    // "backoff" state takes the headline.
    const Status& s = running->status;
    const Slot* backoff = nullptr;
    for (const auto& slot : s.slots)
      if (slot.state == "backoff") {
        backoff = &slot;
        break;
      }
    if (backoff) {
      view.headline = fmt::format("{} \u2014 {}", daemon_status::runner_short_name(s.name_prefix, backoff->name),
                                  backoff->last_error.empty() ? "failed to start; retrying" : backoff->last_error);
    } else {
      view.headline = jobs_running_line(s);
      if (offer) view.headline += " \u00b7 Update available";
    }
  }
  return view;
}

StatusView status_view(Shared& shared) {
  // Each lock is released once its field is copied, so the view is built with no lock held.
  DaemonState state = *shared.state.lock();
  std::optional<channel::UpdateOffer> offer = *shared.update.lock();
  std::optional<Notice> notice = *shared.notice.lock();
  return make_status_view(state, offer, notice, std::chrono::steady_clock::now());
}

}  // namespace fernwick_desktop::shared
