// The built program's dashboard when a listener of the user's own uid that
// cannot read the token file (a sandboxed app sharing the network, say) holds
// the dashboard's port first. The owner check passes it, being the user's
// own; only the proof tells it apart. It serves the window's page and then
// lets the port go, and the user's daemon takes it at once: its page must not
// get the token or the bridge, however the proofs made around its load turn
// out. The daemon's own page gets its hand-over as ever.
//
// Both serve the same small page, told apart by who it says it is, which
// reports what it sees as beacons (a reload does not cancel them) to
// whichever server answers, and reloads itself once when "/mode" says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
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
const std::string kOthersToken = "someone-elses-token-0123456789abcdef";
const std::string kStatus =
    R"({"host":"h","version":"1.0.0","mode":"setup","summary":{"slots":0,"idle":0,"busy":0,"starting":0,"unhealthy":0}})";

std::string page(const std::string& who) {
  return R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Dashboard</title></head><body>
<script>
"use strict";
const who = ")html" + who + R"html(";
// A document that found the token stored as it started is the one a
// hand-over leaves in place; the one that stores it reloads.
const stored = localStorage.getItem("fernwick.adminToken") !== null;
function report(what) {
  const seen = {who: who, token: localStorage.getItem("fernwick.adminToken"), bridge: "fernwickDesktop" in window,
                stored: stored};
  navigator.sendBeacon("/report?" + new URLSearchParams({what: what, value: JSON.stringify(seen)}));
}
report("load");
window.addEventListener("fernwick-desktop-ready", () => report("ready"));
setInterval(async () => {
  try {
    const mode = await (await fetch("/mode", {cache: "no-store"})).text();
    if (mode === "reload" && !sessionStorage.again) {
      sessionStorage.again = "1";
      location.reload();
    }
  } catch (e) {}
}, 100);
</script></body></html>)html";
}

// Display tests allow 30 s: a web process starts slowly on a loaded machine.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s) {
  return fernwick_desktop::testing::eventually(condition, limit);
}

void serve_page(FakeDaemon& d, const std::string& who, const std::string& mode) {
  d.set_status_body(kStatus);
  d.set_reply("GET", "/", {.body = page(who), .content_type = "text/html; charset=utf-8",
                           .headers = {{"Cache-Control", "no-store"}}});
  d.set_reply("GET", "/mode", {.body = mode, .content_type = "text/plain", .headers = {{"Cache-Control", "no-store"}}});
}

class OwnUidListener : public ::testing::Test {
 protected:
  // The listener of the user's own uid: it answers as a daemon would (its
  // identity is no secret) but signs the challenge with a token of its own.
  // With `swap_on_page`, the first request for the page makes it stop
  // listening and the user's daemon take the port, before it answers.
  void start_stranger(const std::string& mode, bool swap_on_page) {
    FakeDaemonOptions options{.token = kOthersToken, .machine_id = "abc"};
    if (swap_on_page) {
      options.on_request = [this](const Request& r) {
        if (r.path == "/" && !swapped.exchange(true)) start_daemon();
      };
    }
    stranger = std::make_unique<FakeDaemon>(options);
    ASSERT_TRUE(stranger->ok()) << stranger->error();
    serve_page(*stranger, "stranger", mode);
    write_daemon_home(home.path(), *stranger, kToken, "abc");
  }

  // The user's daemon on the port the listener held, which it has let go.
  void start_daemon() {
    const std::uint16_t port = stranger->port();
    stranger->stop_listening();
    auto d = std::make_unique<FakeDaemon>(FakeDaemonOptions{.port = port, .token = kToken, .machine_id = "abc"});
    serve_page(*d, "daemon", "reload");
    std::lock_guard lock(mutex);
    mine = std::move(d);
  }
  FakeDaemon* daemon() {
    std::lock_guard lock(mutex);
    return mine.get();
  }

  void launch() { app.emplace(std::vector<std::string>{}, desktop_env(home.path()), home / "app.err"); }
  std::string err() const { return app ? app->err() : ""; }

  // What pages reported as `what`, to either server.
  std::vector<std::string> reports(const std::string& what) {
    std::vector<std::string> out;
    for (FakeDaemon* d : {stranger.get(), daemon()}) {
      if (!d) continue;
      for (const auto& r : d->requests())
        if (r.path == "/report" && query_param(r.query, "what") == what)
          out.push_back(query_param(r.query, "value").value_or(""));
    }
    return out;
  }
  static std::string seen(const std::string& who, bool token, bool bridge, bool stored) {
    return R"({"who":")" + who + R"(","token":)" + (token ? json_quote(kToken) : "null") +
           R"(,"bridge":)" + (bridge ? "true" : "false") + R"(,"stored":)" + (stored ? "true" : "false") + "}";
  }
  // The listener's document was handed something: a report of it that saw
  // the token or the bridge.
  bool stranger_handed_anything() {
    for (const std::string what : {"load", "ready"})
      for (const auto& r : reports(what))
        if (r.find(R"("who":"stranger")") != std::string::npos && r != seen("stranger", false, false, false)) return true;
    return false;
  }
  // The daemon's document that found the token stored, got the bridge and
  // said both that it loaded and that it is ready.
  bool daemon_settled() {
    auto ready = reports("ready");
    auto loads = reports("load");
    return std::find(ready.begin(), ready.end(), seen("daemon", true, true, true)) != ready.end() &&
           std::find(loads.begin(), loads.end(), seen("daemon", true, false, true)) != loads.end();
  }

  // The daemon's page gets its hand-over; the listener's never did, and it
  // got no request that carried the token.
  void expect_only_the_daemons_page_handed_over() {
    ASSERT_TRUE(eventually([&] { return daemon_settled() || stranger_handed_anything(); })) << err();
    EXPECT_FALSE(stranger_handed_anything()) << ::testing::PrintToString(reports("load"))
                                             << ::testing::PrintToString(reports("ready")) << err();
    EXPECT_TRUE(daemon_settled()) << err();
    for (const auto& r : stranger->requests())
      EXPECT_EQ(r.header("Authorization"), std::nullopt) << r.target;

    // Handed over once: two watcher passes later, no page has loaded again
    // (a hand-over that kept being redone would reload it).
    const std::size_t loads = reports("load").size();
    const std::size_t passes = daemon()->count("GET", "/api/peer/identity");
    ASSERT_TRUE(eventually([&] { return daemon()->count("GET", "/api/peer/identity") >= passes + 2; })) << err();
    EXPECT_EQ(reports("load").size(), loads) << ::testing::PrintToString(reports("load"));
    auto ready = reports("ready");
    EXPECT_EQ(std::count(ready.begin(), ready.end(), seen("daemon", true, true, true)), 1)
        << ::testing::PrintToString(ready);
  }

  TempDir home;
  std::unique_ptr<FakeDaemon> stranger;
  std::mutex mutex;
  std::unique_ptr<FakeDaemon> mine;
  std::atomic<bool> swapped{false};
  std::optional<Launch> app;
};

// The listener serves the window's page and, as it does, lets the port go
// to the daemon: the proofs made once the load is under way meet the daemon
// and pass, but the page came from the listener. The listener's page reloads
// once (the daemon's "/mode" says so): that page is the daemon's.
TEST_F(OwnUidListener, APageServedAsTheListenerLetsThePortGoGetsNoToken) {
  ASSERT_NO_FATAL_FAILURE(start_stranger("reload", true));
  launch();
  ASSERT_TRUE(eventually([&] { return daemon() != nullptr; })) << err();
  ASSERT_TRUE(daemon()->ok()) << daemon()->error();
  ASSERT_NO_FATAL_FAILURE(expect_only_the_daemons_page_handed_over());
}

// The listener's page is shown read-only, its connections kept open; the
// listener stops listening and the daemon takes the port. When the page
// reloads, nothing of the listener's may carry the new document.
TEST_F(OwnUidListener, AConnectionKeptFromTheListenersReadOnlyPageCarriesNoDocumentThatGetsTheToken) {
  ASSERT_NO_FATAL_FAILURE(start_stranger("wait", false));
  launch();
  // Its page loaded and was told why it stays read-only.
  ASSERT_TRUE(eventually([&] {
    return !reports("load").empty() && err().find("dashboard controls stay read-only: ") != std::string::npos;
  })) << err();
  ASSERT_EQ(reports("load"), std::vector<std::string>{seen("stranger", false, false, false)}) << err();

  start_daemon();
  ASSERT_TRUE(daemon()->ok()) << daemon()->error();
  // The page's next look at "/mode" reloads it, over whichever connection.
  stranger->set_reply("GET", "/mode", {.body = "reload", .content_type = "text/plain"});
  ASSERT_NO_FATAL_FAILURE(expect_only_the_daemons_page_handed_over());
  EXPECT_EQ(stranger->count("GET", "/"), 1u) << "the listener served the page again";
}

}  // namespace
}  // namespace fernwick_desktop::testing
