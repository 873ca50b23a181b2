/*
 * Checks `make_status_view`, which condenses daemon state, an optional update offer, an optional
 * notice and the current time into a `StatusView`. The view holds a headline, the offered version,
 * the count of busy runners, the pause/resume toggle and a health value. `running` builds a
 * running state with slots and a name prefix. The last test goes through `Shared` and
 * `post_notice`, so it also covers reading those fields back.
 */
#include "shared.h"

#include <gtest/gtest.h>

namespace fernwick_desktop::shared {
namespace {

using namespace daemon_status;
using namespace std::chrono_literals;

// The prefix defaults to "fw" so slot names such as "fw-a" exercise prefix stripping.
DaemonState running(Mode mode, Summary summary, std::vector<Slot> slots = {}, std::string prefix = "fw") {
  Status s;
  s.host = "h";
  s.version = "1";
  s.mode = mode;
  s.summary = summary;
  s.slots = std::move(slots);
  s.name_prefix = std::move(prefix);
  return {Running{std::move(s)}};
}

}  // namespace

// The third view field is the third summary count, e.g. 2 for {4, 1, 2, 0, 0, 3}. "Update
// available" is appended only to a healthy running headline, but the version is kept in every case
// with an offer. With unhealthy runners, the first slot in "backoff" names the headline, its "fw-"
// prefix stripped. An empty error reads as "failed to start; retrying". A name that is the bare
// prefix, or an empty prefix, leaves the name whole.
TEST(StatusView, HealthToggleAndHeadline) {
  auto now = std::chrono::steady_clock::now();
  channel::UpdateOffer offer{"1.0.0", "1.1.0", "", "", {}};
  struct Case {
    DaemonState state;
    std::optional<channel::UpdateOffer> offer;
    StatusView view;
  } cases[] = {
      {running(Mode::Active, {4, 1, 2, 0, 0, 3}), offer,
       {"2 of 4 jobs running \u00b7 3 waiting \u00b7 Update available", "1.1.0", 2, ToggleState::Pause, Health::Healthy}},
      {running(Mode::Active, {4, 4, 0, 0, 1, 0}), {},
       {"0 of 4 jobs running", {}, 0, ToggleState::Pause, Health::NeedsAttention}},
      {running(Mode::Active, {2, 1, 0, 0, 1, 0}, {{"fw-a", "idle", ""}, {"fw-runner-1", "backoff", ""}, {"fw-b", "backoff", "x"}}),
       offer, {"runner-1 \u2014 failed to start; retrying", "1.1.0", 0, ToggleState::Pause, Health::NeedsAttention}},
      {running(Mode::Active, {1, 0, 0, 0, 1, 0}, {{"fw-", "backoff", "no image"}}), {},
       {"fw- \u2014 no image", {}, 0, ToggleState::Pause, Health::NeedsAttention}},
      {running(Mode::Active, {1, 0, 0, 0, 1, 0}, {{"fw", "backoff", "e"}}), {},
       {"fw \u2014 e", {}, 0, ToggleState::Pause, Health::NeedsAttention}},
      {running(Mode::Active, {1, 0, 0, 0, 1, 0}, {{"fw-a", "backoff", "e"}}, ""), {},
       {"fw-a \u2014 e", {}, 0, ToggleState::Pause, Health::NeedsAttention}},
      {running(Mode::Drained, {2, 2, 0, 0, 0, 0}), {},
       {"0 of 2 jobs running", {}, 0, ToggleState::Resume, Health::Paused}},
      {running(Mode::Setup, {2, 0, 1, 0, 0, 0}), offer,
       {"Set up Fernwick to start running jobs.", "1.1.0", 1, ToggleState::Disabled, Health::NotSetUp}},
      {{Unreachable{"n", "u", "e"}}, {},
       {"Fernwick's background service isn't running.", {}, 0, ToggleState::Disabled, Health::NotConnected}},
      {{Stopped{"c", false}}, offer,
       {"Fernwick's background service isn't running.", "1.1.0", 0, ToggleState::Disabled, Health::NotConnected}},
      {{NotInstalled{}}, {}, {"Set up Fernwick to start running jobs.", {}, 0, ToggleState::Disabled, Health::NotSetUp}},
      {{Broken{"x"}}, {}, {"Fernwick needs attention.", {}, 0, ToggleState::Disabled, Health::NeedsAttention}},
  };
  // No notice is passed, so every headline here comes from the state alone.
  for (auto& c : cases) EXPECT_EQ(make_status_view(c.state, c.offer, std::nullopt, now), c.view) << c.view.headline;
}

// A notice replaces the headline while it is younger than 10 s. At exactly 10 s the state's
// headline returns, and a negative age still counts as fresh.
TEST(StatusView, FreshNoticeWinsForTenSeconds) {
  auto now = std::chrono::steady_clock::now();
  DaemonState state{Broken{"x"}};
  auto headline = [&](auto age) {
    return make_status_view(state, {}, Notice{"Update failed: boom", now - age}, now).headline;
  };
  EXPECT_EQ(headline(9900ms), "Update failed: boom");
  EXPECT_EQ(headline(-3s), "Update failed: boom");  // posted "in the future"
  EXPECT_EQ(headline(10s), "Fernwick needs attention.");
}

// `post_notice` joins its two texts with ": ". The offer stored in `shared.update` surfaces as the
// view's version.
TEST(StatusView, ReadsTheSharedFields) {
  Shared shared(nullptr, DaemonState{Stopped{"c", true}}, paths::Prefs{});
  *shared.update.lock() = channel::UpdateOffer{"1", "2.0.0", "", "", {}};
  post_notice(shared, "Pause New Jobs failed", "nope");
  auto view = status_view(shared);
  EXPECT_EQ(view.headline, "Pause New Jobs failed: nope");
  EXPECT_EQ(view.update_version, "2.0.0");
  EXPECT_EQ(health_word(view.health), "Not connected");
}

}  // namespace fernwick_desktop::shared
