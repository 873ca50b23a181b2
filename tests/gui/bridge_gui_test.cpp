// The program's own command dispatcher and dashboard bridge in a real shell,
// on pages of window "main" that the built program never lets its dashboard
// reach: the built-in status page, and a page on another port of 127.0.0.1.
// Both pass the access rules for the desktop commands, yet neither gets the
// admin token and each desktop command refuses them; the dashboard itself,
// for contrast, gets the token and is answered. And the hand-over of the
// dashboard's loads: a load without one says why, and a newer load is proven
// as it starts while an older one waits for its document.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/app_shared.h"
#include "app/bridge.h"
#include "app/commands.h"
#include "app/window.h"
#include "daemon_status.h"
#include "gui/gui_main.h"
#include "lib.h"
#include "page_url.h"
#include "shell/internal.h"
#include "shell/shell.h"
#include "support/fake_daemon.h"
#include "support/test_util.h"

// While set, a detached thread that the main thread starts cannot be started,
// as when the system runs out of threads: the program's short workers are the
// only detached threads started there (GLib's and WebKit's are joinable).
std::atomic<bool> g_refuse_detached_threads{false};

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  int state = PTHREAD_CREATE_JOINABLE;
  if (attr) pthread_attr_getdetachstate(attr, &state);
  if (state == PTHREAD_CREATE_DETACHED && g_refuse_detached_threads.load() && ::gettid() == ::getpid()) return EAGAIN;
  return next(thread, attr, start, arg);
}

namespace fernwick_desktop::testing {
namespace {

const std::string kToken = "0123456789abcdef0123456789abcdef-token";
const std::string kStatus =
    R"({"host":"h","version":"1.0.0","mode":"setup","summary":{"slots":0,"idle":0,"busy":0,"starting":0,"unhealthy":0}})";
// Counts its loads in the tab, and keeps the token it found stored as it started.
const std::string kPage = "<!doctype html><title>page</title><script>"
                          "sessionStorage.loads = String(Number(sessionStorage.loads || 0) + 1);"
                          "window.tokenAtStart = localStorage.getItem('fernwick.adminToken');</script><p>page</p>";

shell::AppHandle g_app;
TempDir* g_home;
// Optional only so that they can be stopped after the last test.
std::optional<FakeDaemon> g_dashboard, g_other;
std::shared_ptr<app::AppShared> g_shared;

// Display tests allow 30 s: a web process starts slowly on a loaded machine.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return fernwick_desktop::testing::eventually(condition, limit);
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

// Sends window "main" to `url` and waits until it shows that page complete,
// a document of its own (not the one before).
void show(const std::string& url) {
  (void)script("window.__old = true; return 1;");
  ASSERT_TRUE(shell::navigate(g_app, "main", url));
  ASSERT_TRUE(eventually([&] {
    return script("return [location.href, document.readyState, window.__old === undefined]") ==
           "[" + json_quote(url) + R"(,"complete",true])";
  })) << url;
}

// The dashboard's page, settled with its hand-over: a document that had the
// token stored before it started (a first token reloads the page, so the
// document that stores it is about to go) and got the bridge.
void show_dashboard_handed_over() {
  show(g_dashboard->base() + "/");
  ASSERT_TRUE(eventually([] {
    return script("return [document.readyState, typeof window.fernwickDesktop,"
                  " window.tokenAtStart === localStorage.getItem('fernwick.adminToken')]") ==
           R"(["complete","object",true])";
  }));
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

// The page-load events of window "main", as the bridge got them.
struct LoadEvent {
  shell::PageLoad load;
  std::string url;
  std::chrono::steady_clock::time_point at;  // just before the bridge got it
};
std::mutex g_loads_mutex;
std::vector<LoadEvent> g_loads;

std::size_t loads_so_far() {
  std::lock_guard lock(g_loads_mutex);
  return g_loads.size();
}

// The first event `load` for `url` from the `from`-th on, once it has come.
std::optional<LoadEvent> wait_load(std::size_t from, shell::PageLoad load, const std::string& url) {
  std::optional<LoadEvent> found;
  (void)eventually([&] {
    std::lock_guard lock(g_loads_mutex);
    for (std::size_t i = from; i < g_loads.size(); ++i) {
      if (g_loads[i].load == load && g_loads[i].url == url) {
        found = g_loads[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

// The events Started and Finished for `url` from the `from`-th on, in order.
std::vector<shell::PageLoad> load_events(std::size_t from, const std::string& url) {
  std::lock_guard lock(g_loads_mutex);
  std::vector<shell::PageLoad> out;
  for (std::size_t i = from; i < g_loads.size(); ++i)
    if (g_loads[i].url == url && g_loads[i].load != shell::PageLoad::Announced) out.push_back(g_loads[i].load);
  return out;
}

// The main window with the bridge's page-load handler and navigation gate,
// and no navigation policy, so the test can take it anywhere.
void open_main_window() {
  if (shell::window_exists(g_app, "main")) return;
  shell::WindowOptions options;
  options.label = "main";
  options.url = "about:blank";
  options.title = "Fernwick";
  options.gate = [](const shell::Navigation& nav) { return bridge::admit_navigation(g_app, *g_shared, nav); };
  options.on_page_load = [](const shell::AppHandle& a, const std::string& label, shell::PageLoad load,
                            const std::string& url) {
    {
      std::lock_guard lock(g_loads_mutex);
      g_loads.push_back({load, url, std::chrono::steady_clock::now()});
    }
    bridge::on_page_load(a, g_shared, label, load, url);
  };
  ASSERT_TRUE(shell::create_window(g_app, std::move(options)));
}

TEST(DashboardCaller, OnlyTheTargetsDashboardGetsTheTokenAndTheDesktopCommands) {
  const std::string entry = *g_home / ".config/autostart/fernwick-desktop.desktop";
  open_main_window();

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

  // The dashboard: the token after the proof, and the reload it causes, then
  // answers. The first load may be gone before a look could meet it, so the
  // view is awaited as it stays: the second load's document with both.
  const std::string dashboard = g_dashboard->base() + "/";
  const std::size_t from = loads_so_far();
  (void)script("window.__old = true; return 1;");
  ASSERT_TRUE(shell::navigate(g_app, "main", dashboard));
  ASSERT_TRUE(eventually([&] {
    return script("return [location.href, document.readyState, window.__old === undefined, sessionStorage.loads,"
                  " localStorage.getItem('fernwick.adminToken'), typeof fernwickDesktop]") ==
           "[" + json_quote(dashboard) + R"(,"complete",true,"2",)" + json_quote(kToken) + R"(,"object"])";
  }));
  // Two loads of the dashboard, as the bridge got them, two proofs each (as
  // it starts and when it finishes); the other pages started none.
  EXPECT_EQ(load_events(from, dashboard),
            (std::vector{shell::PageLoad::Started, shell::PageLoad::Finished, shell::PageLoad::Started,
                         shell::PageLoad::Finished}));
  EXPECT_EQ(g_dashboard->count("GET", "/api/local/proof"), 4u);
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
  EXPECT_EQ(script("try { await fernwickDesktop.update.install(); return 'installed'; } catch (e) { return e; }"),
            "\"Fernwick is up to date.\"");
  EXPECT_FALSE(read_file(entry));
}

// Standard error of the process, kept in a file while it lives.
class CaptureStderr {
 public:
  CaptureStderr() : saved_(::dup(STDERR_FILENO)), path_(*g_home / "stderr.txt") {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CaptureStderr() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  std::string text() const { return read_file(path_).value_or(""); }

 private:
  int saved_;
  std::string path_;
};

TEST(DashboardCaller, APageLoadWorkerThatCannotStartLeavesThePageWithoutTheTokenAndTheProgramRunning) {
  open_main_window();
  // Away from the dashboard first.
  ASSERT_TRUE(shell::navigate(g_app, "main", g_other->base() + "/other"));
  ASSERT_TRUE(eventually([] {
    return script("return [location.pathname, document.readyState]") == R"(["/other","complete"])";
  }));
  (void)script("window.__old = true; return 1;");
  std::size_t proofs = g_dashboard->count("GET", "/api/local/proof");
  {
    CaptureStderr err;
    g_refuse_detached_threads = true;
    shell::navigate(g_app, "main", g_dashboard->base() + "/");
    // The page loads and stays without the bridge; the program says why.
    ASSERT_TRUE(eventually([&] { return err.text().find("failed to spawn thread") != std::string::npos; }))
        << err.text();
    g_refuse_detached_threads = false;
    EXPECT_NE(err.text().find("fernwick desktop: dashboard controls stay read-only: failed to spawn thread: "),
              std::string::npos)
        << err.text();
  }
  // The refusal may come before the page is in: wait for the dashboard's own
  // document.
  ASSERT_TRUE(eventually([] {
    return script("return [window.__old === undefined, location.pathname, document.readyState]") ==
           R"([true,"/","complete"])";
  }));
  EXPECT_EQ(script("return typeof window.fernwickDesktop"), "\"undefined\"");
  EXPECT_EQ(script("try { return await window.__FERNWICK__.invoke('desktop_get_prefs', {}); } catch (e) { return e; }"),
            json_quote(bridge::kNotTheDashboard));
  // The gate's proof (made on the shell's pool), and no proof at its finish.
  EXPECT_EQ(g_dashboard->count("GET", "/api/local/proof"), proofs + 1);

  // The next load gets its hand-over as usual.
  (void)script("location.reload(); return 0;");
  // Run alone, this is the tab's first token, and the page reloads once more
  // to take it: the bridge is asked again until a settled document answers.
  EXPECT_TRUE(eventually([] {
    return script("return JSON.stringify(await fernwickDesktop.getPrefs())") ==
           json_quote(R"({"startAtLogin":false,"notifications":true})");
  }));
}

// A status answer that takes 4 s, as the watcher waits for it, holds up
// neither the dashboard's page commands nor the window's navigation decisions.
TEST(DashboardCaller, ASlowStatusAnswerHoldsUpNoCommandAndNoNavigation) {
  open_main_window();
  const std::string dashboard = g_dashboard->base() + "/";
  ASSERT_NO_FATAL_FAILURE(show_dashboard_handed_over());

  // Each check runs while a fetch like the watcher's waits for the answer.
  const auto while_status_is_slow = [](const std::function<void()>& check) {
    g_dashboard->set_reply("GET", "/api/status", {.body = kStatus, .delay_ms = 4000});
    std::size_t asked = g_dashboard->count("GET", "/api/status");
    std::jthread pass([] { (void)daemon_status::target_fetch_state(*g_shared->target); });
    ASSERT_TRUE(g_dashboard->wait_for("GET", "/api/status", asked + 1, std::chrono::seconds(10)));
    check();
    pass.join();
    g_dashboard->clear_reply("GET", "/api/status");
  };

  while_status_is_slow([] {
    auto took = script("const t0 = performance.now(); await fernwickDesktop.getPrefs(); return performance.now() - t0;");
    ASSERT_FALSE(took.starts_with("error")) << took;
    EXPECT_LT(std::strtod(took.c_str(), nullptr), 100.0) << took;
  });
  while_status_is_slow([&] {
    shell::Navigation nav;
    nav.url = dashboard + "#/this-machine";
    bool allowed = false;
    std::chrono::steady_clock::duration decided{};
    ASSERT_TRUE(shell::run_on_main_and_wait(g_app, [&](const shell::AppHandle&) -> shell::Outcome {
      auto t0 = std::chrono::steady_clock::now();
      allowed = window::on_main_window_navigation(*g_shared, nav);
      decided = std::chrono::steady_clock::now() - t0;
      return {};
    }));
    EXPECT_TRUE(allowed);
    EXPECT_LT(decided, std::chrono::milliseconds(100));
  });
}

// While it lives, the documents of window "main" go unheard when they
// announce themselves (as if their announcement were slow to come).
class Unheard {
 public:
  Unheard() { hear(false); }
  ~Unheard() { hear(true); }
  Unheard(const Unheard&) = delete;
  Unheard& operator=(const Unheard&) = delete;

 private:
  static void hear(bool on) {
    ASSERT_TRUE(shell::run_on_main_and_wait(g_app, [on](const shell::AppHandle& app) -> shell::Outcome {
      shell::WindowRecord* record = shell::find_window(*app, "main");
      if (!record) return std::unexpected(std::string("no window main"));
      auto change = on ? g_signal_handlers_unblock_matched : g_signal_handlers_block_matched;
      change(record->content, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, record);
      return {};
    }));
  }
};

std::chrono::steady_clock::time_point nth_proof_received(std::size_t n) {
  std::size_t seen = 0;
  for (const auto& request : g_dashboard->requests()) {
    if (request.method == "GET" && request.path == "/api/local/proof" && seen++ == n) return request.received;
  }
  return {};
}

// The navigation gate: nothing of the dashboard's origin opens while another
// user listens where the program's connections to it land, and the line
// says who; other origins are not the gate's to hold.
TEST(NavigationGate, TheDashboardDoesNotOpenWhileAnotherUserHoldsItsPort) {
  NobodyProcess other(FAKE_DAEMON_BINARY, {"--port", "0"});
  if (!other.dropped()) GTEST_SKIP() << other.skip_reason();
  auto listening = other.wait_line("listening on ", std::chrono::seconds(10));
  ASSERT_TRUE(listening);
  const std::string port = listening->substr(listening->rfind(':') + 1);
  const std::string url = "http://127.0.0.1:" + port + "/";

  paths::Env env;
  env.home = g_home->path();
  env.path = "/usr/bin:/bin";
  auto target = lib::resolve_target(env, paths::Remote{url, "box", kToken});
  app::AppShared shared(target, daemon_status::target_fetch_state(*target), paths::Prefs{});
  CaptureStderr err;
  EXPECT_FALSE(bridge::admit_navigation(g_app, shared, shell::Navigation{.url = url + "page"}));
  EXPECT_NE(err.text().find("fernwick desktop: not opening " + url + "page: another user (uid 65534) holds port " +
                            port + " on this machine\n"),
            std::string::npos)
      << err.text();
  EXPECT_TRUE(bridge::admit_navigation(g_app, shared, shell::Navigation{.url = g_other->base() + "/"}));
}

// A dashboard load that ends without the hand-over says why, whatever the
// reason; the page keeps no bridge.
TEST(DashboardCaller, ADashboardLoadWithoutTheHandOverSaysWhy) {
  open_main_window();
  const std::string dashboard = g_dashboard->base(), other = g_other->base();
  struct Case {
    std::function<void()> first;  // the page shown before
    std::string to;               // where the view is sent then
    bool unheard;                 // the new document's announcement goes unheard
    std::string finished;         // what the load finishes at
    std::string why;
  } cases[] = {
      // An answer without content: nothing commits, and the dashboard's page
      // shown before stays.
      {show_dashboard_handed_over, dashboard + "/nothing", false, dashboard + "/", "the page did not load"},
      // Told once the wait for the announcement is over.
      {[&] { show(other + "/other"); }, dashboard + "/", true, dashboard + "/", "the page did not announce itself"},
      // Another origin's page sends the view to the dashboard: the load
      // started elsewhere and was not proven before it was asked for.
      {[&] { show(other + "/other"); }, other + "/to-dashboard", false, dashboard + "/",
       "the page was not proven before it was asked for"},
  };
  for (const auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(c.first()) << c.to;
    const std::string line = "fernwick desktop: dashboard controls stay read-only: " + c.why + "\n";
    std::optional<Unheard> unheard;
    if (c.unheard) unheard.emplace();
    CaptureStderr err;
    const std::size_t from = loads_so_far();
    ASSERT_TRUE(shell::navigate(g_app, "main", c.to));
    ASSERT_TRUE(wait_load(from, shell::PageLoad::Finished, c.finished)) << c.to;
    EXPECT_TRUE(eventually([&] { return err.text().find(line) != std::string::npos; })) << c.to << ": " << err.text();
  }
  EXPECT_EQ(script("return [location.href, typeof window.fernwickDesktop]"),
            "[" + json_quote(dashboard + "/") + R"(,"undefined"])");
}

// While the hand-over of a finished load waits for its document to announce
// itself (here it never does), a newer load starts: that one is proven as it
// starts, not once the older wait has run out.
TEST(DashboardCaller, ANewerLoadIsProvenAsItStartsWhileAnOlderOneWaitsForItsDocument) {
  open_main_window();
  const std::string dashboard = g_dashboard->base() + "/", held = g_dashboard->base() + "/held";
  show(g_other->base() + "/other");
  std::optional<Unheard> unheard(std::in_place);
  std::size_t from = loads_so_far();
  std::size_t proofs = g_dashboard->count("GET", "/api/local/proof");
  ASSERT_TRUE(shell::navigate(g_app, "main", dashboard));
  auto finished = wait_load(from, shell::PageLoad::Finished, dashboard);
  ASSERT_TRUE(finished);
  // Its first proof answered, the worker is on to the hand-over's wait.
  ASSERT_TRUE(eventually([&] { return g_dashboard->answered("GET", "/api/local/proof") > proofs; }));

  // The newer page is held back too: no document of its own can end the
  // older wait before its first proof.
  const Reply page{.body = kPage, .content_type = "text/html", .headers = {{"Cache-Control", "no-store"}}};
  Reply held_page = page;
  held_page.hold = true;
  g_dashboard->set_reply("GET", "/held", held_page);
  from = loads_so_far();
  proofs = g_dashboard->count("GET", "/api/local/proof");
  ASSERT_TRUE(shell::navigate(g_app, "main", held));
  auto started = wait_load(from, shell::PageLoad::Started, held);
  ASSERT_TRUE(started);
  // Proven before the older wait (5 s from its load's finish) could have run out.
  ASSERT_TRUE(g_dashboard->wait_for("GET", "/api/local/proof", proofs + 1, std::chrono::seconds(15)));
  const auto proven = nth_proof_received(proofs);
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  EXPECT_LT(proven - finished->at, std::chrono::seconds(5))
      << "proven " << ms(proven - started->at) << " ms after its load started, " << ms(proven - finished->at)
      << " ms after the older load finished";
  EXPECT_EQ(g_dashboard->answered("GET", "/held"), 0u);

  // Let through and heard (a reload for a first token gets the page at
  // once), it gets its hand-over.
  unheard.reset();
  g_dashboard->set_reply("GET", "/held", page);
  g_dashboard->release_held();
  EXPECT_TRUE(eventually([&] {
    return script("return [location.href, document.readyState, typeof window.fernwickDesktop]") ==
           "[" + json_quote(held) + R"(,"complete","object"])";
  }));
}

// The process ends without unwinding, so what the tests leave goes here: the
// fake daemons are stopped, which joins their connection threads
// (ThreadSanitizer reports threads left unjoined), and the private home goes.
struct CleanUp : ::testing::Environment {
  void TearDown() override {
    g_dashboard.reset();
    g_other.reset();
    std::error_code ignored;
    std::filesystem::remove_all(g_home->path(), ignored);
  }
};

}  // namespace
}  // namespace fernwick_desktop::testing

int main(int argc, char** argv) {
  using namespace fernwick_desktop;
  using namespace fernwick_desktop::testing;
  static TempDir home;
  FakeDaemon& dashboard = g_dashboard.emplace(FakeDaemonOptions{.token = kToken, .machine_id = "abc"});
  FakeDaemon& other = g_other.emplace();
  g_home = &home;
  if (!dashboard.ok() || !other.ok()) {
    std::fprintf(stderr, "fake daemons: %s %s\n", dashboard.error().c_str(), other.error().c_str());
    return 1;
  }
  write_daemon_home(home.path(), dashboard, kToken, "abc");
  dashboard.set_status_body(kStatus);
  for (FakeDaemon* d : {&dashboard, &other})
    for (const char* path : {"/", "/other"})
      d->set_reply("GET", path, {.body = kPage, .content_type = "text/html", .headers = {{"Cache-Control", "no-store"}}});
  // An answer without content, and another origin's page that sends the
  // view to the dashboard.
  dashboard.set_reply("GET", "/nothing", {.status = 204, .content_type = ""});
  other.set_reply("GET", "/to-dashboard", {.status = 302, .content_type = "",
                                            .headers = {{"Location", dashboard.base() + "/"}}});

  paths::Env env;
  env.home = home.path();
  env.path = "/usr/bin:/bin";
  env.xdg_runtime_dir = home / "run";
  auto target = lib::local_target(env);
  auto first = daemon_status::target_fetch_state(*target);
  g_shared = std::make_shared<app::AppShared>(target, std::move(first), paths::Prefs{});

  ::testing::AddGlobalTestEnvironment(new CleanUp);
  shell::Builder builder;
  builder.state = g_shared;
  builder.dispatcher = commands::dispatch_command;
  builder.on_menu = [](const shell::AppHandle&, const std::string&) {};
  return run_gui_tests(argc, argv, std::move(builder), g_app);
}
