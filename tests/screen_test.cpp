/*
 * Checks how the screen module turns a daemon state, and the progress of a repair, into the one
 * Screen the app shows, and how that Screen serialises to JSON. `status_of` builds a `Status` from
 * a mode and six summary counts. The cases pin the summary wording, the screen for each kind of
 * daemon state, and the command offered after a failed repair. They also pin the precedence
 * `current_screen` applies between daemon state, fix state and elapsed time.
 */
#include "screen.h"

#include <gtest/gtest.h>

namespace fernwick_desktop::screen {
namespace {

using namespace daemon_status;
using namespace std::chrono_literals;

// Host and version default so most cases only vary mode and counts.
Status status_of(Mode mode, Summary summary, std::string version = "1.0.0", std::string host = "ws1") {
  Status s;
  s.host = std::move(host);
  s.version = std::move(version);
  s.mode = mode;
  s.summary = summary;
  return s;
}

}  // namespace

// The cases show how the six counts are read: {4, 1, 2, 0, 1, 5} gives "2 of 4 runners busy · 5
// queued · 1 unhealthy". So the first is the runner total, the third busy, the fifth unhealthy and
// the sixth queued. Queued and unhealthy are appended only when nonzero, and "job" is plural for
// zero.
TEST(Screen, SummaryLine) {
  struct Case { Mode mode; Summary s; const char* line; } cases[] = {
      {Mode::Setup, {2, 0, 1, 0, 1, 5}, "Set up Fernwick"},
      {Mode::Drained, {2, 2, 0, 0, 0, 0}, "Paused"},
      {Mode::Draining, {2, 1, 1, 0, 0, 0}, "Pausing \u00b7 finishing 1 job"},
      {Mode::Draining, {2, 2, 0, 0, 0, 0}, "Pausing \u00b7 finishing 0 jobs"},
      {Mode::Active, {0, 0, 0, 0, 0, 3}, "No runners configured \u00b7 3 queued"},
      {Mode::Active, {1, 1, 0, 0, 0, 0}, "1 runner idle"},
      {Mode::Active, {3, 2, 0, 1, 0, 0}, "2 of 3 runners ready"},
      {Mode::Active, {2, 1, 1, 0, 0, 0}, "1 of 2 runners busy"},
      {Mode::Active, {4, 1, 2, 0, 1, 5}, "2 of 4 runners busy \u00b7 5 queued \u00b7 1 unhealthy"},
      {Mode::Drained, {4, 0, 0, 0, 2, 1}, "Paused \u00b7 1 queued \u00b7 2 unhealthy"},
  };
  for (auto& c : cases) EXPECT_EQ(daemon_status::status_summary_line(status_of(c.mode, c.s)), c.line);
}

TEST(Screen, ScreenOfEachState) {
  // A daemon version of "vv1.4.0" shows as "Fernwick 1.4.0", so the leading "v"s are dropped from
  // the detail. The JSON "version" is "0.36.1" in every case, whatever the daemon reports.
  auto running = screen_for_state({Running{status_of(Mode::Active, {1, 1, 0, 0, 0, 0}, "vv1.4.0", "ws1")}});
  EXPECT_EQ(screen_to_json(running),
            R"({"kind":"running","icon":"circle-check","title":"1 runner idle","detail":"Fernwick 1.4.0 · ws1",)"
            R"("command":null,"action":null,"secondary":null,"version":"0.36.1","more":null})");
  auto setup = screen_for_state({Running{status_of(Mode::Setup, {1, 1, 0, 0, 0, 4})}});
  EXPECT_EQ(setup.title, "Set up Fernwick");

  // The install URL passed here is spliced into the curl command the screen offers.
  auto not_installed = screen_for_state({NotInstalled{}}, "https://vendor.test/install.sh");
  EXPECT_EQ(screen_to_json(not_installed),
            R"({"kind":"not-installed","icon":"download","title":"Install Fernwick.","detail":"Fernwick's background )"
            R"(service runs your jobs, and it isn't on this machine yet.","command":"curl --proto '=https' --tlsv1.2 )"
            R"(-fsSL https://vendor.test/install.sh | sh","action":{"fix":"installFernwick","label":"Install…"},)"
            R"("secondary":null,"version":"0.36.1","more":null})");

  // `NotSetUp` and `Stopped` both give a stopped-kind screen. Only the title and the fix differ:
  // `InstallService` for the first, `Start` for the second.
  auto not_set_up = screen_for_state({NotSetUp{"/c", false}});
  EXPECT_EQ(not_set_up.kind, ScreenKind::Stopped);
  EXPECT_EQ(not_set_up.title, "Set up Fernwick.");
  EXPECT_EQ(not_set_up.action, (ScreenAction{Fix::InstallService, "Start Fernwick"}));
  auto stopped = screen_for_state({Stopped{"/c", true}});
  EXPECT_EQ(stopped.title, "Fernwick is stopped.");
  EXPECT_EQ(stopped.action, (ScreenAction{Fix::Start, "Start Fernwick"}));

  // The detail's embedded quotes must come out escaped in the JSON.
  auto broken = screen_for_state({Broken{"bad \"listen\""}});
  EXPECT_EQ(screen_to_json(broken),
            R"({"kind":"broken","icon":"triangle-alert","title":"Fernwick needs attention.","detail":"bad \"listen\"",)"
            R"("command":"fernwick doctor","action":{"fix":"feedback","label":"Send Feedback…"},"secondary":null,)"
            R"("version":"0.36.1","more":null})");

  // Each of the three fields lands somewhere different: the name in the title, the URL in the
  // detail and the error text in "more".
  auto unreachable = screen_for_state({Unreachable{"box", "http://box:8825", "timed out"}});
  EXPECT_EQ(unreachable.title, "Can't reach box.");
  EXPECT_EQ(unreachable.detail,
            "Fernwick at http://box:8825 isn't answering. Check that the machine is on and on this network.");
  EXPECT_EQ(unreachable.more, "timed out");
  EXPECT_FALSE(unreachable.secondary);
}

// The repair output is scanned for an `enable-linger` hint. The word after it becomes the user,
// without a trailing backquote, and the first of two names wins. A name on the next line is
// ignored in favour of $USER. A bus error without a name also yields the $USER command, and any
// other output yields "fernwick doctor". A failed install ignores all this and offers the curl
// command.
TEST(Screen, FailedRepairs) {
  struct Case { std::string output; Fix fix; std::string title, command; } cases[] = {
      {"Failed to connect to bus; run loginctl enable-linger alice` to fix", Fix::Start, "Couldn't start Fernwick.",
       "sudo loginctl enable-linger alice"},
      {"Failed to connect to bus: No medium found", Fix::InstallService, "Couldn't start Fernwick.",
       "sudo loginctl enable-linger $USER"},
      {"no systemd user session; enable-linger \nbob", Fix::Start, "Couldn't start Fernwick.",
       "sudo loginctl enable-linger $USER"},
      {"org.freedesktop.systemd1 missing; enable-linger carol enable-linger dave", Fix::Start,
       "Couldn't start Fernwick.", "sudo loginctl enable-linger carol"},
      {"unit failed", Fix::Start, "Couldn't start Fernwick.", "fernwick doctor"},
      {"Failed to connect to bus", Fix::InstallFernwick, "Couldn't install Fernwick.",
       "curl --proto '=https' --tlsv1.2 -fsSL https://i.test/install.sh | sh"},
  };
  for (auto& c : cases) {
    Screen s = screen_for_failed_fix(c.output, c.fix, "https://i.test/install.sh");
    EXPECT_EQ(s.kind, ScreenKind::Failed);
    EXPECT_EQ(s.title, c.title) << c.output;
    EXPECT_EQ(s.command, c.command) << c.output;
    EXPECT_EQ(s.more, c.output);
    EXPECT_EQ(s.action, (ScreenAction{Fix::Feedback, "Send Feedback\u2026"}));
    EXPECT_EQ(s.secondary, (ScreenAction{Fix::Retry, "Try Again"}));
  }
}

// `FixState` is built as {failures, start time, fix in progress}. A running daemon hides a
// recorded failure, while other states show it. An install in progress outranks a broken daemon. A
// stopped daemon reads as starting until 30 s after the start: 29.9 s still starts, exactly 30 s
// fails. A start time in the future counts as still starting.
TEST(Screen, ScreenOfTheMoment) {
  auto now = std::chrono::steady_clock::now();
  DaemonState running{Running{status_of(Mode::Active, {1, 1, 0, 0, 0, 0})}};
  DaemonState stopped{Stopped{"/c", true}};
  DaemonState broken{Broken{"x"}};
  DaemonState not_installed{NotInstalled{}};
  FixState failed{{{"boom", Fix::Start}}, {}, {}};
  FixState installing{{}, {}, Fix::InstallFernwick};
  auto started = [&](auto ago) { return FixState{{}, now - ago, {}}; };
  struct Case { const DaemonState& state; FixState fixes; const char* title; } cases[] = {
      {running, failed, "1 runner idle"},
      {not_installed, failed, "Couldn't start Fernwick."},
      {broken, installing, "Installing Fernwick\u2026"},
      {broken, {}, "Fernwick needs attention."},
      {stopped, {}, "Starting Fernwick\u2026"},
      {stopped, started(29900ms), "Starting Fernwick\u2026"},
      {stopped, started(30s), "Couldn't start Fernwick."},
      {stopped, FixState{{}, now + 5s, {}}, "Starting Fernwick\u2026"},
  };
  for (auto& c : cases) EXPECT_EQ(current_screen(c.state, c.fixes, now).title, c.title);
  EXPECT_EQ(current_screen(stopped, started(31s), now).more,
            "Fernwick's background service started but didn't answer within 30s.");
  EXPECT_EQ(screen_to_json(current_screen(stopped, {}, now)),
            R"({"kind":"starting","icon":"package","title":"Starting Fernwick…","detail":"","command":null,)"
            R"("action":null,"secondary":null,"version":"0.36.1","more":null})");
}

}  // namespace fernwick_desktop::screen
