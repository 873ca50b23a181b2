// The dashboard bridge and the status page in the built program, started as a
// user would under Xvfb with a private D-Bus session. The fake daemon serves a
// small dashboard page that reports what it sees to "/report?..." and runs the
// test's steps, which it polls from "/step"; so the fake daemon's request log
// shows when the admin token reached the page, every load, and what each bridge
// call answered. Real pointer and key events come through the XTest extension.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_daemon.h"
#include "support/launch.h"
#include "support/test_util.h"
#include "x_session.h"

namespace fernwick_desktop::testing {
namespace {

using namespace std::chrono_literals;

const std::string kToken = "0123456789abcdef0123456789abcdef-token";
const std::string kStatus =
    R"({"host":"h","version":"1.0.0","mode":"active","summary":{"slots":1,"idle":1,"busy":0,"starting":0,"unhealthy":0}})";
// In setup mode the watcher leaves start at login alone, so only the bridge changes it.
const std::string kSetupStatus =
    R"({"host":"h","version":"1.0.0","mode":"setup","summary":{"slots":0,"idle":0,"busy":0,"starting":0,"unhealthy":0}})";


// Display tests allow 30 s: a web process starts slowly on a loaded machine.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return fernwick_desktop::testing::eventually(condition, limit);
}

// The dashboard: reports each load, each hand-over and each
// "fernwick-desktop-ready" with what it sees, and runs each new step from
// "/step" once (its id is kept across reloads), reporting the step's result or
// error. Another listener on the port serves the same page, so a document of
// its own that gets the token shows up the same way.
const std::string kDashboard = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Dashboard</title></head>
<body style="margin:0">
<a id="out" href="about:blank" style="position:fixed;inset:0;display:block">out</a>
<script>
"use strict";
const loads = Number(sessionStorage.getItem("loads") || 0) + 1;
sessionStorage.setItem("loads", String(loads));
// As a beacon, which a reload that follows at once does not cancel.
function report(what, value) {
  navigator.sendBeacon("/report?" + new URLSearchParams({what: what, load: loads, value: JSON.stringify(value)}));
}
// The hand-over reads the stored token first: each read is reported, so the
// log shows which document the token script ran in (as a beacon, which the
// reload that may follow does not cancel). The page's own reads do not count.
const ownGetItem = Storage.prototype.getItem;
Storage.prototype.getItem = function (key) {
  if (key === "fernwick.adminToken")
    navigator.sendBeacon("/report?" + new URLSearchParams({what: "handover", load: loads, value: "null"}));
  return ownGetItem.call(this, key);
};
function seen() {
  return {load: loads, token: ownGetItem.call(localStorage, "fernwick.adminToken"), bridge: "fernwickDesktop" in window,
          nav: performance.getEntriesByType("navigation")[0].type};
}
report("load", seen());
window.addEventListener("fernwick-desktop-ready", () => report("ready", seen()));
async function poll() {
  try {
    const step = await (await fetch("/step", {cache: "no-store"})).json();
    if (typeof step.id === "number" && step.id > Number(sessionStorage.getItem("step") || 0)) {
      sessionStorage.setItem("step", String(step.id));
      let out;
      try {
        out = {ok: await new Function("seen", "return (async () => {" + step.js + "})();")(seen)};
      } catch (e) {
        out = {error: typeof e === "string" ? e : String(e && e.message)};
      }
      await report("step" + step.id, out);
    }
  } catch (e) {}
  setTimeout(poll, 50);
}
poll();
</script></body></html>)html";

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon.ok()) << daemon.error();
    write_daemon_home(home.path(), daemon, kToken, "abc");
    daemon.set_status_body(kStatus);
    daemon.set_reply("GET", "/",
                     {.body = kDashboard, .content_type = "text/html; charset=utf-8",
                      .headers = {{"Cache-Control", "no-store"}}});
    ::mkdir(runtime().c_str(), 0700);
    write_script(home / "bin/xdg-open", "printf '%s\\n' \"$1\" >> \"$HOME/xdg-open.log\"\n");
    write_script(home / "bin/systemctl",
                 "printf '%s\\n' \"$*\" >> \"$HOME/systemctl.log\"\n"
                 "echo 'Failed to connect to bus: No medium found' >&2\nexit 1\n");
  }
  std::string runtime() const { return home / "run"; }
  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> e{{"HOME", home.path()},
                                         {"PATH", home / "bin" + ":/usr/bin:/bin"},
                                         {"XDG_RUNTIME_DIR", runtime()},
                                         {"XDG_DATA_HOME", home / "data"},
                                         {"XDG_CACHE_HOME", home / "cache"}};
    for (const char* name : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "WEBKIT_DISABLE_COMPOSITING_MODE",
                             "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"})
      if (const char* v = std::getenv(name)) e[name] = v;
    return e;
  }
  void launch() { app.emplace(std::vector<std::string>{}, env(), home / "app.err"); }
  std::string err() const { return app ? app->err() : ""; }

  // The value of the page's first report `what` from load `load`, if it came.
  std::optional<std::string> report(const std::string& what, int load) const {
    for (const auto& r : daemon.requests()) {
      if (r.path != "/report" || query_param(r.query, "what") != what) continue;
      if (query_param(r.query, "load") == std::to_string(load)) return query_param(r.query, "value");
    }
    return std::nullopt;
  }
  // How many reports `what` load `load` made.
  std::size_t reports(const std::string& what, int load) const {
    std::size_t n = 0;
    for (const auto& r : daemon.requests())
      if (r.path == "/report" && query_param(r.query, "what") == what &&
          query_param(r.query, "load") == std::to_string(load))
        ++n;
    return n;
  }
  // Waits for that report and answers it ("none" when it never came, and
  // then the daemon's request log, to show how far the page got).
  std::string await_report(const std::string& what, int load) const {
    std::optional<std::string> got;
    if (eventually([&] { return (got = report(what, load)).has_value(); })) return *got;
    std::string log = "none; the daemon saw:";
    for (const auto& r : daemon.requests()) log += "\n  " + r.method + " " + r.target;
    return log;
  }
  // Position of the nth logged request matching `match`, or the log's size.
  std::size_t first(const std::function<bool(const Request&)>& match, std::size_t nth = 1) const {
    auto log = daemon.requests();
    for (std::size_t i = 0; i < log.size(); ++i)
      if (match(log[i]) && --nth == 0) return i;
    return log.size();
  }

  // Hands the page a step (the body of an async function that may use
  // seen()); answers its report: {"ok":value} or {"error":text}.
  std::string step(const std::string& js, bool wait = true) {
    int id = ++steps_;
    daemon.set_reply("GET", "/step", {.body = R"({"id":)" + std::to_string(id) + R"(,"js":)" + json_quote(js) + "}"});
    if (!wait) return "";
    std::optional<std::string> got;
    eventually([&] {
      for (const auto& r : daemon.requests())
        if (r.path == "/report" && query_param(r.query, "what") == "step" + std::to_string(id))
          return (got = query_param(r.query, "value")).has_value();
      return false;
    });
    return got.value_or("no answer");
  }
  static std::string seen(int load, const std::optional<std::string>& token, bool bridge, const std::string& nav) {
    return R"({"load":)" + std::to_string(load) + R"(,"token":)" + (token ? json_quote(*token) : "null") +
           R"(,"bridge":)" + (bridge ? "true" : "false") + R"(,"nav":)" + json_quote(nav) + "}";
  }
  std::string log_of(const std::string& name) const { return read_file(home / name).value_or(""); }

  TempDir home;
  FakeDaemon daemon{FakeDaemonOptions{.token = kToken, .machine_id = "abc"}};
  std::optional<Launch> app;
  int steps_ = 0;
};

bool is_proof(const Request& r) { return r.path == "/api/local/proof"; }
bool is_dashboard_load(const Request& r) { return r.method == "GET" && r.path == "/"; }

TEST_F(Bridge, TokenArrivesAfterAPassedProofAndThePageReloadsOncePerNewToken) {
  launch();
  // First load: nothing yet. The hand-over after the proof stores the token
  // and reloads; the reload gets the bridge object and keeps the token.
  ASSERT_EQ(await_report("ready", 2), seen(2, kToken, true, "reload")) << err();
  EXPECT_EQ(await_report("load", 1), seen(1, std::nullopt, false, "navigate"));
  EXPECT_EQ(await_report("load", 2), seen(2, kToken, false, "reload"));
  // Each load is proven as it starts and again when it finishes.
  EXPECT_LT(first(is_proof, 2), first(is_dashboard_load, 2));
  // Nothing more happens to the page: no further load, one hand-over per load,
  // and every load had its own two fresh proofs (the web relay may prove
  // once more, for a connection opened while the proof was forgotten).
  EXPECT_EQ(step("return seen()"), R"({"ok":)" + seen(2, kToken, true, "reload") + "}");
  EXPECT_EQ(daemon.count("GET", "/"), 2u);
  EXPECT_EQ(reports("handover", 1), 1u);
  EXPECT_EQ(reports("handover", 2), 1u);
  EXPECT_GE(daemon.count("GET", "/api/local/proof"), 4u);

  // The daemon restarts with a new token: the next load stores it and reloads once.
  const std::string renewed = "fedcba9876543210fedcba9876543210-new";
  write_file(home / ".fernwick/local-admin.token", renewed + "\n", 0600);
  daemon.set_token(renewed);
  std::size_t proofs_before = daemon.count("GET", "/api/local/proof");
  step("setTimeout(() => location.reload(), 0); return 0;", false);
  ASSERT_EQ(await_report("ready", 4), seen(4, renewed, true, "reload")) << err();
  EXPECT_EQ(await_report("load", 3), seen(3, kToken, false, "reload"));
  EXPECT_LT(first(is_proof, proofs_before + 2), first(is_dashboard_load, 4));
  EXPECT_EQ(step("return seen()"), R"({"ok":)" + seen(4, renewed, true, "reload") + "}");
  EXPECT_EQ(daemon.count("GET", "/"), 4u);

  // A load with the same token stores nothing and does not reload.
  step("setTimeout(() => location.reload(), 0); return 0;", false);
  ASSERT_EQ(await_report("ready", 5), seen(5, renewed, true, "reload")) << err();
  EXPECT_EQ(step("return seen()"), R"({"ok":)" + seen(5, renewed, true, "reload") + "}");
  EXPECT_EQ(daemon.count("GET", "/"), 5u);
  EXPECT_GE(daemon.count("GET", "/api/local/proof"), 10u);
}

TEST_F(Bridge, ADaemonThatFailsTheProofGetsNoTokenAndNoBridge) {
  daemon.set_proof_mode(ProofMode::Wrong);
  launch();
  const std::string line =
      "fernwick desktop: dashboard controls stay read-only: what answers there is not this user's Fernwick daemon "
      "(it answered the challenge without knowing the token), so the admin token was not sent; stop whatever else "
      "listens there and restart Fernwick\n";
  ASSERT_TRUE(eventually([&] { return err().find(line) != std::string::npos; })) << err();
  EXPECT_EQ(step("return seen()"), R"({"ok":)" + seen(1, std::nullopt, false, "navigate") + "}");
  // Two more watcher passes: still the one load, no ready event, and the token was never sent.
  std::size_t polls = daemon.count("GET", "/api/status");
  ASSERT_TRUE(daemon.wait_for("GET", "/api/status", polls + 2, 10s));
  EXPECT_EQ(step("return seen()"), R"({"ok":)" + seen(1, std::nullopt, false, "navigate") + "}");
  EXPECT_EQ(daemon.count("GET", "/"), 1u);
  EXPECT_EQ(report("ready", 1), std::nullopt);
  for (const auto& r : daemon.requests()) EXPECT_FALSE(r.header("Authorization").has_value()) << r.target;
  // Nor can it reach the desktop commands through the script API every page has.
  EXPECT_EQ(step("return await window.__FERNWICK__.invoke('desktop_set_pref', {name: 'notifications', value: false})"),
            R"({"error":"Only Fernwick's dashboard in the Fernwick app can do this."})");
  EXPECT_EQ(read_file(home / ".config/fernwick-desktop/settings.json").value_or("").find(R"("notifications": false)"),
            std::string::npos);
}

// A load proven as it starts whose proof fails once it has finished
// (something else answers by then) puts the dashboard in doubt: what the
// origin kept from an earlier hand-over is gone, the token and the page's
// session alike, so the next load starts without the token and, proven
// again, gets it afresh.
TEST_F(Bridge, AProofFailedAsTheLoadFinishesForgetsTheStoredToken) {
  launch();
  ASSERT_EQ(await_report("ready", 2), seen(2, kToken, true, "reload")) << err();

  // The next load's page is held once asked for, until the proof made as the
  // load started has passed (the web relay may prove as well).
  const Reply page{.body = kDashboard, .content_type = "text/html; charset=utf-8",
                   .headers = {{"Cache-Control", "no-store"}}};
  Reply held = page;
  held.hold = true;
  daemon.set_reply("GET", "/", held);
  const std::size_t proofs = daemon.count("GET", "/api/local/proof");
  // Each reload step reloads one load only: a page whose session is gone runs the current step again.
  step("if (loads === 2) setTimeout(() => location.reload(), 0); return 0;", false);
  ASSERT_TRUE(daemon.wait_for("GET", "/", 3, 30s)) << err();
  ASSERT_TRUE(eventually([&] {
    std::size_t sent = daemon.count("GET", "/api/local/proof");
    return sent > proofs && daemon.answered("GET", "/api/local/proof") == sent;
  })) << err();
  // Then something else answers, and the page comes: the proof at its finish fails.
  daemon.set_proof_mode(ProofMode::Wrong);
  daemon.set_reply("GET", "/", page);
  daemon.release_held();
  const std::string line =
      "fernwick desktop: dashboard controls stay read-only: what answers there is not this user's Fernwick daemon "
      "(it answered the challenge without knowing the token), so the admin token was not sent; stop whatever else "
      "listens there and restart Fernwick\n";
  ASSERT_TRUE(eventually([&] { return err().find(line) != std::string::npos; })) << err();
  // The page's report of its load may come after the line; by the line, the
  // token is gone from the storage under the page.
  EXPECT_EQ(await_report("load", 3), seen(3, kToken, false, "reload"));
  EXPECT_EQ(step("return seen()"), R"({"ok":)" + seen(3, std::nullopt, false, "reload") + "}");

  // The daemon answers again and the page reloads: the load starts with
  // nothing the origin kept (its count of loads included), then gets the
  // token and the bridge.
  daemon.set_proof_mode(ProofMode::Right);
  step("if (loads === 3) setTimeout(() => location.reload(), 0); return 0;", false);
  ASSERT_TRUE(daemon.wait_for("GET", "/", 4, 30s)) << err();
  const std::size_t reloaded = first(is_dashboard_load, 4);
  // The value of the first report `what` logged from `from` on (of load
  // `load`, when given), once it has come.
  const auto next_report = [&](const std::string& what, std::size_t from, std::optional<int> load = std::nullopt) {
    std::optional<std::string> got;
    eventually([&] {
      auto log = daemon.requests();
      for (std::size_t i = from; i < log.size(); ++i)
        if (log[i].path == "/report" && query_param(log[i].query, "what") == what &&
            (!load || query_param(log[i].query, "load") == std::to_string(*load)))
          return (got = query_param(log[i].query, "value")).has_value();
      return false;
    });
    return got.value_or("none");
  };
  ASSERT_EQ(next_report("load", reloaded), seen(1, std::nullopt, false, "reload")) << err();
  // Its first token reloads it; the load that stays has the token and the
  // bridge (the one that stored it may report ready on its way out, or not).
  EXPECT_EQ(next_report("ready", reloaded, 2), seen(2, kToken, true, "reload")) << err();
  // The document whose proof failed got no hand-over, then or later (no
  // later load of this test counts to 3).
  EXPECT_EQ(reports("handover", 3), 0u);
}

// A load whose proof fails before its request leaves (something else
// answers by then, after an earlier load got the token): the page that
// loads never finds the token an earlier hand-over stored, and by the time
// the program says why the controls stay read-only the origin keeps none.
TEST_F(Bridge, AProofFailedBeforeTheLoadKeepsTheStoredTokenFromItsPage) {
  launch();
  ASSERT_EQ(await_report("ready", 2), seen(2, kToken, true, "reload")) << err();
  daemon.set_proof_mode(ProofMode::Wrong);
  const std::size_t from = daemon.requests().size();
  step("if (loads === 2) setTimeout(() => location.reload(), 0); return 0;", false);
  const std::string line =
      "fernwick desktop: dashboard controls stay read-only: what answers there is not this user's Fernwick daemon "
      "(it answered the challenge without knowing the token), so the admin token was not sent; stop whatever else "
      "listens there and restart Fernwick\n";
  ASSERT_TRUE(eventually([&] { return err().find(line) != std::string::npos; })) << err();
  // What the reloaded page saw as it ran, and what it sees now.
  std::optional<std::string> loaded;
  ASSERT_TRUE(eventually([&] {
    auto log = daemon.requests();
    for (std::size_t i = from; i < log.size(); ++i)
      if (log[i].path == "/report" && query_param(log[i].query, "what") == "load")
        return (loaded = query_param(log[i].query, "value")).has_value();
    return false;
  })) << err();
  EXPECT_NE(loaded->find(R"("token":null,"bridge":false)"), std::string::npos) << *loaded;
  EXPECT_EQ(step("return seen().token"), R"({"ok":null})") << err();
  auto log = daemon.requests();
  for (std::size_t i = from; i < log.size(); ++i)
    EXPECT_NE(query_param(log[i].query, "what"), "handover") << log[i].target;
}

// Another user's listener holds the port when the window loads and serves its
// page; the user's daemon takes the port later (here the fake switches from
// the one to the other). The listener's page then lets a load end once the
// daemon answers: its own, kept open by a slow image, or a navigation that it
// stops before it commits. Neither document ever sees the token or is admitted to
// the desktop commands; the daemon's own dashboard, loaded afresh, gets one
// hand-over per load as always.
class BridgeSquatted : public Bridge {
 protected:
  const std::string kNotOurs =
      "fernwick desktop: dashboard controls stay read-only: what answers there is not this user's Fernwick daemon "
      "(it answered the challenge without knowing the token), so the admin token was not sent; stop whatever else "
      "listens there and restart Fernwick\n";

  void squat(const std::string& body_extra) {
    daemon.set_proof_mode(ProofMode::Wrong);
    std::string page = kDashboard;
    page.replace(page.find("<body style=\"margin:0\">"), 22, "<body style=\"margin:0\">" + body_extra);
    daemon.set_reply("GET", "/", {.body = page, .content_type = "text/html; charset=utf-8",
                                  .headers = {{"Cache-Control", "no-store"}}});
  }
  // Every challenge sent so far has been answered by the listener.
  bool challenges_answered() const {
    std::size_t sent = daemon.count("GET", "/api/local/proof");
    return sent > 0 && daemon.answered("GET", "/api/local/proof") == sent;
  }
  void daemon_takes_the_port() {
    daemon.set_proof_mode(ProofMode::Right);
    daemon.set_reply("GET", "/", {.body = kDashboard, .content_type = "text/html; charset=utf-8",
                                  .headers = {{"Cache-Control", "no-store"}}});
  }
  // The listener's document (load 1) has no token and may call nothing.
  void expect_nothing_reached_the_listeners_page() {
    EXPECT_EQ(step("return seen()"), R"({"ok":)" + seen(1, std::nullopt, false, "navigate") + "}");
    EXPECT_EQ(reports("handover", 1), 0u);
    EXPECT_EQ(step("return await window.__FERNWICK__.invoke('desktop_get_prefs', {})"),
              R"({"error":"Only Fernwick's dashboard in the Fernwick app can do this."})");
  }
  // Reloaded, the daemon's dashboard gets the token (and reloads once for it),
  // then the bridge, with one hand-over per load.
  void expect_the_dashboard_gets_one_hand_over_per_load() {
    step("setTimeout(() => location.reload(), 0); return 0;", false);
    ASSERT_EQ(await_report("ready", 3), seen(3, kToken, true, "reload")) << err();
    EXPECT_EQ(await_report("load", 2), seen(2, std::nullopt, false, "reload"));
    EXPECT_EQ(step("return seen()"), R"({"ok":)" + seen(3, kToken, true, "reload") + "}");
    EXPECT_EQ(reports("handover", 1), 0u);
    EXPECT_EQ(reports("handover", 2), 1u);
    EXPECT_EQ(reports("handover", 3), 1u);
  }
};

TEST_F(BridgeSquatted, APageWhoseLoadEndsOnceTheDaemonAnswersGetsNothing) {
  squat(R"(<img src="/slow" alt="">)");
  daemon.set_reply("GET", "/slow", {.body = "", .content_type = "image/png", .hold = true});
  launch();
  ASSERT_EQ(await_report("load", 1), seen(1, std::nullopt, false, "navigate")) << err();
  ASSERT_TRUE(daemon.wait_for("GET", "/slow", 1, 30s)) << err();
  EXPECT_TRUE(eventually([&] { return challenges_answered(); }));
  daemon_takes_the_port();
  daemon.release_held();
  // The load finishes now, and what answered as it started was not the daemon.
  EXPECT_TRUE(eventually([&] { return err().find(kNotOurs) != std::string::npos; })) << err();
  expect_nothing_reached_the_listeners_page();
  expect_the_dashboard_gets_one_hand_over_per_load();
}

TEST_F(BridgeSquatted, APageThatStopsItsOwnNavigationOnceTheDaemonAnswersGetsNothing) {
  squat("");
  daemon.set_reply("GET", "/next", {.body = "next", .content_type = "text/plain", .hang = true});
  launch();
  ASSERT_TRUE(eventually([&] { return err().find(kNotOurs) != std::string::npos; })) << err();
  ASSERT_EQ(await_report("load", 1), seen(1, std::nullopt, false, "navigate")) << err();
  daemon_takes_the_port();
  // A same-origin load starts, the daemon passes its challenges, and the page
  // stops the load before anything commits: its own document stays. The load
  // has started once its request went out; a page that stops too soon on a
  // loaded machine stops nothing that started, so it tries again.
  const auto is_next = [](const Request& r) { return r.path == "/next"; };
  for (int attempt = 1;; ++attempt) {
    ASSERT_LE(attempt, 5) << err();
    const std::string what = "stopped" + std::to_string(attempt);
    std::size_t nexts = daemon.count("GET", "/next");
    step("location.href = '/next'; setTimeout(() => { window.stop(); navigator.sendBeacon('/report?' +"
         " new URLSearchParams({what: '" + what + "', load: loads, value: JSON.stringify(seen())})); }, 300);"
         " return 0;",
         false);
    ASSERT_EQ(await_report(what, 1), seen(1, std::nullopt, false, "navigate")) << err();
    auto is_stopped = [&](const Request& r) { return r.path == "/report" && query_param(r.query, "what") == what; };
    if (first(is_next, nexts + 1) < first(is_stopped)) break;
  }
  // Two more watcher passes: time enough for any hand-over.
  std::size_t polls = daemon.count("GET", "/api/status");
  ASSERT_TRUE(daemon.wait_for("GET", "/api/status", polls + 2, 10s));
  expect_nothing_reached_the_listeners_page();
  expect_the_dashboard_gets_one_hand_over_per_load();
}

TEST_F(Bridge, DashboardChangesPreferencesOnDiskAndNothingElse) {
  daemon.set_status_body(kSetupStatus);
  launch();
  ASSERT_EQ(await_report("ready", 2), seen(2, kToken, true, "reload")) << err();
  const std::string entry = home / ".config/autostart/fernwick-desktop.desktop";
  const std::string settings = home / ".config/fernwick-desktop/settings.json";

  EXPECT_EQ(step("return await fernwickDesktop.getPrefs()"), R"({"ok":{"startAtLogin":false,"notifications":true}})");
  EXPECT_FALSE(read_file(entry));
  EXPECT_EQ(step(R"(return await fernwickDesktop.setPref("startAtLogin", true))"), "{}");
  auto written = read_file(entry);
  ASSERT_TRUE(written);
  EXPECT_NE(written->find(std::string("\nExec=\"") + FERNWICK_BINARY + "\" --background\n"), std::string::npos)
      << *written;
  EXPECT_NE(read_file(settings).value_or("").find(R"("loginDefaultApplied": true)"), std::string::npos)
      << read_file(settings).value_or("");

  // Anything but the boolean true is false.
  EXPECT_EQ(step(R"(return await fernwickDesktop.setPref("notifications", "yes"))"), "{}");
  EXPECT_NE(read_file(settings).value_or("").find(R"("notifications": false)"), std::string::npos)
      << read_file(settings).value_or("");
  EXPECT_EQ(step("return await fernwickDesktop.getPrefs()"), R"({"ok":{"startAtLogin":true,"notifications":false}})");
  EXPECT_EQ(step(R"(return await fernwickDesktop.setPref("startAtLogin", false))"), "{}");
  EXPECT_FALSE(read_file(entry));

  // The page can neither replace nor extend the bridge.
  EXPECT_EQ(step(R"js(
    const bridge = window.fernwickDesktop;
    for (const attempt of [() => { window.fernwickDesktop = {}; }, () => { bridge.version = "9"; },
                           () => { bridge.extra = 1; }, () => { bridge.update.install = () => 1; },
                           () => { delete window.fernwickDesktop; },
                           () => Object.defineProperty(window, "fernwickDesktop", { value: {} })]) {
      try { attempt(); } catch (e) {}
    }
    return [window.fernwickDesktop === bridge, bridge.version, Object.keys(bridge).join(),
            typeof bridge.update.install, "extra" in bridge];)js"),
            R"({"ok":[true,"0.36.1","version,getPrefs,setPref,sendFeedback,update","function",false]})");

  // The program's own commands are not the dashboard's: refused before they run.
  const std::string where = "not allowed on window main, URL " + daemon.base() + "/";
  for (const std::string command : {"fix", "daemon_view"}) {
    std::string answer = step("return await window.__FERNWICK__.invoke(\"" + command + "\", {fix: \"start\"})");
    EXPECT_TRUE(answer.starts_with(R"({"error":")" + command + " " + where)) << answer;
  }
  EXPECT_EQ(log_of("systemctl.log"), "");
}

TEST_F(Bridge, OtherOriginsNeverLoadInTheWindowAndOnlyAClickOpensTheBrowser) {
  FakeDaemon other;
  ASSERT_TRUE(other.ok());
  launch();
  ASSERT_EQ(await_report("ready", 2), seen(2, kToken, true, "reload")) << err();

  // Nothing the page does by itself takes the window elsewhere or opens the browser.
  const std::string away = other.base();
  EXPECT_EQ(step("const frame = document.createElement('iframe'); frame.src = '" + away + "/frame';"
                 " document.body.append(frame);"
                 " window.open('" + away + "/popup');"
                 " const a = document.createElement('a'); a.href = '" + away + "/scripted'; document.body.append(a);"
                 " a.click();"
                 " document.getElementById('out').href = '" + away + "/clicked';"
                 " return true;"),
            R"({"ok":true})");
  for (const std::string path : {"/frame", "/scripted"})
    EXPECT_TRUE(eventually([&] { return err().find("blocked navigation to " + away + path + "\n") != std::string::npos; }))
        << path << "\n" << err();
  EXPECT_EQ(step("return seen()"), R"({"ok":)" + seen(2, kToken, true, "reload") + "}");

  // A real click on the link sends it to the browser; the window stays.
  XInput x;
  ASSERT_TRUE(x.ok());
  std::optional<XWindow> main;
  ASSERT_TRUE(eventually([&] { return (main = x.find("Fernwick")).has_value(); }));
  auto [width, height] = x.size(*main);
  x.click(*main, width / 2, height / 2);
  ASSERT_TRUE(eventually([&] { return !log_of("xdg-open.log").empty(); })) << err();
  EXPECT_EQ(log_of("xdg-open.log"), away + "/clicked\n");
  EXPECT_EQ(step("return seen()"), R"({"ok":)" + seen(2, kToken, true, "reload") + "}");
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(Bridge, StoppedDaemonShowsTheStatusPageWhoseButtonsWork) {
  // The daemon is set up as a user service but does not answer.
  daemon.set_reply("GET", "/api/status", {.drop = true});
  write_file(home / ".config/systemd/user/fernwick.service", "[Service]\n");
  launch();
  // The watcher tries to start it, which fails here.
  ASSERT_TRUE(eventually([&] { return log_of("systemctl.log") == "--user start fernwick.service\n"; })) << err();
  XInput x;
  ASSERT_TRUE(x.ok());
  std::optional<XWindow> main;
  ASSERT_TRUE(eventually([&] { return (main = x.find("Fernwick")).has_value(); }));
  EXPECT_FALSE(x.find("Send Feedback"));
  // The status page, once painted, offers "Send Feedback…"; Enter presses
  // it. The screen is kept as it was just before the press that opened the window.
  int height = x.size(*main).second;
  std::unique_ptr<Shot> before;
  ASSERT_TRUE(eventually([&] {
    if (x.find("Send Feedback")) return true;
    auto now = std::make_unique<Shot>();
    if (!now->dark_below(30)) return false;
    before = std::move(now);
    x.click(*main, 8, height / 2);
    x.press("Return");
    return false;
  })) << err();
  EXPECT_TRUE(before->save(FERNWICK_ARTIFACT_DIR, "app-status-failed-start"));
  EXPECT_EQ(daemon.count("GET", "/"), 0u);
}

}  // namespace
}  // namespace fernwick_desktop::testing
