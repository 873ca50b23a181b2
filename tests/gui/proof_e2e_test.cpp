// The built program's dashboard at http://localhost:PORT, where the name
// reaches both loopback families: the web view may load the page from one
// address while the program's own requests reach the other. Another user's
// listener on either address must get neither the admin token nor a desktop
// command; a daemon that listens on both still gets its hand-over. Every
// listener serves the same small page, which reports what it sees to its own
// server and runs the desktop command the test hands it through "/step".
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_daemon.h"
#include "support/launch.h"
#include "support/test_util.h"

namespace fernwick_desktop::testing {
namespace {

using namespace std::chrono_literals;

const std::string kToken = "0123456789abcdef0123456789abcdef-token";
const std::string kSetupStatus =
    R"({"host":"h","version":"1.0.0","mode":"setup","summary":{"slots":0,"idle":0,"busy":0,"starting":0,"unhealthy":0}})";
const std::string kNotTheDashboard = "Only Fernwick's dashboard in the Fernwick app can do this.";

const std::string kPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Dashboard</title></head><body>
<script>
"use strict";
function report(what, value) {
  return fetch("/report?" + new URLSearchParams({what: what, value: JSON.stringify(value)}));
}
function seen() {
  return {token: localStorage.getItem("fernwick.adminToken"), bridge: "fernwickDesktop" in window};
}
// A document that found the token stored as it started is not reloaded by
// its hand-over: the one that stays.
const storedAtStart = localStorage.getItem("fernwick.adminToken");
report("load", seen());
window.addEventListener("fernwick-desktop-ready", () => report("ready", {...seen(), storedAtStart}));
let done = 0;
async function poll() {
  try {
    const step = await (await fetch("/step", {cache: "no-store"})).json();
    if (step.id > done) {
      done = step.id;
      let out;
      try {
        out = {ok: await window.__FERNWICK__.invoke(step.command, {})};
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

// Display tests allow 30 s: a web process starts slowly on a loaded machine.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return fernwick_desktop::testing::eventually(condition, limit);
}

class ByName : public ::testing::Test {
 protected:
  // Listeners in their roles on 127.0.0.1 and [::1] at one port; the
  // daemon's configuration names it "localhost:PORT". False without IPv6.
  bool arrange(Role v4, Role v6) {
    pair = loopback_pair(v4, v6, kToken, "abc");
    if (!pair) return false;
    for (FakeDaemon* l : listeners()) {
      l->set_reply("GET", "/", {.body = kPage, .content_type = "text/html; charset=utf-8",
                                .headers = {{"Cache-Control", "no-store"}}});
      l->set_reply("GET", "/step", {.body = R"({"id":0})"});
      // In setup mode the watcher leaves start at login alone.
      l->set_status_body(kSetupStatus);
    }
    write_daemon_home(home.path(), v4 == Role::Daemon ? *pair->v4 : *pair->v6, kToken, "abc");
    write_file(home / ".fernwick/config.json", R"({"listen": "localhost:)" + std::to_string(pair->port) + R"("})");
    return true;
  }
  std::vector<FakeDaemon*> listeners() const {
    std::vector<FakeDaemon*> out;
    for (auto* l : {pair->v4.get(), pair->v6.get()})
      if (l) out.push_back(l);
    return out;
  }
  void launch() { app.emplace(std::vector<std::string>{}, desktop_env(home.path()), home / "app.err"); }
  std::string err() const { return app ? app->err() : ""; }

  // Every report `what` from any listener's page, in each listener's order.
  std::vector<std::string> reports(const std::string& what) const {
    std::vector<std::string> out;
    for (auto* l : listeners())
      for (const auto& r : l->requests())
        if (r.path == "/report" && query_param(r.query, "what") == what) out.push_back(query_param(r.query, "value").value_or(""));
    return out;
  }
  std::size_t count(const std::string& method, const std::string& path) const {
    std::size_t n = 0;
    for (auto* l : listeners()) n += l->count(method, path);
    return n;
  }
  // Has the page run `command` and answers what it got.
  std::string run_command(const std::string& command) {
    int id = ++steps_;
    for (auto* l : listeners())
      l->set_reply("GET", "/step", {.body = R"({"id":)" + std::to_string(id) + R"(,"command":)" + json_quote(command) + "}"});
    std::vector<std::string> got;
    eventually([&] { return !(got = reports("step" + std::to_string(id))).empty(); });
    return got.empty() ? "no answer" : got.front();
  }

  // Another user listens on the family the daemon does not use. Whichever
  // address the web view loads the page from, the proof finds the listener
  // that fails it: no hand-over at all, and the desktop commands are refused.
  void expect_no_hand_over(Role v4, Role v6) {
    if (!arrange(v4, v6)) GTEST_SKIP() << "no IPv6 loopback on this machine";
    launch();
    const std::string line =
        "fernwick desktop: dashboard controls stay read-only: what answers there is not this user's Fernwick daemon "
        "(it answered the challenge without knowing the token), so the admin token was not sent; stop whatever else "
        "listens there and restart Fernwick\n";
    // The proof fails, or (what must not happen) the page gets the bridge.
    ASSERT_TRUE(eventually([&] { return err().find(line) != std::string::npos || !reports("ready").empty(); }))
        << err();
    EXPECT_NE(err().find(line), std::string::npos) << err();
    ASSERT_TRUE(eventually([&] { return !reports("load").empty(); })) << err();
    EXPECT_EQ(run_command("desktop_get_prefs"), R"({"error":")" + kNotTheDashboard + R"("})");

    // Two more watcher passes: still the one load, and nothing handed over.
    std::size_t polls = count("GET", "/api/status");
    ASSERT_TRUE(eventually([&] { return count("GET", "/api/status") >= polls + 2; }, 15s));
    EXPECT_EQ(run_command("desktop_get_prefs"), R"({"error":")" + kNotTheDashboard + R"("})");
    EXPECT_EQ(reports("load"), std::vector<std::string>{R"({"token":null,"bridge":false})"});
    EXPECT_TRUE(reports("ready").empty());
    for (auto* l : listeners())
      for (const auto& r : l->requests()) EXPECT_FALSE(r.header("Authorization").has_value()) << r.target;
  }

  TempDir home;
  std::optional<LoopbackPair> pair;
  std::optional<Launch> app;
  int steps_ = 0;
};

TEST_F(ByName, ASquatterOnIpv6LoopbackGetsNoTokenAndNoCommand) { expect_no_hand_over(Role::Daemon, Role::Squatter); }

TEST_F(ByName, ASquatterOnIpv4LoopbackGetsNoTokenAndNoCommand) { expect_no_hand_over(Role::Squatter, Role::Daemon); }

// The user's daemon on both families: whichever address the page comes
// from, it gets the token and the bridge, and its commands work. The first
// document stores the token and reloads (it may report ready on its way
// out, or not), so the command goes to the document that stays.
TEST_F(ByName, ADaemonOnBothFamiliesGetsItsHandOver) {
  if (!arrange(Role::Daemon, Role::Daemon)) GTEST_SKIP() << "no IPv6 loopback on this machine";
  launch();
  const std::string token = json_quote(kToken);
  const std::string settled = R"({"token":)" + token + R"(,"bridge":true,"storedAtStart":)" + token + "}";
  std::vector<std::string> ready;
  ASSERT_TRUE(eventually([&] {
    ready = reports("ready");
    return std::find(ready.begin(), ready.end(), settled) != ready.end();
  })) << err();
  for (const auto& r : ready)
    EXPECT_TRUE(r == settled || r == R"({"token":)" + token + R"(,"bridge":true,"storedAtStart":null})") << r;
  EXPECT_EQ(run_command("desktop_get_prefs"), R"({"ok":{"startAtLogin":false,"notifications":true}})");
  EXPECT_EQ(err().find("read-only"), std::string::npos) << err();
}

}  // namespace
}  // namespace fernwick_desktop::testing
