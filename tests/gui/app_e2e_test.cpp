// The built program as a user starts it, under Xvfb with a private D-Bus
// session and the fake daemon on 127.0.0.1: which window opens, single
// instance, --background with and without a tray host, and a tray icon that
// misses its host.
#include <dlfcn.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "gui/x_session.h"
#include "support/bus/session_bus.h"
#include "support/fake_daemon.h"
#include "support/launch.h"
#include "support/test_util.h"

namespace fernwick_desktop::testing {
namespace {

using namespace std::chrono_literals;

const std::string kToken = "0123456789abcdef0123456789abcdef-token";
const std::string kActive =
    R"({"host":"h","version":"1.0.0","mode":"active","summary":{"slots":1,"idle":1,"busy":0,"starting":0,"unhealthy":0}})";

class App : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon.ok()) << daemon.error();
    write_daemon_home(home.path(), daemon, kToken, "abc");
    daemon.set_status_body(kActive);
  }
  std::map<std::string, std::string> env() const { return desktop_env(home.path()); }
  // The program with the indicator library made to lose the race between
  // its bus connection and the tray host's answer (tests/support/bus/
  // tray_race_shim.cpp), on its first try ("first") or on every try ("every").
  std::map<std::string, std::string> losing_env(const char* hold) const {
    std::string preload = TRAY_RACE_SHIM;
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's runtime must come before every other library.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&__asan_address_is_poisoned), &info) && info.dli_fname)
      preload = std::string(info.dli_fname) + ":" + preload;
#endif
    auto e = env();
    e["LD_PRELOAD"] = preload;
    e["TRAY_RACE_HOLD"] = hold;
    return e;
  }
  std::string err_file(const std::string& name) const { return home / name; }
  // The main window loads the dashboard's page from the daemon.
  std::size_t dashboard_loads() const { return daemon.count("GET", "/"); }
  // What the daemon saw, for a failure's message.
  std::string requests() const {
    std::string log = "the daemon saw:";
    for (const auto& r : daemon.requests()) log += "\n  " + r.method + " " + r.target;
    return log + "\n";
  }

  TempDir home;
  FakeDaemon daemon{FakeDaemonOptions{.token = kToken, .machine_id = "abc"}};
};

TEST_F(App, OpensTheDashboardAndASecondLaunchHandsOver) {
  Launch first({}, env(), err_file("first.err"));
  // The first load, then exactly one reload once the token was handed over after the proof.
  ASSERT_TRUE(eventually([&] { return dashboard_loads() >= 2; })) << requests() << first.err();
  EXPECT_GE(daemon.count("GET", "/api/local/proof"), 1u);

  Launch again({}, env(), err_file("again.err"));
  EXPECT_EQ(again.wait(15s), 0) << again.err();
  EXPECT_EQ(again.err(), "");
  Launch quiet({"--background"}, env(), err_file("quiet.err"));
  EXPECT_EQ(quiet.wait(15s), 0) << quiet.err();

  // The watcher keeps polling; showing the window did not fail or reload the page.
  std::size_t polls = daemon.count("GET", "/api/status");
  ASSERT_TRUE(daemon.wait_for("GET", "/api/status", polls + 1, 10s));
  EXPECT_TRUE(first.running());
  EXPECT_EQ(first.err().find("show the window"), std::string::npos) << first.err();
  EXPECT_EQ(dashboard_loads(), 2u);
}

TEST_F(App, WithoutRuntimeDirectoryItRunsAsASecondApp) {
  auto e = env();
  e["XDG_RUNTIME_DIR"] = "";
  Launch app({}, e, err_file("app.err"));
  ASSERT_TRUE(eventually([&] { return dashboard_loads() >= 1; })) << app.err();
  EXPECT_NE(app.err().find("fernwick desktop: XDG_RUNTIME_DIR is not set; a second launch opens a second app\n"),
            std::string::npos)
      << app.err();
}

TEST_F(App, BackgroundWithATrayHostOpensNoWindow) {
  FakeStatusNotifierWatcher host;
  ASSERT_TRUE(host.owns_name());
  Launch app({"--background"}, env(), err_file("app.err"));
  // The first fetch and two watcher passes later, still no window has loaded a page.
  ASSERT_TRUE(daemon.wait_for("GET", "/api/status", 3, 20s)) << app.err();
  EXPECT_TRUE(app.running());
  // The icon registers from the main thread, which a loaded machine may reach
  // after the watcher's first passes.
  EXPECT_TRUE(eventually([&] { return host.items().size() == 1u; }))
      << "the tray icon registers with the host once; seen: " << fmt::format("{}", fmt::join(host.items(), ", "))
      << app.err();
  EXPECT_EQ(host.registrations(), 1u);
  EXPECT_EQ(dashboard_loads(), 0u);
  EXPECT_EQ(app.err().find("showing the window without a tray icon"), std::string::npos) << app.err();

  // "Open Fernwick" from a second launch builds the window on demand.
  Launch again({}, env(), err_file("again.err"));
  EXPECT_EQ(again.wait(15s), 0);
  EXPECT_TRUE(eventually([&] { return dashboard_loads() >= 1; })) << app.err();
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST_F(App, ATrayIconThatMissedItsHostIsMadeAgain) {
  FakeStatusNotifierWatcher host;
  ASSERT_TRUE(host.owns_name());
  Launch app({"--background"}, losing_env("first"), err_file("app.err"));
  // The second icon registers; the watcher starts once the tray is settled,
  // and after its first passes no window was opened.
  ASSERT_TRUE(eventually([&] { return host.registrations() >= 1u; })) << app.err();
  ASSERT_TRUE(daemon.wait_for("GET", "/api/status", 3, 20s)) << app.err();
  EXPECT_NE(app.err().find("tray race shim: the indicator's bus connection 1 arrived after its proxy call\n"),
            std::string::npos)
      << "the first try lost the race: " << app.err();
  EXPECT_EQ(host.registrations(), 1u);
  ASSERT_EQ(host.items().size(), 1u);
  EXPECT_EQ(dashboard_loads(), 0u);
  EXPECT_EQ(app.err().find("did not register"), std::string::npos) << app.err();
  // The lost race is handled: GIO's complaint about it is not the user's.
  EXPECT_EQ(app.err().find("CRITICAL"), std::string::npos) << app.err();

  // The icon that registered carries the whole menu, which the dropped
  // first icon did not take with it; its Quit ends the program cleanly.
  TrayMenu tray(*host.items().begin());
  ASSERT_TRUE(tray.ok()) << tray.error();
  auto rows = tray.rows();
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 10u);
  auto quit = tray.row("Quit Fernwick");
  ASSERT_TRUE(quit);
  // The program acts on the click at once and may end before its answer to
  // the call goes out: the exit tells.
  (void)tray.click(quit->id);
  EXPECT_EQ(app.wait(20s), 0) << app.err();
}

TEST_F(App, ATrayIconThatNeverRegistersGivesTheWindowWithItsMenuBar) {
  FakeStatusNotifierWatcher host;
  ASSERT_TRUE(host.owns_name());
  Launch app({"--background"}, losing_env("every"), err_file("app.err"));
  // Three tries of up to 2 s each come before the window.
  ASSERT_TRUE(eventually([&] { return dashboard_loads() >= 1; }, 40s)) << app.err();
  EXPECT_EQ(host.registrations(), 0u);
  std::string err = app.err();
  for (int attempt = 1; attempt <= 3; ++attempt)
    EXPECT_NE(err.find(fmt::format("tray race shim: the indicator's bus connection {} arrived after its proxy call\n",
                                   attempt)),
              std::string::npos)
        << err;
  EXPECT_EQ(count_of(err, "fernwick desktop: the tray icon did not register with the tray host (3 tries); showing "
                          "the window\n"),
            1u)
      << err;
  EXPECT_EQ(count_of(err, "tray icon"), 1u) << "one line about the tray: " << err;

  // The window carries the menu as its menu bar: its "Fernwick" menu opens
  // under a click, and its last row, Quit, ends the program.
  XInput x;
  ASSERT_TRUE(x.ok());
  std::optional<XWindow> main;
  ASSERT_TRUE(eventually([&] { return (main = x.find("Fernwick")).has_value(); }));
  x.click(*main, 20, 10);
  x.press("Up");
  x.press("Return");
  EXPECT_EQ(app.wait(20s), 0) << app.err();
}

TEST_F(App, BackgroundWithoutATrayHostStillOpensTheWindow) {
  Launch app({"--background"}, env(), err_file("app.err"));
  ASSERT_TRUE(eventually([&] { return dashboard_loads() >= 1; })) << app.err();
  EXPECT_EQ(app.err().find("showing the window without a tray icon"), std::string::npos) << app.err();
}

}  // namespace
}  // namespace fernwick_desktop::testing
