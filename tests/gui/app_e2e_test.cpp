// The built program as a user starts it, under Xvfb with a private D-Bus
// session and the fake daemon on 127.0.0.1: which window opens, single
// instance, --background with and without a tray host.
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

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
  std::string err_file(const std::string& name) const { return home / name; }
  // The main window loads the dashboard's page from the daemon.
  std::size_t dashboard_loads() const { return daemon.count("GET", "/"); }

  TempDir home;
  FakeDaemon daemon{FakeDaemonOptions{.token = kToken, .machine_id = "abc"}};
};

TEST_F(App, OpensTheDashboardAndASecondLaunchHandsOver) {
  Launch first({}, env(), err_file("first.err"));
  // The first load, then exactly one reload once the token was handed over after the proof.
  ASSERT_TRUE(eventually([&] { return dashboard_loads() >= 2; })) << first.err();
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
  EXPECT_EQ(dashboard_loads(), 0u);
  EXPECT_EQ(app.err().find("showing the window without a tray icon"), std::string::npos) << app.err();

  // "Open Fernwick" from a second launch builds the window on demand.
  Launch again({}, env(), err_file("again.err"));
  EXPECT_EQ(again.wait(15s), 0);
  EXPECT_TRUE(eventually([&] { return dashboard_loads() >= 1; })) << app.err();
}

TEST_F(App, BackgroundWithoutATrayHostStillOpensTheWindow) {
  Launch app({"--background"}, env(), err_file("app.err"));
  ASSERT_TRUE(eventually([&] { return dashboard_loads() >= 1; })) << app.err();
  EXPECT_EQ(app.err().find("showing the window without a tray icon"), std::string::npos) << app.err();
}

}  // namespace
}  // namespace fernwick_desktop::testing
