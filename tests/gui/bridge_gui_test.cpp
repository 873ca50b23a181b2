// The program's own command dispatcher and dashboard bridge in a real shell,
// on pages of window "main" that the built program never lets its dashboard
// reach: the built-in status page, and a page on another port of 127.0.0.1.
// Both pass the access rules for the desktop commands, yet neither gets the
// admin token and each desktop command refuses them; the dashboard itself,
// for contrast, gets the token and is answered.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "app/app_shared.h"
#include "app/bridge.h"
#include "app/commands.h"
#include "app_context.h"
#include "daemon_status.h"
#include "lib.h"
#include "page_assets.h"
#include "page_url.h"
#include "shell/shell.h"
#include "support/fake_daemon.h"
#include "support/test_util.h"

namespace fernwick_desktop::testing {
namespace {

const std::string kToken = "0123456789abcdef0123456789abcdef-token";
const std::string kStatus =
    R"({"host":"h","version":"1.0.0","mode":"setup","summary":{"slots":0,"idle":0,"busy":0,"starting":0,"unhealthy":0}})";
const std::string kPage = "<!doctype html><title>page</title><script>"
                          "sessionStorage.loads = String(Number(sessionStorage.loads || 0) + 1);</script><p>page</p>";

shell::AppHandle g_app;
TempDir* g_home;
FakeDaemon* g_dashboard;
FakeDaemon* g_other;

template <class F>
bool eventually(F condition) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

std::string script(const std::string& body) {
  auto r = shell::call_script(g_app, "main", body);
  return r ? *r : "error: " + r.error();
}

// Opens `url` in window "main" and waits until it is the page shown, its
// count of loads in this tab being `loads` (JSON).
void open(const std::string& url, const std::string& loads = "\"1\"") {
  (void)script("window.__old = true; return 1;");
  ASSERT_TRUE(shell::navigate(g_app, "main", url));
  ASSERT_TRUE(eventually([&] {
    return script("return [location.href, document.readyState, window.__old === undefined, sessionStorage.loads]") ==
           "[" + json_quote(url) + R"(,"complete",true,)" + loads + "]";
  })) << url;
}

// Each desktop command with valid arguments, as the page's promise settles.
const char* kDesktopCalls = R"js(
  const out = [];
  for (const [command, args] of [["desktop_get_prefs", {}], ["desktop_set_pref", {name: "startAtLogin", value: true}],
                                 ["desktop_send_feedback", {}], ["desktop_update_available", {}],
                                 ["desktop_update_install", {}]]) {
    try {
      out.push(["ok", await window.__FERNWICK__.invoke(command, args)]);
    } catch (e) {
      out.push(String(e));
    }
  }
  return out;)js";

const std::string kAllRefused = [] {
  std::string quoted = json_quote(bridge::kNotTheDashboard);
  return "[" + quoted + "," + quoted + "," + quoted + "," + quoted + "," + quoted + "]";
}();

const char* kTokenAndBridge = "return [localStorage.getItem('fernwick.adminToken'), typeof window.fernwickDesktop]";

TEST(DashboardCaller, OnlyTheTargetsDashboardGetsTheTokenAndTheDesktopCommands) {
  const std::string entry = *g_home / ".config/autostart/fernwick-desktop.desktop";

  // The built-in status page in window "main".
  open(page_url::app_page_url("index.html"), "null");
  EXPECT_EQ(script(kDesktopCalls), kAllRefused);
  EXPECT_EQ(script("return (await window.__FERNWICK__.invoke('daemon_view', {})).kind"), "\"running\"");

  // A page on another port of 127.0.0.1: no token, no bridge, refused.
  open(g_other->base() + "/");
  EXPECT_EQ(script(kDesktopCalls), kAllRefused);
  EXPECT_EQ(script(kTokenAndBridge), "[null,\"undefined\"]");

  EXPECT_FALSE(read_file(entry));
  EXPECT_FALSE(shell::window_exists(g_app, "feedback"));

  // The dashboard: the token after the proof (and the reload it causes), then answers.
  open(g_dashboard->base() + "/");
  ASSERT_TRUE(eventually([] {
    return script("return [sessionStorage.loads, localStorage.getItem('fernwick.adminToken'), typeof fernwickDesktop]") ==
           "[\"2\"," + json_quote(kToken) + ",\"object\"]";
  }));
  // Two loads of the dashboard, one proof each; the other pages started none.
  EXPECT_EQ(g_dashboard->count("GET", "/api/local/proof"), 2u);
  EXPECT_TRUE(g_other->requests().size() == 1 && g_other->requests()[0].path == "/");

  EXPECT_EQ(script("return JSON.stringify(await fernwickDesktop.getPrefs())"),
            json_quote(R"({"startAtLogin":false,"notifications":true})"));
  EXPECT_EQ(script("return await fernwickDesktop.update.available()"), "null");
  // Arguments are read before anything runs.
  EXPECT_EQ(script(R"js(
    const out = [];
    for (const args of [{name: "volume", value: true}, {name: "notifications"}, {name: "notifications", value: "yes"},
                        {name: {notifications: null}, value: 1}]) {
      try { out.push(["ok", await window.__FERNWICK__.invoke("desktop_set_pref", args)]); } catch (e) { out.push(String(e)); }
    }
    return out.map((e) => e.split(":")[0]);)js"),
            R"(["invalid args `name` for command `desktop_set_pref`","invalid args `value` for command `desktop_set_pref`",)"
            R"("invalid args `value` for command `desktop_set_pref`","invalid args `value` for command `desktop_set_pref`"])");
  EXPECT_EQ(script("return JSON.stringify(await fernwickDesktop.getPrefs())"),
            json_quote(R"({"startAtLogin":false,"notifications":true})"));
  EXPECT_FALSE(read_file(entry));
}

int run_tests() { return RUN_ALL_TESTS(); }

}  // namespace
}  // namespace fernwick_desktop::testing

int main(int argc, char** argv) {
  using namespace fernwick_desktop;
  using namespace fernwick_desktop::testing;
  ::testing::InitGoogleTest(&argc, argv);
  static TempDir home;
  static FakeDaemon dashboard{FakeDaemonOptions{.token = kToken, .machine_id = "abc"}};
  static FakeDaemon other;
  g_home = &home;
  g_dashboard = &dashboard;
  g_other = &other;
  if (!dashboard.ok() || !other.ok()) {
    std::fprintf(stderr, "fake daemons: %s %s\n", dashboard.error().c_str(), other.error().c_str());
    return 1;
  }
  write_daemon_home(home.path(), dashboard, kToken, "abc");
  dashboard.set_status_body(kStatus);
  for (FakeDaemon* d : {&dashboard, &other})
    d->set_reply("GET", "/", {.body = kPage, .content_type = "text/html", .headers = {{"Cache-Control", "no-store"}}});
  // Web data of the test goes to its private home.
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);

  paths::Env env;
  env.home = home.path();
  env.path = "/usr/bin:/bin";
  env.xdg_runtime_dir = home / "run";
  auto target = lib::local_target(env);
  auto first = daemon_status::target_fetch_state(*target);
  auto shared = std::make_shared<app::AppShared>(target, std::move(first), paths::Prefs{});

  auto context = app_context::make_app_context_on_thread(page_assets::builtin_pages());
  if (!context) {
    std::fprintf(stderr, "context: %s\n", context.error().c_str());
    return 1;
  }
  shell::Builder builder;
  builder.state = shared;
  builder.dispatcher = commands::dispatch_command;
  builder.on_menu = [](const shell::AppHandle&, const std::string&) {};
  builder.setup = [shared](const shell::AppHandle& app) -> shell::Outcome {
    g_app = app;
    // The main window with the bridge's page-load handler and no navigation
    // policy, so the test can take it anywhere.
    shell::WindowOptions options;
    options.label = "main";
    options.url = "about:blank";
    options.title = "Fernwick";
    options.on_page_load = [shared](const shell::AppHandle& a, const std::string& label, shell::PageLoad load,
                                    const std::string& url) { bridge::on_page_load(a, shared, label, load, url); };
    if (auto made = shell::create_window(app, std::move(options)); !made) return made;
    std::thread([] {
      int status = run_tests();
      std::error_code ignored;
      std::filesystem::remove_all(g_home->path(), ignored);
      shell::quit(status);
    }).detach();
    return {};
  };
  auto app = shell::build(std::move(builder), std::move(*context));
  if (!app) {
    std::fprintf(stderr, "shell: %s\n", app.error().c_str());
    return 1;
  }
  shell::run(*app);
}
