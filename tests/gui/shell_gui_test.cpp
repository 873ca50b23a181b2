// The shell with a real GTK window and a real WebKit web view: built-in pages
// from the page scheme under their content security policy, page commands
// checked by window and committed URL, events, window.close, frames that
// cannot call anything, navigations held for a gate, the URL last asked of a
// view, and clearing web data.
// Runs under Xvfb with a private D-Bus session; the tests run on a worker
// thread while the main thread runs the event loop.
#include <sys/socket.h>
#include <unistd.h>

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app_context.h"
#include "shell/internal.h"
#include "page_url.h"
#include "port_owners.h"
#include "shell/shell.h"
#include "gui/gui_main.h"
#include "support/fake_daemon.h"
#include "support/test_util.h"

namespace fernwick_desktop::shell {
namespace {

// Page script that calls `fix` without pause, with {fix: "flood", from: the
// document's URL} and then `fields`: `in_flight` calls always on their way,
// each answer sending the next. A flood that outran a slow (sanitized) program would
// queue the test's own scripts behind it without end.
std::string flood_script(int in_flight, const std::string& fields) {
  return "const api = window.__FERNWICK__, from = location.href;"
         "const call = () => api.invoke('fix', {fix: 'flood', from" + fields + "}).catch(() => {}).then(call);"
         "for (let i = 0; i < " + std::to_string(in_flight) + "; i++) call();";
}

AppHandle g_app;

// ------------------------------------------------------------ dispatcher

std::mutex g_calls_mutex;
std::vector<CommandCall> g_calls;

std::vector<std::string> g_navigations;

std::vector<CommandCall> calls_named(const std::string& name) {
  std::lock_guard lock(g_calls_mutex);
  std::vector<CommandCall> out;
  for (const auto& c : g_calls) {
    if (c.name == name) out.push_back(c);
  }
  return out;
}

// Quotes, a backslash, a line break, a closing script tag and U+2028: texts
// that must cross the reply envelope and event delivery unchanged.
constexpr const char* kAwkwardText = "repair \"failed\" \\ on\npurpose </script> \xe2\x80\xa8 end";

// The same text as a script literal.
constexpr const char* kAwkwardJs = "'repair \"failed\" \\\\ on\\npurpose </script> \\u2028 end'";

Dispatch dispatch(const AppHandle&, CommandCall call, Reply reply) {
  {
    std::lock_guard lock(g_calls_mutex);
    g_calls.push_back(call);
  }
  if (call.name == "daemon_view") {
    reply(std::string(R"({"kind":"starting","title":"Starting Fernwick…","version":"0.36.1"})"));
    return Dispatch::Handled;
  }
  if (call.name == "desktop_get_prefs") {
    reply(std::string(R"({"startAtLogin":false,"notifications":true})"));
    return Dispatch::Handled;
  }
  if (call.name == "fix") {
    // Answered later from another thread, as asynchronous commands are.
    spawn([reply] { reply(std::unexpected(std::string(kAwkwardText))); });
    return Dispatch::Handled;
  }
  return Dispatch::NotHandled;
}

// ----------------------------------------------------------- test server

// How often the cached script was served, by any server.
std::atomic<int> g_scripts_served{0};

// Serves the stand-in dashboard and its frame on 127.0.0.1 (or [::1]), and a
// foreign page that floods page commands on 127.0.0.2; remembers what was
// asked for.
class PageServer {
 public:
  explicit PageServer(const char* address = "127.0.0.1") {
    const auto at = fernwick_desktop::port_owners::endpoint_from_text(address, 0);
    sockaddr_storage addr;
    const socklen_t len = fernwick_desktop::port_owners::to_sockaddr(*at, addr);
    const auto listen = [&] {
      int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
      }
      return fd;
    };
    // Pages name this server "localhost" too: nobody else may listen on
    // [::1] at its port, or the name could reach them.
    const bool loopback4 = std::string_view(address) == "127.0.0.1";
    fd_ = loopback4 && fernwick_desktop::testing::has_ipv6_loopback()
              ? fernwick_desktop::testing::listen_holding_other_family(false, listen, other_family_)
              : listen();
    port_ = fernwick_desktop::testing::bound_port(fd_);
    std::thread([this] { serve(); }).detach();
  }
  int port() const { return port_; }

  bool requested(const std::string& target) { return count(target) > 0; }
  std::size_t count(const std::string& target) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(targets_.begin(), targets_.end(), target));
  }

 private:
  std::string page(const std::string& path) const {
    const std::string other = "http://localhost:" + std::to_string(port_);
    if (path == "/dash.html") {
      return "<!doctype html><title>dash</title><script>window.frameResults = [];"
             "addEventListener('message', (e) => window.frameResults.push(e.data));</script>"
             "<iframe src='/frame.html'></iframe><iframe src='" + other + "/frame.html'></iframe>";
    }
    if (path == "/frame.html") {
      return "<!doctype html><script>"
             "const report = (direct) => parent.postMessage({origin: location.origin,"
             " api: typeof window.__FERNWICK__, direct}, '*');"
             "try {"
             "  window.webkit.messageHandlers.fernwick.postMessage("
             "    {s: 'guessed', c: 'desktop_get_prefs', a: '{}'})"
             "    .then((r) => report('answered ' + r), (e) => report('rejected ' + e));"
             "} catch (e) { report('threw ' + e); }"
             "</script>";
    }
    if (path.starts_with("/flood.html?")) {
      // Calls `fix` without pause from the moment it runs, each call naming
      // the document that made it, and tells the server it is running.
      return "<!doctype html><title>flood</title><script>" + flood_script(10, "") +
             "fetch('/running?' + location.search.slice(1));</script>";
    }
    if (path.starts_with("/running?")) return "ok";
    if (path.starts_with("/page.html")) return "<!doctype html><title>page</title><p>page</p>";
    // A page with a script the web view may keep in its cache for an hour;
    // each answer of the script is told apart from the others.
    if (path.starts_with("/store.html")) return "<!doctype html><title>store</title><script src='/cached.js'></script>";
    if (path == "/cached.js") return "window.served = " + std::to_string(++g_scripts_served) + ";";
    return "";
  }

  // One thread per connection: the web view may open a connection before it
  // has a request for it, which must not hold up the others.
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) std::thread([this, c] { answer(c); }).detach();
    }
  }

  void answer(int c) {
    std::string request = fernwick_desktop::testing::read_request_head(c);
    std::string path;
    if (auto sp = request.find(' '); sp != std::string::npos) {
      path = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
    }
    {
      std::lock_guard lock(mutex_);
      targets_.push_back(path);
    }
    std::string body = page(path);
    std::string status = body.empty() ? "404 Not Found" : "200 OK";
    if (path == "/to-dash") status = "302 Found\r\nLocation: /dash.html";
    std::string type = "text/html; charset=utf-8";
    if (path == "/cached.js") type = "text/javascript\r\nCache-Control: max-age=3600";
    std::string response = "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)::write(c, response.data(), response.size());
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  fernwick_desktop::fileio::UniqueFd other_family_;  // [::1] at port_, held for "localhost"
  std::mutex mutex_;
  std::vector<std::string> targets_;
};

PageServer& server() {
  static PageServer* s = new PageServer();
  return *s;
}

PageServer& foreign_server() {
  static PageServer* s = new PageServer("127.0.0.2");
  return *s;
}

// Only where this machine has the IPv6 loopback address.
PageServer& ipv6_server() {
  static PageServer* s = new PageServer("::1");
  return *s;
}

// --------------------------------------------------------------- helpers

std::string json_literal(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// Display tests allow 30 s: a web process starts slowly on a loaded machine.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return fernwick_desktop::testing::eventually(condition, limit);
}

std::string script(const std::string& label, const std::string& body) {
  auto r = call_script(g_app, label, body);
  return r ? *r : "error: " + r.error();
}

bool showing(const std::string& label, const std::string& url) {
  auto committed = window_url(g_app, label);
  return committed && *committed == url &&
         script(label, "return location.href + ' ' + document.readyState") == "\"" + url + " complete\"";
}

// Opens `url` in the window unless it already shows it (navigating to the
// same URL would reload it under the test's feet).
void load(const std::string& label, const std::string& url) {
  if (window_exists(g_app, label) && showing(label, url)) return;
  if (!window_exists(g_app, label)) {
    WindowOptions options;
    options.label = label;
    options.url = url;
    options.title = "Fernwick";
    options.width = 1000;
    options.height = 700;
    options.on_navigation = [label](const Navigation& n) {
      std::lock_guard lock(g_calls_mutex);
      g_navigations.push_back(label + " " + n.url + (n.user_gesture ? " gesture" : ""));
      return true;
    };
    ASSERT_TRUE(create_window(g_app, std::move(options)));
  } else {
    ASSERT_TRUE(navigate(g_app, label, url));
  }
  ASSERT_TRUE(eventually([&] { return showing(label, url); })) << url;
}

const std::string kIndex = page_url::app_page_url("index.html");

// ----------------------------------------------------------------- tests

TEST(ShellGui, BuiltInPageRunsItsScriptsButNoInlineScript) {
  load("main", kIndex);
  // app.js ran under the policy: it asked for the screen and rendered it.
  ASSERT_TRUE(eventually([] { return script("main", "return document.getElementById('su-ver').textContent") ==
                                     "\"Version 0.36.1\""; }));
  auto views = calls_named("daemon_view");
  ASSERT_FALSE(views.empty());
  EXPECT_EQ(views.back().caller.window_label, "main");
  EXPECT_EQ(views.back().caller.url, kIndex);
  EXPECT_TRUE(views.back().caller.app_page);
  EXPECT_EQ(views.back().args_json, "{}");

  std::string outcome = script("main", R"js(
    return await new Promise((resolve) => {
      document.addEventListener("securitypolicyviolation",
        (e) => resolve([window.inlineRan === true, e.effectiveDirective]));
      const s = document.createElement("script");
      s.textContent = "window.inlineRan = true;";
      document.body.append(s);
      setTimeout(() => resolve([window.inlineRan === true, "no violation"]), 10000);
    });)js");
  EXPECT_EQ(outcome, R"([false,"script-src-elem"])");

  outcome = script("main", R"js(
    return await new Promise((resolve) => {
      document.addEventListener("securitypolicyviolation", (e) => resolve(e.effectiveDirective));
      const s = document.createElement("style");
      s.textContent = "body { visibility: hidden; }";
      document.head.append(s);
      setTimeout(() => resolve("no violation"), 10000);
    }).then((directive) => [directive, getComputedStyle(document.body).visibility]);)js");
  EXPECT_EQ(outcome, R"(["style-src-elem","visible"])");

  // A picture from a data: URL shows; one from a web address is refused.
  outcome = script("main", R"js(
    const load = (src) => new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve("shown");
      img.onerror = () => resolve("refused");
      img.src = src;
    });
    return [await load("data:image/gif;base64,R0lGODlhAQABAAAAACwAAAAAAQABAAA="),
            await load("http://127.0.0.1:1/x.png")];)js");
  EXPECT_EQ(outcome, R"(["shown","refused"])");

  // The page cannot reach the daemon's HTTP API itself.
  outcome = script("main", "try { await fetch('http://127.0.0.1:" + std::to_string(server().port()) +
                               "/dash.html'); return 'fetched'; } catch (e) { return 'refused'; }");
  EXPECT_EQ(outcome, "\"refused\"");
}

TEST(ShellGui, BuiltInPageCallsCommandsAndReceivesEvents) {
  load("main", kIndex);
  // Stringified in the page: the answer keeps the dispatcher's key order.
  EXPECT_EQ(script("main", "return JSON.stringify(await window.__FERNWICK__.invoke('desktop_get_prefs'))"),
            R"("{\"startAtLogin\":false,\"notifications\":true}")");
  struct Case {
    std::string call, answer;
  } refused[] = {
      {"invoke('no_such_command', {})", "\"command no_such_command not found\""},
      {"invoke('plugin:window|set_title', {title: 'x'})", "\"command plugin:window|set_title not found\""},
      {"invoke('feedback_send', {message: 'm', email: ''})", "\"command feedback_send not found\""},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(script("main", "try { await window.__FERNWICK__." + c.call + "; return 'resolved'; }"
                             " catch (e) { return e; }"),
              c.answer)
        << c.call;
  }
  EXPECT_EQ(script("main", "try { await window.__FERNWICK__.invoke('fix', {fix: 'retry'}); return 'resolved'; }"
                           " catch (e) { return e === " + std::string(kAwkwardJs) + "; }"),
            "true");
  auto fixes = calls_named("fix");
  ASSERT_EQ(fixes.size(), 1u);
  EXPECT_EQ(fixes[0].args_json, R"({"fix":"retry"})");

  // The page listens to "daemon-state" (app.js); the watcher's emit reaches it.
  ASSERT_TRUE(emit(g_app, "daemon-state", R"({"kind":"stopped","title":"Fernwick is stopped","version":"9.9.9"})"));
  EXPECT_TRUE(eventually([] {
    return script("main", "return document.getElementById('su-ver').textContent") == "\"Version 9.9.9\"";
  }));

  // A listener of the page's own receives payloads unchanged; unlisten stops it.
  ASSERT_EQ(script("main", "window.got = []; window.stop = await window.__FERNWICK__.event.listen('probe',"
                           " (e) => window.got.push(e.payload)); return true;"),
            "true");
  ASSERT_TRUE(emit_to(g_app, "main", "probe", std::string("{\"text\":") + json_literal(kAwkwardText) + "}"));
  EXPECT_TRUE(eventually([] {
    return script("main", "return window.got.length === 1 && window.got[0].text === " + std::string(kAwkwardJs)) ==
           "true";
  }));
  ASSERT_EQ(script("main", "await window.stop(); return true;"), "true");
  ASSERT_TRUE(emit(g_app, "probe", "{\"text\":\"again\"}"));
  // Pages emit too: the page's own emit arrives after the one above would have.
  ASSERT_EQ(script("main", "window.pong = null; await window.__FERNWICK__.event.listen('pong',"
                           " (e) => { window.pong = e.payload; }); await window.__FERNWICK__.event.emit('pong', 7);"
                           " return true;"),
            "true");
  EXPECT_TRUE(eventually([] { return script("main", "return window.pong") == "7"; }));
  EXPECT_EQ(script("main", "return window.got.length"), "1");
}

// A script whose promise never settles gives an error by the limit, and its
// caller is free to go on with the page. (The engine may also give up on the
// promise first, once its collector finds nothing can settle it.)
TEST(ShellGui, ScriptThatNeverSettlesTimesOut) {
  load("main", kIndex);
  const auto started = std::chrono::steady_clock::now();
  auto stuck = call_script(g_app, "main", "await new Promise(() => {});", std::chrono::milliseconds(300));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_FALSE(stuck);
  if (stuck.error().find("no longer reachable") == std::string::npos) {
    EXPECT_EQ(stuck.error(), "the script did not settle within 300 ms");
  }
  EXPECT_EQ(script("main", "return 1 + 1"), "2");
}

TEST(ShellGui, DashboardOnLoopbackMayCallOnlyDesktopCommands) {
  const std::string url = "http://127.0.0.1:" + std::to_string(server().port()) + "/dash.html";
  load("main", url);
  std::size_t before = calls_named("desktop_get_prefs").size();
  EXPECT_EQ(script("main", "return JSON.stringify(await window.__FERNWICK__.invoke('desktop_get_prefs', {}))"),
            R"("{\"startAtLogin\":false,\"notifications\":true}")");
  auto prefs = calls_named("desktop_get_prefs");
  ASSERT_EQ(prefs.size(), before + 1);
  EXPECT_EQ(prefs.back().caller.url, url);
  EXPECT_FALSE(prefs.back().caller.app_page);

  std::size_t views = calls_named("daemon_view").size();
  for (const char* call : {"invoke('daemon_view', {})", "invoke('fix', {fix: 'retry'})",
                           "event.listen('daemon-state', () => {})", "window.close()"}) {
    std::string answer = script("main", std::string("try { await window.__FERNWICK__.") + call +
                                            "; return 'resolved'; } catch (e) { return e; }");
    EXPECT_NE(answer.find("not allowed on window main"), std::string::npos) << call << ": " << answer;
  }
  EXPECT_EQ(calls_named("daemon_view").size(), views);
  EXPECT_TRUE(window_exists(g_app, "main"));

  // The page scheme is local: a web page cannot open a built-in page (and so
  // cannot leave a call behind for a page with more rights).
  (void)script("main", "location.href = '" + kIndex + "'; return null;");
  (void)script("main", "const a = document.createElement('a'); a.href = '" + kIndex + "';"
                       " document.body.append(a); a.click(); return null;");
  EXPECT_FALSE(eventually([] { return script("main", "return location.href").find("fernwick:") != std::string::npos; },
                          std::chrono::seconds(3)));
}

TEST(ShellGui, DashboardCallsAfterRedirectsFragmentsAndGoingBack) {
  // The page's own URL and the one the view committed to must agree for its
  // calls to count; they do after a redirect, with fragments (also when only
  // the fragment changes), and on a page reached by going back.
  const std::string base = "http://127.0.0.1:" + std::to_string(server().port());
  struct Case {
    std::string asked;  // empty: go back
    std::string shown;
    bool from_built_in;
  } cases[] = {
      {base + "/to-dash", base + "/dash.html", true},
      {base + "/dash.html#/overview", base + "/dash.html#/overview", true},
      {base + "/dash.html#/this-machine", base + "/dash.html#/this-machine", false},
      {base + "/dash.html?later", base + "/dash.html?later", false},
      {"", base + "/dash.html#/this-machine", false},
  };
  for (const auto& c : cases) {
    if (c.from_built_in) load("main", kIndex);
    if (c.asked.empty()) {
      ASSERT_TRUE(evaluate_script(g_app, "main", "history.back()"));
    } else {
      ASSERT_TRUE(navigate(g_app, "main", c.asked));
    }
    ASSERT_TRUE(eventually([&] {
      auto committed = window_url(g_app, "main");
      return committed && committed->starts_with(base + "/dash.html") &&
             script("main", "return location.href + ' ' + document.readyState") == "\"" + c.shown + " complete\"";
    })) << c.shown;
    std::size_t before = calls_named("desktop_get_prefs").size();
    EXPECT_EQ(script("main", "return JSON.stringify(await window.__FERNWICK__.invoke('desktop_get_prefs', {}))"),
              R"("{\"startAtLogin\":false,\"notifications\":true}")")
        << c.shown;
    auto prefs = calls_named("desktop_get_prefs");
    ASSERT_EQ(prefs.size(), before + 1) << c.shown;
    EXPECT_TRUE(prefs.back().caller.url.starts_with(base + "/dash.html")) << prefs.back().caller.url;
  }
}

TEST(ShellGui, FramesInsideThePageCallNothing) {
  const std::string url = "http://127.0.0.1:" + std::to_string(server().port()) + "/dash.html";
  load("main", url);
  std::size_t before = calls_named("desktop_get_prefs").size();
  ASSERT_TRUE(eventually([] { return script("main", "return window.frameResults.length") == "2"; }));
  std::string results = script("main", "return window.frameResults.map((r) => r.api + ' ' + r.direct).sort()");
  EXPECT_EQ(results, R"(["undefined rejected Error: this frame may not call the app",)"
                     R"("undefined rejected Error: this frame may not call the app"])");
  EXPECT_EQ(calls_named("desktop_get_prefs").size(), before);
}

// The flood calls the dispatcher got, in the order they were admitted.
std::vector<CommandCall> flood_calls() {
  std::vector<CommandCall> out;
  for (auto& call : calls_named("fix")) {
    if (call.args_json.find(R"("fix":"flood")") != std::string::npos) out.push_back(std::move(call));
  }
  return out;
}

// A flood call's string argument `key`: "from" is the URL of the document
// that made the call, as that document saw it.
std::string flood_arg(const CommandCall& call, const std::string& key) {
  const std::string head = "\"" + key + "\":\"";
  auto at = call.args_json.find(head);
  if (at == std::string::npos) return "";
  at += head.size();
  return call.args_json.substr(at, call.args_json.find('"', at) - at);
}

// How the program's navigation to the built-in page meets the foreign page.
enum class Meeting {
  // Sent there as soon as the foreign page's response is let through.
  AtResponse,
  // The main loop is busy from the foreign page's response until that page
  // runs, and then sends the view to the built-in page: the foreign commit
  // and its first calls wait in the queue behind the new request.
  WhileCommitQueued,
  // Sent there while the foreign page runs, and the main loop is busy for a
  // while once the built-in page's response is let through: the built-in
  // commit and the foreign page's last calls wait in the queue together.
  WhileCallsQueued,
};

// One round of the race below, touched on the main thread only.
struct Race {
  Meeting meeting = Meeting::AtResponse;
  std::string foreign;  // this round's foreign page
  std::string running;  // what that page asks for once its script runs
  std::atomic<bool> steered{false};
};
Race* g_race = nullptr;
constexpr int kRaceRounds = 30;

// Plays the round's meeting when the response it waits for arrives.
gboolean race_response_cb(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE || !g_race) return FALSE;
  WebKitURIRequest* request = webkit_response_policy_decision_get_request(WEBKIT_RESPONSE_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(request);
  if (!uri) return FALSE;
  if (g_race->meeting == Meeting::WhileCallsQueued) {
    if (kIndex != uri) return FALSE;
    webkit_policy_decision_use(decision);
    // Busy: nothing here can tell when the commit has arrived.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    g_race->steered = true;
    return TRUE;
  }
  if (g_race->foreign != uri) return FALSE;
  webkit_policy_decision_use(decision);
  if (g_race->meeting == Meeting::WhileCommitQueued) {
    const std::string running = g_race->running;
    (void)eventually([&] { return foreign_server().requested(running); }, std::chrono::seconds(5));
  }
  webkit_web_view_load_uri(view, kIndex.c_str());
  g_race->steered = true;
  return TRUE;
}

TEST(ShellGui, ForeignPageCommittingDuringNavigationIsNeverTheBuiltInPage) {
  load("main", kIndex);
  const std::string foreign = "http://127.0.0.2:" + std::to_string(foreign_server().port());
  gulong handler = 0;
  ASSERT_TRUE(run_on_main_and_wait(g_app, [&](const AppHandle& app) -> Outcome {
    handler = g_signal_connect(find_window(*app, "main")->view, "decide-policy", G_CALLBACK(race_response_cb), nullptr);
    return {};
  }));
  const Meeting meetings[] = {Meeting::AtResponse, Meeting::WhileCommitQueued, Meeting::WhileCallsQueued};
  // A failed round must not leave the callback pointing at its ended frame.
  struct Unhook {
    ~Unhook() {
      (void)run_on_main_and_wait(g_app, [](const AppHandle&) -> Outcome {
        g_race = nullptr;
        return {};
      });
    }
  };
  for (int round = 0; round < kRaceRounds; ++round) {
    Race race;
    Unhook unhook;
    race.meeting = meetings[round % 3];
    race.foreign = foreign + "/flood.html?r=" + std::to_string(round);
    race.running = "/running?r=" + std::to_string(round);
    ASSERT_TRUE(run_on_main_and_wait(g_app, [&](const AppHandle&) -> Outcome {
      g_race = &race;
      return {};
    }));
    const std::size_t views = calls_named("daemon_view").size();
    ASSERT_TRUE(navigate(g_app, "main", race.foreign));
    if (race.meeting == Meeting::WhileCallsQueued) {
      ASSERT_TRUE(eventually([&] { return foreign_server().requested(race.running); })) << race.foreign;
      ASSERT_TRUE(navigate(g_app, "main", kIndex));
    }
    ASSERT_TRUE(eventually([&] { return race.steered.load(); })) << race.foreign;
    // The built-in page asks for the screen as it starts: only then is the
    // foreign page surely gone, and a script run in the view is not cut off.
    ASSERT_TRUE(eventually([&] { return calls_named("daemon_view").size() > views; })) << race.foreign;
    ASSERT_TRUE(eventually([] { return showing("main", kIndex); })) << race.foreign;
  }
  ASSERT_TRUE(run_on_main_and_wait(g_app, [&](const AppHandle& app) -> Outcome {
    g_signal_handler_disconnect(find_window(*app, "main")->view, handler);
    return {};
  }));
  // The foreign pages did run and call.
  EXPECT_TRUE(foreign_server().requested("/running?r=1"));

  // Not one call of a foreign page was admitted, as the built-in page or at all.
  std::size_t foreign_admitted = 0;
  std::set<std::string> rounds, credited_to;
  for (const auto& call : flood_calls()) {
    const std::string from = flood_arg(call, "from");
    if (!from.starts_with(foreign)) continue;
    ++foreign_admitted;
    rounds.insert(from);
    credited_to.insert(call.caller.url);
  }
  EXPECT_EQ(foreign_admitted, 0u) << "in " << rounds.size() << " of " << kRaceRounds << " rounds, credited to "
                                  << ::testing::PrintToString(credited_to);

  // The built-in page that followed calls as itself.
  EXPECT_EQ(script("main", "try { await window.__FERNWICK__.invoke('fix', {fix: 'flood', from: location.href});"
                           " return 'resolved'; } catch (e) { return e === " + std::string(kAwkwardJs) + "; }"),
            "true");
  auto calls = flood_calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().caller.url, kIndex);
  EXPECT_EQ(flood_arg(calls.back(), "from"), kIndex);
}

TEST(ShellGui, CallsOfAReplacedDocumentAreNotAdmitted) {
  // Built-in pages flood the view in turn; each is replaced while calling.
  load("main", kIndex);
  const std::string pages[] = {page_url::app_page_url("feedback.html"), kIndex};
  const std::size_t before = flood_calls().size();
  for (int round = 0; round < 10; ++round) {
    const std::string doc = std::to_string(round);
    ASSERT_EQ(script("main", flood_script(20, ", doc: '" + doc + "'") + "return true;"), "true");
    const std::string& next = pages[round % 2];
    ASSERT_TRUE(navigate(g_app, "main", next));
    ASSERT_TRUE(eventually([&] { return showing("main", next); })) << next;
  }
  auto calls = flood_calls();
  calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before));
  ASSERT_FALSE(calls.empty());
  // Every call is credited to the document that made it, and once a later
  // document's call was admitted no call of an earlier one is.
  int latest = -1;
  for (const auto& call : calls) {
    EXPECT_EQ(call.caller.url, flood_arg(call, "from"));
    int doc = std::stoi(flood_arg(call, "doc"));
    EXPECT_GE(doc, latest) << "a call of document " << doc << " after one of document " << latest;
    latest = std::max(latest, doc);
  }
}

TEST(ShellGui, ScriptForOneDocumentRunsInThatDocumentOnly) {
  load("main", kIndex);
  auto shown = page_document(g_app, "main");
  ASSERT_TRUE(shown && shown->id);
  const std::string id = *shown->id;
  ASSERT_TRUE(evaluate_script_in_document(g_app, "main", id, "window.__mark = 'mine';"));
  ASSERT_TRUE(eventually([] { return script("main", "return window.__mark || null") == "\"mine\""; }));
  EXPECT_FALSE(evaluate_script_in_document(g_app, "main", "0123456789abcdef0123456789abcdef", "window.__mark = 1;"));
  // The page's own answer, which the page cannot replace, is what the script
  // checks as it starts.
  EXPECT_EQ(script("main", "const is = window.__fernwickIsDocument, id = " + json_literal(id) + ";"
                           "const before = [is(id), is('0123'), is(String(id).toUpperCase())];"
                           "try { window.__fernwickIsDocument = () => true; } catch (e) {}"
                           "try { Object.defineProperty(window, '__fernwickIsDocument', {value: () => true}); } catch (e) {}"
                           "return [...before, window.__fernwickIsDocument('0123')];"),
            "[true,false,false,false]");
  // Once the view commits another load, the id of the one before is refused.
  ASSERT_EQ(script("main", "setTimeout(() => location.reload(), 0); return 1;"), "1");
  std::optional<PageDocument> next;
  ASSERT_TRUE(eventually([&] {
    auto now = page_document(g_app, "main");
    if (now && now->commits > shown->commits && now->id) next = *now;
    return next.has_value();
  }));
  EXPECT_NE(next->id, id);
  EXPECT_FALSE(evaluate_script_in_document(g_app, "main", id, "window.__mark = 'old';"));
  ASSERT_TRUE(evaluate_script_in_document(g_app, "main", *next->id, "window.__mark = 'new';"));
  ASSERT_TRUE(eventually([] { return script("main", "return window.__mark || null") == "\"new\""; }));
}

bool navigated(const std::string& entry) {
  std::lock_guard lock(g_calls_mutex);
  return std::find(g_navigations.begin(), g_navigations.end(), entry) != g_navigations.end();
}

TEST(ShellGui, NavigationHandlerDecides) {
  const std::string dash = "http://127.0.0.1:" + std::to_string(server().port()) + "/dash.html";
  // Frames' loads reach the handler too (WebKitGTK does not tell frames apart).
  load("main", dash);
  EXPECT_TRUE(eventually([&] {
    return navigated("main http://localhost:" + std::to_string(server().port()) + "/frame.html");
  }));

  WindowOptions options;
  options.label = "nav";
  options.url = kIndex;
  options.on_navigation = [](const Navigation& n) {
    std::lock_guard lock(g_calls_mutex);
    g_navigations.push_back("nav " + n.url + (n.new_window ? " new-window" : ""));
    return n.url.starts_with("fernwick://");
  };
  ASSERT_TRUE(create_window(g_app, std::move(options)));
  ASSERT_TRUE(eventually([] { return script("nav", "return location.href + ' ' + document.readyState") ==
                                     "\"fernwick://localhost/index.html complete\""; }));
  (void)script("nav", "location.href = '" + dash + "'; return null;");
  ASSERT_TRUE(eventually([&] { return navigated("nav " + dash); }));
  (void)script("nav", "location.href = '" + page_url::app_page_url("feedback.html") + "'; return null;");
  // The refused page never loaded; the allowed one did.
  EXPECT_TRUE(eventually([] { return script("nav", "return location.href") == "\"fernwick://localhost/feedback.html\""; }));
  {
    std::lock_guard lock(g_calls_mutex);
    EXPECT_EQ(std::count(g_navigations.begin(), g_navigations.end(), "nav " + dash), 1);
  }
  ASSERT_TRUE(close_window(g_app, "nav"));
  EXPECT_FALSE(window_exists(g_app, "nav"));
}

// ------------------------------------------------------------- the gate

enum class GateSays { Yes, No, Throws };

std::mutex g_gate_mutex;
std::map<std::string, GateSays> g_gate_says;  // by URL; yes to the others
std::vector<std::string> g_gate_asked;

bool gate(const Navigation& n) {
  GateSays says = GateSays::Yes;
  {
    std::lock_guard lock(g_gate_mutex);
    g_gate_asked.push_back(n.url);
    if (auto it = g_gate_says.find(n.url); it != g_gate_says.end()) says = it->second;
  }
  if (says == GateSays::Throws) throw std::runtime_error("the gate failed");
  return says == GateSays::Yes;
}

void gate_says(const std::string& url, GateSays says) {
  std::lock_guard lock(g_gate_mutex);
  g_gate_says[url] = says;
}

std::size_t gate_asked(const std::string& url) {
  std::lock_guard lock(g_gate_mutex);
  return static_cast<std::size_t>(std::count(g_gate_asked.begin(), g_gate_asked.end(), url));
}

// WebKit's own word on the view: a load asked for and neither given up nor
// finished.
bool view_loading(const std::string& label) {
  bool loading = true;
  (void)run_on_main_and_wait(g_app, [&](const AppHandle& app) -> Outcome {
    if (WindowRecord* record = find_window(*app, label)) loading = webkit_web_view_is_loading(record->view);
    return {};
  });
  return loading;
}

// Window "gated", whose allowed navigations wait for `gate`, showing `url`.
void open_gated(const std::string& url) {
  if (!window_exists(g_app, "gated")) {
    WindowOptions options;
    options.label = "gated";
    options.url = url;
    options.title = "Fernwick";
    options.gate = gate;
    ASSERT_TRUE(create_window(g_app, std::move(options)));
  } else if (!showing("gated", url)) {
    ASSERT_TRUE(navigate(g_app, "gated", url));
  }
  ASSERT_TRUE(eventually([&] { return showing("gated", url); })) << url;
}

// A gate that says no, or fails, refuses the navigation: the view gives the
// load up at once (its decision is answered, not left waiting) and stays on
// its page; one that says yes lets it go on.
TEST(ShellGui, TheGateDecidesEachAllowedNavigation) {
  const std::string base = "http://127.0.0.1:" + std::to_string(server().port());
  std::string shown = base + "/page.html?gate-first";
  open_gated(shown);
  struct Case {
    std::string target;
    GateSays says;
  } cases[] = {
      {"/page.html?gate-throws", GateSays::Throws},
      {"/page.html?gate-no", GateSays::No},
      {"/page.html?gate-yes", GateSays::Yes},
  };
  for (const auto& c : cases) {
    const std::string url = base + c.target;
    gate_says(url, c.says);
    auto before = page_document(g_app, "gated");
    ASSERT_TRUE(before);
    ASSERT_TRUE(navigate(g_app, "gated", url));
    ASSERT_TRUE(eventually([&] { return gate_asked(url) > 0; })) << url;
    if (c.says == GateSays::Yes) {
      EXPECT_TRUE(eventually([&] { return showing("gated", url); })) << url;
      shown = url;
      continue;
    }
    EXPECT_TRUE(eventually([&] {
      auto asked = window_requested_url(g_app, "gated");
      return asked && *asked == shown && !view_loading("gated");
    })) << url;
    auto after = page_document(g_app, "gated");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->commits, before->commits) << url;
    EXPECT_EQ(after->id, before->id) << url;
    EXPECT_FALSE(server().requested(c.target)) << url;
    EXPECT_TRUE(showing("gated", shown)) << url;
  }
  ASSERT_TRUE(close_window(g_app, "gated"));
}

// Loading the page shown once more is a navigation like any other, however
// it comes: the gate decides it too.
TEST(ShellGui, TheGateDecidesReloadsToo) {
  const std::string target = "/page.html?gate-again";
  const std::string url = "http://127.0.0.1:" + std::to_string(server().port()) + target;
  open_gated(url);
  const std::pair<const char*, std::function<void()>> ways[] = {
      {"the page reloads itself", [] { ASSERT_TRUE(evaluate_script(g_app, "gated", "location.reload()")); }},
      {"the view reloads",
       [] {
         ASSERT_TRUE(run_on_main_and_wait(g_app, [](const AppHandle& app) -> Outcome {
           webkit_web_view_reload(find_window(*app, "gated")->view);
           return {};
         }));
       }},
      {"the view is sent to the same URL", [&] { ASSERT_TRUE(navigate(g_app, "gated", url)); }},
  };
  for (const auto& [how, again] : ways) {
    gate_says(url, GateSays::No);
    ASSERT_EQ(script("gated", "window.__kept = true; return 1;"), "1") << how;
    auto before = page_document(g_app, "gated");
    ASSERT_TRUE(before);
    const std::size_t asked = gate_asked(url), served = server().count(target);
    again();
    ASSERT_TRUE(eventually([&] { return gate_asked(url) > asked; })) << how;
    EXPECT_TRUE(eventually([&] { return !view_loading("gated"); })) << how;
    EXPECT_EQ(script("gated", "return window.__kept === true"), "true") << how;

    // Said yes to, it loads the page anew, once.
    gate_says(url, GateSays::Yes);
    again();
    EXPECT_TRUE(eventually([&] {
      auto now = page_document(g_app, "gated");
      return now && now->commits > before->commits && now->id &&
             script("gated", "return [location.href, document.readyState, window.__kept === undefined]") ==
                 "[" + json_literal(url) + ",\"complete\",true]";
    })) << how;
    auto after = page_document(g_app, "gated");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->commits, before->commits + 1) << how;
    EXPECT_EQ(server().count(target), served + 1) << how;
  }
  ASSERT_TRUE(close_window(g_app, "gated"));
}

// What WebKit's own word on the view's URI reads now, on the main thread.
std::string webkit_uri(const std::string& label) {
  std::string uri = "(no window)";
  (void)run_on_main_and_wait(g_app, [&](const AppHandle& app) -> Outcome {
    if (WindowRecord* record = find_window(*app, label)) {
      const char* now = webkit_web_view_get_uri(record->view);
      uri = now ? now : "";
    }
    return {};
  });
  return uri;
}

// A view sent elsewhere before its first page committed (here in the same
// turn of the event loop as its creation, so WebKit cannot have started the
// first load yet): while the new load is on its way WebKit reads no URI at
// all, and the URL asked for is still the one last given to navigate.
TEST(ShellGui, AViewSentElsewhereBeforeItsFirstCommitIsAskedForTheNewPage) {
  fernwick_desktop::testing::FakeDaemon pages;
  ASSERT_TRUE(pages.ok()) << pages.error();
  const fernwick_desktop::testing::Reply held{
      .body = "<!doctype html><title>held</title>", .content_type = "text/html; charset=utf-8", .hold = true};
  pages.set_reply("GET", "/first.html", held);
  pages.set_reply("GET", "/second.html", held);
  const std::string first = pages.base() + "/first.html", second = pages.base() + "/second.html";
  ASSERT_TRUE(run_on_main_and_wait(g_app, [&](const AppHandle& app) -> Outcome {
    WindowOptions options;
    options.label = "pending";
    options.url = first;
    if (auto made = create_window(app, std::move(options)); !made) return made;
    return navigate(app, "pending", second);
  }));
  if (!pages.wait_for("GET", "/second.html", 1, std::chrono::seconds(30))) {
    // Seen once under ThreadSanitizer on two busy cores: WebKit went on with
    // the first load alone, and the view never reached the state at stake.
    const std::string now = webkit_uri("pending");
    ASSERT_TRUE(close_window(g_app, "pending"));
    pages.release_held();
    GTEST_SKIP() << "WebKit did not ask for the second page (its URI reads \"" << now << "\")";
  }
  // The case at stake, which stays while the second page is held.
  ASSERT_TRUE(eventually([] { return webkit_uri("pending").empty(); })) << webkit_uri("pending");
  auto asked = window_requested_url(g_app, "pending");
  ASSERT_TRUE(asked) << asked.error();
  EXPECT_EQ(*asked, second);
  ASSERT_TRUE(close_window(g_app, "pending"));
  pages.release_held();
}

// Clearing the web data empties the local storage and the cache of every
// site, however its loopback origin is written (WebKit has no site name for
// an IPv6 address). Each origin's pages stay in one web process, whose
// memory cache would otherwise give the script again.
TEST(ShellGui, ClearingWebDataEmptiesStorageAndCacheOfEveryOrigin) {
  std::vector<std::string> origins = {"http://127.0.0.1:" + std::to_string(server().port()),
                                      "http://localhost:" + std::to_string(server().port())};
  if (fernwick_desktop::testing::has_ipv6_loopback()) {
    origins.push_back("http://[::1]:" + std::to_string(ipv6_server().port()));
  } else {
    std::printf("note: no IPv6 loopback here, so no origin on [::1]\n");
  }
  for (const auto& origin : origins) {
    load("store", origin + "/store.html?first");
    const std::string served = script("store", "localStorage.setItem('kept', location.origin); return window.served");
    ASSERT_TRUE(!served.empty() && served.find_first_not_of("0123456789") == std::string::npos)
        << origin << ": " << served;
    // Kept while nothing clears them: another page of the origin finds both.
    load("store", origin + "/store.html?kept");
    EXPECT_EQ(script("store", "return [localStorage.getItem('kept'), window.served]"),
              "[" + json_literal(origin) + "," + served + "]");

    ASSERT_TRUE(clear_web_data(g_app)) << origin;
    load("store", origin + "/store.html?cleared");
    EXPECT_EQ(script("store", "return [localStorage.getItem('kept'), window.served !== " + served + "]"),
              "[null,true]")
        << origin;
  }
  ASSERT_TRUE(close_window(g_app, "store"));
}

TEST(ShellGui, ThemesAndNarrowLayout) {
  load("main", kIndex);
  const std::string probe =
      "return [getComputedStyle(document.body).backgroundColor, getComputedStyle(document.body).color,"
      " getComputedStyle(document.querySelector('.su-col')).padding]";
  struct Case {
    std::string theme, expected;
  } cases[] = {
      {"light", R"x(["rgb(255, 255, 255)","rgb(9, 9, 11)","16px 40px 32px"])x"},
      {"dark", R"x(["rgb(9, 9, 11)","rgb(250, 250, 250)","16px 40px 32px"])x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(script("main", "document.documentElement.dataset.theme = '" + c.theme + "'; " + probe), c.expected)
        << c.theme;
  }
  (void)script("main", "delete document.documentElement.dataset.theme; return null;");

  // The system's dark preference turns the page dark unless the root says light.
  ASSERT_TRUE(run_on_main_and_wait(g_app, [](const AppHandle&) -> Outcome {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    return {};
  }));
  EXPECT_TRUE(eventually([&] {
    return script("main", probe) == R"x(["rgb(9, 9, 11)","rgb(250, 250, 250)","16px 40px 32px"])x";
  })) << script("main", probe);
  EXPECT_EQ(script("main", "document.documentElement.dataset.theme = 'light'; " + probe),
            R"x(["rgb(255, 255, 255)","rgb(9, 9, 11)","16px 40px 32px"])x");
  (void)script("main", "delete document.documentElement.dataset.theme; return null;");
  ASSERT_TRUE(run_on_main_and_wait(g_app, [](const AppHandle&) -> Outcome {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
    return {};
  }));
  EXPECT_TRUE(eventually([&] {
    return script("main", probe) == R"x(["rgb(255, 255, 255)","rgb(9, 9, 11)","16px 40px 32px"])x";
  }));

  // The Send Feedback window's default width uses the narrow layout.
  WindowOptions options;
  options.label = "narrow";
  options.url = page_url::app_page_url("feedback.html");
  options.width = 520;
  options.height = 480;
  ASSERT_TRUE(create_window(g_app, std::move(options)));
  ASSERT_TRUE(eventually([] { return showing("narrow", page_url::app_page_url("feedback.html")); }));
  EXPECT_TRUE(eventually([] {
    return script("narrow", "return [innerWidth, getComputedStyle(document.querySelector('.su-col')).padding,"
                            " getComputedStyle(document.getElementById('fb-done')).display]") ==
           R"([520,"12px 16px 20px","none"])";
  })) << script("narrow", "return [innerWidth, getComputedStyle(document.querySelector('.su-col')).padding]");
  ASSERT_TRUE(close_window(g_app, "narrow"));
}

TEST(ShellGui, PageClosesItsOwnWindow) {
  load("feedback", page_url::app_page_url("feedback.html"));
  // Another window's page is not an app page for the desktop commands.
  std::string answer = script("feedback", "try { await window.__FERNWICK__.invoke('desktop_get_prefs');"
                                          " return 'resolved'; } catch (e) { return e; }");
  EXPECT_NE(answer.find("not allowed on window feedback"), std::string::npos) << answer;
  (void)script("feedback", "window.__FERNWICK__.window.close(); return null;");
  EXPECT_TRUE(eventually([] { return !window_exists(g_app, "feedback"); }));
}

std::mutex g_menu_mutex;
std::vector<std::string> g_menu_ids;

TEST(ShellGui, MenusAndTray) {
  // Built and changed from this worker thread; the shell carries it out on
  // the main thread.
  auto menu = create_menu(g_app);
  ASSERT_TRUE(menu);
  auto open = create_menu_item(g_app, "open", "Open Fernwick", true);
  auto toggle = create_menu_item(g_app, "toggle", "Pause New Jobs", false);
  ASSERT_TRUE(open && toggle);
  ASSERT_TRUE(append_item(*menu, *open));
  ASSERT_TRUE(append_separator(*menu));
  ASSERT_TRUE(append_item(*menu, *toggle));
  ASSERT_TRUE(set_item_text(*toggle, "Resume New Jobs"));
  ASSERT_TRUE(set_item_enabled(*toggle, true));

  std::string label;
  bool sensitive = false;
  int children = 0;
  ASSERT_TRUE(run_on_main_and_wait(g_app, [&](const AppHandle&) -> Outcome {
    GtkWidget* item = GTK_WIDGET(toggle->ref->object);
    label = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
    sensitive = gtk_widget_get_sensitive(item);
    GList* list = gtk_container_get_children(GTK_CONTAINER(menu->ref->object));
    children = static_cast<int>(g_list_length(list));
    g_list_free(list);
    gtk_menu_item_activate(GTK_MENU_ITEM(item));
    gtk_menu_item_activate(GTK_MENU_ITEM(open->ref->object));
    return {};
  }));
  EXPECT_EQ(label, "Resume New Jobs");
  EXPECT_TRUE(sensitive);
  EXPECT_EQ(children, 3);
  {
    std::lock_guard lock(g_menu_mutex);
    EXPECT_EQ(g_menu_ids, (std::vector<std::string>{"toggle", "open"}));
  }

  auto tray = create_tray(g_app, TrayOptions{"main", default_window_icon(g_app), "Fernwick", *menu});
  ASSERT_TRUE(tray) << tray.error();
  EXPECT_TRUE(set_tray_title(*tray, std::string("3")));
  EXPECT_TRUE(set_tray_tooltip(*tray, "3 jobs running"));
  EXPECT_TRUE(set_tray_title(*tray, std::nullopt));
}

TEST(ShellGui, WindowMenuBar) {
  auto bar = create_menu_bar(g_app);
  auto sub = create_submenu(g_app, "Fernwick");
  auto quit_item = create_menu_item(g_app, "quit", "Quit Fernwick", true);
  ASSERT_TRUE(bar && sub && quit_item);
  ASSERT_TRUE(append_item(sub->menu, *quit_item));
  ASSERT_TRUE(append_item(*bar, sub->item));
  WindowOptions options;
  options.label = "menued";
  options.url = kIndex;
  options.menu_bar = *bar;
  options.on_event = [](const AppHandle& app, const std::string& label, WindowEvent& event) {
    if (event.kind == WindowEventKind::CloseRequested) {
      event.prevent_close = true;
      (void)hide_window(app, label);
    }
  };
  ASSERT_TRUE(create_window(g_app, std::move(options)));
  bool visible = true;
  ASSERT_TRUE(close_window(g_app, "menued"));  // kept and hidden by its handler
  ASSERT_TRUE(run_on_main_and_wait(g_app, [&](const AppHandle& app) -> Outcome {
    visible = gtk_widget_get_visible(find_window(*app, "menued")->window);
    return {};
  }));
  EXPECT_TRUE(window_exists(g_app, "menued"));
  EXPECT_FALSE(visible);
  ASSERT_TRUE(show_window(g_app, "menued"));
  ASSERT_TRUE(unminimize_window(g_app, "menued"));
  ASSERT_TRUE(focus_window(g_app, "menued"));
  ASSERT_TRUE(run_on_main_and_wait(g_app, [&](const AppHandle& app) -> Outcome {
    visible = gtk_widget_get_visible(find_window(*app, "menued")->window);
    gtk_widget_destroy(find_window(*app, "menued")->window);
    return {};
  }));
  EXPECT_TRUE(visible);
  EXPECT_FALSE(window_exists(g_app, "menued"));
  EXPECT_FALSE(show_window(g_app, "menued"));
}

TEST(ShellGui, ScreenshotOfTheStatusPage) {
  load("main", kIndex);
  ASSERT_TRUE(eventually([] {
    return script("main", "return document.fonts.status + ' ' + document.getElementById('su-ver').textContent") ==
           "\"loaded Version 0.36.1\"";
  }));
  // One frame after the fonts are in, so the capture shows them.
  (void)script("main", "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return 1;");
  std::filesystem::create_directories(FERNWICK_ARTIFACT_DIR);
  const std::string path = std::string(FERNWICK_ARTIFACT_DIR) + "/status-page.png";
  std::string error;
  ASSERT_TRUE(run_on_main_and_wait(g_app, [&](const AppHandle&) -> Outcome {
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    if (!shot) return std::unexpected(std::string("no screenshot"));
    GError* err = nullptr;
    bool ok = gdk_pixbuf_save(shot, path.c_str(), "png", &err, nullptr);
    g_object_unref(shot);
    if (!ok) return std::unexpected(std::string(err ? err->message : "save failed"));
    return {};
  }));
  EXPECT_GT(std::filesystem::file_size(path), 2000u) << path;
}

}  // namespace
}  // namespace fernwick_desktop::shell

int main(int argc, char** argv) {
  using namespace fernwick_desktop;
  shell::Builder builder;
  builder.dispatcher = shell::dispatch;
  builder.on_menu = [](const shell::AppHandle&, const std::string& id) {
    std::lock_guard lock(shell::g_menu_mutex);
    shell::g_menu_ids.push_back(id);
  };
  return fernwick_desktop::testing::run_gui_tests(argc, argv, std::move(builder), shell::g_app);
}
