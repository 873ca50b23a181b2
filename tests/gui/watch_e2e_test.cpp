// The built program watching the fake daemon, as a user runs it under Xvfb
// with a private D-Bus session: the desktop notifications a notification
// service of the test's own receives, the start of a stopped daemon through
// a fake systemctl, a notification service that fails while the watcher
// keeps its rhythm, and a daemon that lists thousands of runners in back-off.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/bus/session_bus.h"
#include "support/fake_daemon.h"
#include "support/launch.h"
#include "support/test_util.h"

namespace fernwick_desktop::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kToken = "0123456789abcdef0123456789abcdef-token";

struct SlotRow {
  std::string name, state, last_error;
};

// A running daemon's status with the prefix "ci"; `events` are JSON objects.
std::string status_body(const std::vector<SlotRow>& slots, const std::vector<std::string>& events = {}) {
  std::string body = R"({"host":"h","version":"1.0.0","mode":"active","namePrefix":"ci",)"
                     R"("summary":{"slots":)" + std::to_string(slots.size()) +
                     R"(,"idle":0,"busy":0,"starting":0,"unhealthy":0},"slots":[)";
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (i) body += ",";
    body += R"({"name":)" + json_quote(slots[i].name) + R"(,"state":)" + json_quote(slots[i].state) +
            R"(,"lastError":)" + json_quote(slots[i].last_error) + "}";
  }
  body += R"(],"events":[)";
  for (std::size_t i = 0; i < events.size(); ++i) body += (i ? "," : "") + events[i];
  return body + "]}";
}

std::string job_failed(int seq, const std::string& job) {
  return R"({"seq":)" + std::to_string(seq) + R"(,"slot":"ci-linux-1","kind":"job_finished","message":)" +
         json_quote("job " + job + " completed with result: failed") + "}";
}

class Watch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon.ok()) << daemon.error();
    ASSERT_FALSE(bus.address().empty());
    write_daemon_home(home.path(), daemon, kToken, "abc");
  }

  std::map<std::string, std::string> env() const {
    auto e = desktop_env(home.path());
    e["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    return e;
  }
  std::string err_file(const std::string& name) const { return home / name; }
  std::size_t polls() const { return daemon.count("GET", "/api/status"); }
  std::size_t dashboard_requests() const { return daemon.count("GET", "/"); }

  // Waits until a pass has fetched after this moment and the pass after it
  // has begun, so everything the first one does is done.
  bool two_more_passes() { return daemon.wait_for("GET", "/api/status", polls() + 2, 20s); }
  // After a launch with `before` fetches logged: the start-up fetch, the
  // first pass (the baseline) and the start of the second are in.
  bool first_pass_done(std::size_t before) { return daemon.wait_for("GET", "/api/status", before + 3, 30s); }

  // The daemon stops answering but its address still logs each attempt, so
  // the passes can be counted while it is down.
  void stop_daemon() {
    daemon.set_reply("GET", "/api/status", Reply{.drop = true});
    daemon.set_reply("GET", "/api/peer/identity", Reply{.drop = true});
  }
  void start_daemon(std::string body) {
    daemon.set_status_body(std::move(body));
    daemon.clear_reply("GET", "/api/status");
    daemon.clear_reply("GET", "/api/peer/identity");
  }

  // What the daemon saw, with the time of each request since the first, for
  // a failure's message.
  std::string log() const {
    std::string out = "the daemon saw:";
    auto seen = daemon.requests();
    for (const auto& r : seen)
      out += fmt::format("\n  {:>6} ms {} {}", std::chrono::duration_cast<std::chrono::milliseconds>(r.received - seen.front().received).count(), r.method, r.target);
    return out + "\n";
  }

  void write_unit_file() { write_file(home / ".config/systemd/user/fernwick.service", "[Service]\n"); }

  // When each status fetch came in; the same log that polls() counts.
  std::vector<Clock::time_point> poll_times() {
    std::vector<Clock::time_point> times;
    for (const auto& r : daemon.requests())
      if (r.method == "GET" && r.path == "/api/status") times.push_back(r.received);
    return times;
  }

  TempDir home;
  // The program's session bus: one that starts no notification server the
  // machine has installed, so "nobody owns the name" holds on a desktop too.
  PrivateBus bus;

 protected:
  FakeDaemon daemon{FakeDaemonOptions{.token = kToken, .machine_id = "abc"}};
};

// One daemon's life, pass after pass from a baseline of two idle runners;
// each step lists the notifications it adds. The second stop, the re-entered
// back-off and the failure with the same sequence number fall within 600 s of
// the first ones: nothing again.
TEST_F(Watch, NotifiesEachChangeOnceAndNothingWithNotificationsOff) {
  const SlotRow idle1{"ci-linux-1", "idle", ""}, idle2{"ci-linux-2", "idle", ""};
  const SlotRow backoff2{"ci-linux-2", "backoff", "disk full"};
  struct Step {
    const char* what;
    std::optional<std::string> status;  // none: the daemon stops answering
    std::vector<NotificationCall> adds;
  } steps[] = {
      {"runner enters back-off", status_body({idle1, backoff2}),
       {program_notification("linux-2 needs attention", "disk full")}},
      {"a job fails, the runner stays in back-off", status_body({idle1, backoff2}, {job_failed(1, "build-7")}),
       {program_notification("A job failed on h", "build-7 failed. Open Fernwick to see its log.")}},
      {"daemon stops", std::nullopt,
       {program_notification("Fernwick's background service stopped", "It restarts automatically.")}},
      {"daemon back with a fresh log", status_body({idle1, idle2}), {}},
      {"back-off and a failure at seq 1 again", status_body({idle1, backoff2}, {job_failed(1, "build-9")}), {}},
      {"daemon stops again", std::nullopt, {}},
  };

  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "notifications on" : "notifications off");
    TempDir config;
    auto e = env();
    e["XDG_CONFIG_HOME"] = config.path();
    if (!on) write_file(config / "fernwick-desktop/settings.json", R"({"notifications": false})", 0600);
    start_daemon(status_body({idle1, idle2}));
    FakeNotifications service(bus.address());
    ASSERT_TRUE(service.owns_name());

    std::size_t before = polls();
    Launch app({}, e, err_file("app.err"));
    ASSERT_TRUE(first_pass_done(before)) << app.err();
    std::vector<NotificationCall> expected;
    for (const Step& step : steps) {
      SCOPED_TRACE(step.what);
      if (step.status) {
        start_daemon(*step.status);
      } else {
        stop_daemon();
      }
      if (on) {
        expected.insert(expected.end(), step.adds.begin(), step.adds.end());
        EXPECT_EQ(service.wait_for(expected.size()), expected) << app.err();
      }
      ASSERT_TRUE(two_more_passes()) << app.err();
      EXPECT_EQ(service.calls(), on ? expected : std::vector<NotificationCall>{}) << app.err();
    }
    EXPECT_TRUE(app.running());
    EXPECT_EQ(app.err().find("Notification failed"), std::string::npos) << app.err();
  }
}

// The dashboard turns notifications on once the test says so, through the
// bridge's setPref, and reports it with GET /turned-on.
const std::string kTurningOnDashboard = R"(<!doctype html><title>dashboard</title><script>
addEventListener("fernwick-desktop-ready", function () {
  var ask = function () {
    fetch("/turn-on").then(function (r) { return r.text(); }).then(function (said) {
      if (said !== "yes") return setTimeout(ask, 200);
      window.fernwickDesktop.setPref("notifications", true).then(function () { fetch("/turned-on"); });
    }, function () { setTimeout(ask, 200); });
  };
  ask();
});
</script>)";

// What was noticed while notifications were off is remembered, not queued:
// turning them on sends none of it, nor its return within 600 s; what is
// new after that is sent.
TEST_F(Watch, TurningNotificationsOnDoesNotReplay) {
  const SlotRow idle{"ci-linux-2", "idle", ""}, backoff{"ci-linux-2", "backoff", "disk full"};
  write_file(home / ".config/fernwick-desktop/settings.json", R"({"notifications": false})", 0600);
  daemon.set_reply("GET", "/", Reply{.body = kTurningOnDashboard, .content_type = "text/html"});
  start_daemon(status_body({idle}));
  FakeNotifications service(bus.address());
  ASSERT_TRUE(service.owns_name());
  std::size_t before = polls();
  Launch app({}, env(), err_file("app.err"));
  ASSERT_TRUE(first_pass_done(before)) << app.err();

  start_daemon(status_body({backoff}));
  ASSERT_TRUE(two_more_passes()) << app.err();
  daemon.set_reply("GET", "/turn-on", Reply{.body = "yes", .content_type = "text/plain"});
  ASSERT_TRUE(daemon.wait_for("GET", "/turned-on", 1, 30s)) << app.err();
  ASSERT_TRUE(two_more_passes()) << app.err();
  EXPECT_EQ(service.calls(), std::vector<NotificationCall>{}) << "nothing replayed";

  start_daemon(status_body({idle}));
  ASSERT_TRUE(two_more_passes()) << app.err();
  start_daemon(status_body({backoff}));
  ASSERT_TRUE(two_more_passes()) << app.err();
  EXPECT_EQ(service.calls(), std::vector<NotificationCall>{}) << "the same back-off within 600 s";

  stop_daemon();
  EXPECT_EQ(service.wait_for(1),
            std::vector<NotificationCall>{
                program_notification("Fernwick's background service stopped", "It restarts automatically.")})
      << app.err();
}

// A fake systemctl first on PATH that records its arguments, says `say` on
// standard error and ends with `status`; `then` runs before it ends.
void write_systemctl(const std::string& home, const std::string& say, int status, const std::string& then = "") {
  write_script(home + "/bin/systemctl", "printf '%s\\n' \"$*\" >> '" + home + "/systemctl.log'\n" + then +
                                            (say.empty() ? "" : "echo '" + say + "' >&2\n") + "exit " +
                                            std::to_string(status) + "\n");
}

TEST_F(Watch, AStoppedDaemonIsStartedAndTheWindowMovesToTheDashboard) {
  // The daemon's fixed address from its configuration, with nothing on it
  // until the fake systemctl has run.
  std::uint16_t port = 0;
  {
    FakeDaemon placeholder(FakeDaemonOptions{.token = kToken, .machine_id = "abc"});
    ASSERT_TRUE(placeholder.ok());
    port = placeholder.port();
    write_daemon_home(home.path(), placeholder, kToken, "abc");
  }
  // Held from other tests' listeners until the daemon is started there.
  auto held = hold_port(false, port);
  write_unit_file();
  write_systemctl(home.path(), "", 0, "touch '" + (home / "started") + "'\n");

  Launch app({}, env(), err_file("app.err"));
  ASSERT_TRUE(eventually([&] { return read_file(home / "started").has_value(); })) << app.err();
  EXPECT_EQ(read_file(home / "systemctl.log"), "--user start fernwick.service\n");

  FakeDaemon started(FakeDaemonOptions{.port = port, .token = kToken, .machine_id = "abc"});
  ASSERT_TRUE(started.ok()) << started.error();
  started.set_status_body(status_body({{"ci-linux-1", "idle", ""}}));
  // The window leaves the status page for the dashboard's overview.
  EXPECT_TRUE(started.wait_for("GET", "/", 1, 20s)) << app.err();
  EXPECT_TRUE(app.running());
  EXPECT_EQ(read_file(home / "systemctl.log"), "--user start fernwick.service\n");
}

// The daemon comes back while the window shows the status page, and its
// dashboard is slow to answer: the passes meanwhile leave that pending load
// alone, so it is asked for once and then loads. The answer is held until
// the passes have run, as the page reloads once it loads (a first token),
// which a look after the answer could not tell from a second request.
TEST_F(Watch, ASlowDashboardIsNavigatedToOnce) {
  stop_daemon();
  std::size_t before = polls();
  Launch app({}, env(), err_file("app.err"));
  ASSERT_TRUE(first_pass_done(before)) << app.err();

  const Reply page{.body = "<!doctype html><title>dashboard</title><p>dashboard", .content_type = "text/html"};
  Reply held = page;
  held.hold = true;
  daemon.set_reply("GET", "/", held);
  start_daemon(status_body({{"ci-linux-1", "idle", ""}}));
  ASSERT_TRUE(daemon.wait_for("GET", "/", 1, 30s)) << app.err();
  // Two whole passes while it is pending; each would have started it again.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(two_more_passes()) << app.err();
  EXPECT_EQ(dashboard_requests(), 1u) << log() << app.err();
  EXPECT_EQ(daemon.answered("GET", "/"), 0u);

  daemon.set_reply("GET", "/", page);
  daemon.release_held();
  EXPECT_TRUE(eventually([&] { return daemon.answered("GET", "/") >= 1; })) << app.err();
  EXPECT_TRUE(app.running());
}

TEST_F(Watch, AFailingSystemctlLeavesItsFailureAndIsNotTriedAgain) {
  stop_daemon();
  write_unit_file();
  write_systemctl(home.path(), "Failed to start fernwick.service: Unit fernwick.service not found.", 5);

  Launch app({}, env(), err_file("app.err"));
  const std::string line =
      "fernwick desktop: Start: `systemctl --user start fernwick.service` failed (exit status: 5): "
      "Failed to start fernwick.service: Unit fernwick.service not found.\n";
  ASSERT_TRUE(eventually([&] { return app.err().find(line) != std::string::npos; })) << app.err();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(two_more_passes()) << app.err();
  EXPECT_EQ(read_file(home / "systemctl.log"), "--user start fernwick.service\n");
  EXPECT_EQ(dashboard_requests(), 0u);
  EXPECT_TRUE(app.running());
}

// A notification that fails becomes the notice line; the watcher's passes
// go on every 2 s meanwhile, also while a call waits 5 s for its answer.
TEST_F(Watch, AFailedNotificationIsANoticeAndThePassesGoOn) {
  struct Case {
    const char* what;
    std::optional<NotifyAnswer> service;  // none: nobody owns the name
  } cases[] = {{"no notification service", std::nullopt}, {"a service that never answers", NotifyAnswer::Never}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start_daemon(status_body({{"ci-linux-1", "idle", ""}}));
    std::optional<FakeNotifications> service;
    if (c.service) {
      service.emplace(bus.address(), *c.service);
      ASSERT_TRUE(service->owns_name());
    }
    std::size_t launched = polls();
    Launch app({}, env(), err_file("app.err"));
    ASSERT_TRUE(first_pass_done(launched)) << app.err();

    start_daemon(status_body({{"ci-linux-1", "backoff", ""}}));
    std::size_t before = poll_times().size();
    const std::string notice = "fernwick desktop: Notification failed: show a notification: ";
    ASSERT_TRUE(eventually([&] { return app.err().find(notice) != std::string::npos; })) << app.err();
    if (service) {
      EXPECT_EQ(service->calls().size(), 1u);
    }
    ASSERT_TRUE(two_more_passes()) << app.err();

    auto times = poll_times();
    ASSERT_GE(times.size(), before + 2);
    for (std::size_t i = before; i < times.size(); ++i)
      EXPECT_LT(times[i] - times[i - 1], 4500ms) << "between fetches " << i - 1 << " and " << i;
    if (c.service) {
      EXPECT_GE(times.size() - before, 3u) << "passes while the call waited 5 s";
    }
    // Once: the runner stays in back-off, and a failed call is not retried.
    EXPECT_EQ(app.err().find("Notification failed", app.err().find(notice) + notice.size()), std::string::npos)
        << app.err();
    EXPECT_TRUE(app.running());
  }
}

// The number of threads of process `pid` (0 when it is gone).
std::size_t thread_count(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
  return 0;
}

// Whatever answers at the daemon's address decides how many runners it
// lists: 2000 newly in back-off give the first three and one notification for
// the rest; while the server holds every call, the program's threads stay
// few, and the passes keep their 2 s rhythm.
TEST_F(Watch, ThousandsOfRunnersInBackOffGiveAHandfulOfNotifications) {
  std::vector<SlotRow> idle, backoff;
  for (int i = 0; i < 2000; ++i) {
    std::string name = fmt::format("ci-linux-{:04}", i);
    idle.push_back({name, "idle", ""});
    backoff.push_back({name, "backoff", i == 1 ? std::string(5000, 'e') : ""});
  }
  start_daemon(status_body(idle));
  FakeNotifications service(bus.address(), NotifyAnswer::Never);
  ASSERT_TRUE(service.owns_name());
  std::size_t launched = polls();
  Launch app({}, env(), err_file("app.err"));
  ASSERT_TRUE(first_pass_done(launched)) << app.err();
  std::size_t threads_before = thread_count(app.pid());
  ASSERT_GT(threads_before, 0u);

  start_daemon(status_body(backoff));
  std::size_t before = poll_times().size();
  const std::string retry = "Its runner failed to start; Fernwick will retry.";
  std::vector<NotificationCall> expected{
      program_notification("linux-0000 needs attention", retry),
      program_notification("linux-0001 needs attention", std::string(599, 'e') + "\u2026"),
      program_notification("linux-0002 needs attention", retry),
      program_notification("1997 more runners need attention", "Open Fernwick to see them."),
  };
  // The four arrive together (a sender each) and are held; meanwhile the
  // passes go on and the thread count is watched.
  std::size_t most_threads = 0;
  ASSERT_TRUE(eventually([&] {
    most_threads = std::max(most_threads, thread_count(app.pid()));
    return service.calls().size() >= expected.size();
  })) << app.err();
  std::size_t passes_seen = polls();
  ASSERT_TRUE(eventually([&] {
    most_threads = std::max(most_threads, thread_count(app.pid()));
    return polls() >= passes_seen + 2;
  })) << app.err();
  // Four senders at once: the server may take them in any order.
  auto by_summary = [](const NotificationCall& a, const NotificationCall& b) { return a.summary < b.summary; };
  auto calls = service.calls();
  std::ranges::sort(calls, by_summary);
  std::ranges::sort(expected, by_summary);
  EXPECT_EQ(calls, expected) << app.err();
  // The program's own threads come and go a little (GLib, WebKit); the
  // senders add at most four.
  EXPECT_LE(most_threads, threads_before + 12) << "threads before: " << threads_before;

  auto times = poll_times();
  ASSERT_GE(times.size(), before + 2);
  for (std::size_t i = before; i < times.size(); ++i)
    EXPECT_LT(times[i] - times[i - 1], 4500ms) << "between fetches " << i - 1 << " and " << i;
  EXPECT_TRUE(app.running()) << app.err();
}

}  // namespace
}  // namespace fernwick_desktop::testing
