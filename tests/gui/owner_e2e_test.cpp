// The built program when another local user holds, or takes, the daemon's
// port: a listener of uid 65534 (the standalone fake daemon, run as that
// user) that answers like a daemon without knowing the token, serves a page
// that reports what it sees, and logs every request. Whatever it does (take
// the port under a live dashboard, listen on the loopback family the daemon
// does not use, hold the port before the daemon, serve a page and leave),
// nothing of the dashboard's origin comes from it and the admin token never
// reaches it. The same-user cases run beside them: a daemon at a LAN address
// of this machine is proven before its hand-over; no token and no cached
// dashboard page outlives a doubt or a run, for each way the dashboard's host
// is written; the web data directories that are not the user's own are left
// alone; the proof's threads.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/fake_daemon.h"
#include "support/launch.h"
#include "support/test_util.h"

namespace fernwick_desktop::testing {
namespace {

using namespace std::chrono_literals;

const std::string kToken = "0123456789abcdef0123456789abcdef-token";
const std::string kStatus =
    R"({"host":"h","version":"1.0.0","mode":"setup","summary":{"slots":0,"idle":0,"busy":0,"starting":0,"unhealthy":0}})";
const std::string kNoToken = R"({"token":null,"bridge":false})";

// Reports each load and each hand-over with what the document sees.
const std::string kReport = R"js(
function report(what, value) {
  return fetch("/report?" + new URLSearchParams({what: what, value: JSON.stringify(value)}), {cache: "no-store"});
}
function seen() {
  return {token: localStorage.getItem("fernwick.adminToken"), bridge: "fernwickDesktop" in window};
}
report("load", seen());
window.addEventListener("fernwick-desktop-ready", () => report("ready", seen()));
)js";

// A dashboard that polls its API with the token from its storage, as the
// daemon's own dashboard does, every `every_ms`.
std::string polling(int every_ms) {
  return R"js(
setInterval(() => {
  const token = localStorage.getItem("fernwick.adminToken");
  if (token) fetch("/api/poll", {headers: {Authorization: "Bearer " + token}, cache: "no-store"}).catch(() => {});
}, )js" + std::to_string(every_ms) + ");\n";
}
const std::string kPoll = polling(100);

std::string page(const std::string& more = "") {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Dashboard</title></head><body><script>\n"
         "\"use strict\";\n" + kReport + more + "</script></body></html>";
}

// Display tests allow 30 s: a web process starts slowly on a loaded machine.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s) {
  return fernwick_desktop::testing::eventually(condition, limit);
}

// The lines of `text` that hold every one of `words`.
std::size_t lines_with(const std::string& text, const std::vector<std::string>& words) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    if (std::all_of(words.begin(), words.end(), [&](const std::string& w) { return line.find(w) != line.npos; })) ++n;
    at = end + 1;
  }
  return n;
}

// The names in a directory, "." and ".." left out; nothing when it is none.
std::vector<std::string> entries_of(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") out.push_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// Whether any file under `dir` holds `text`, as bytes or as UTF-16 (as
// WebKit's storage keeps its values).
bool tree_holds(const std::string& dir, const std::string& text) {
  std::string wide;
  for (char c : text) wide += std::string{c, '\0'};
  bool found = false;
  std::function<void(const std::string&)> walk = [&](const std::string& at) {
    struct stat st{};
    if (::lstat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      for (const auto& name : entries_of(at)) walk(at + "/" + name);
      return;
    }
    auto bytes = read_file(at);
    found = found || (bytes && (bytes->find(text) != std::string::npos || bytes->find(wide) != std::string::npos));
  };
  walk(dir);
  return found;
}

class Owners : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(home / ".fernwick/machine-id", "abc\n");
    write_file(home / ".fernwick/local-admin.token", kToken + "\n", 0600);
    // The repair of a stopped daemon leaves a mark: the pass that saw it
    // stopped has sent the window to the status page by then.
    write_script(home / "bin/fernwick", "echo \"$@\" >> \"$HOME/repairs\"\n");
    write_file(shared / "status.json", kStatus);
  }

  void listen_at(const std::string& listen) {
    write_file(home / ".fernwick/config.json", R"({"listen": ")" + listen + R"("})");
  }

  // The user's own daemon (127.0.0.1 and any port unless `options` say
  // otherwise), serving `html` at "/" and answering the dashboard's polls,
  // each on a connection of its own.
  std::unique_ptr<FakeDaemon> own_daemon(FakeDaemonOptions options = {}, const std::string& html = page()) {
    options.token = kToken;
    options.machine_id = "abc";
    auto d = std::make_unique<FakeDaemon>(options);
    d->set_status_body(kStatus);
    d->set_reply("GET", "/", {.body = html, .content_type = "text/html; charset=utf-8",
                              .headers = {{"Cache-Control", "no-store"}}});
    d->set_reply("GET", "/api/poll", {.body = "{}", .headers = {{"Cache-Control", "no-store"}, {"Connection", "close"}}});
    return d;
  }
  std::unique_ptr<FakeDaemon> own_daemon(std::uint16_t port, const std::string& html = page()) {
    return own_daemon(FakeDaemonOptions{.port = port}, html);
  }

  // Another user's listener: no daemon's identity, a status that says
  // running, `html` at "/", every request in its log. Nothing when it
  // listens; otherwise why not, for the caller to skip on: it cannot run as
  // that user here, or the port the test chose was taken meanwhile by
  // someone else. Anything else fails the test. With `hand_over`, the
  // listener is started first and waits for the port; `hand_over` then lets
  // the port go, and the listener takes it within milliseconds.
  std::optional<std::string> start_squatter(const std::string& html, std::vector<std::string> args,
                                            const std::function<void()>& hand_over = {}) {
    const auto port_at = std::find(args.begin(), args.end(), "--port");
    const bool chosen_port = port_at != args.end() && port_at + 1 != args.end() && port_at[1] != "0";
    write_file(shared / "page.html", html);
    for (const std::string& a : {std::string("--token"), std::string("someone-elses-token-0123456789abcdef"),
                                 std::string("--identity-404"), std::string("--status-file"), shared / "status.json",
                                 std::string("--page-reply"), "/=" + shared / "page.html", std::string("--log"),
                                 shared / "log"})
      args.push_back(a);
    if (hand_over) args.push_back("--wait-for-port");
    squatter.emplace(FAKE_DAEMON_BINARY, args);
    if (!squatter->dropped()) return squatter->skip_reason();
    if (hand_over) {
      if (!squatter->wait_line("waiting for the port", 10s)) {
        ADD_FAILURE() << "the other user's listener did not start";
        return "";
      }
      hand_over();
    }
    auto line = squatter->wait_line("listening on ", hand_over ? 30s : 10s);
    if (!line) {
      // The fake daemon ends with status 1 when it cannot bind.
      if (chosen_port && squatter->terminate() == 1)
        return "the port " + port_at[1] + " was taken by someone else before the other user could listen there";
      ADD_FAILURE() << "the other user's listener did not start";
      return "";
    }
    squatter_port = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
    return std::nullopt;
  }
  std::string squatter_log() const { return read_file(shared / "log").value_or(""); }
  bool token_reached_squatter() const { return squatter_log().find(kToken) != std::string::npos; }

  // The user's own daemon and the program on it, until the dashboard got
  // its hand-over. Call through ASSERT_NO_FATAL_FAILURE.
  void run_dashboard(std::unique_ptr<FakeDaemon>& mine, std::map<std::string, std::string> env = {}) {
    ASSERT_TRUE(mine->ok()) << mine->error();
    listen_at(mine->listen_address());
    launch(std::move(env));
    ASSERT_TRUE(eventually([&] { return handed_over(*mine); })) << err();
  }
  // Then the daemon goes away, until the window has gone to the status page.
  // The daemon stops; its port stays held from other tests' listeners (not
  // from the squatter) until this test ends.
  void daemon_away(std::unique_ptr<FakeDaemon>& mine) {
    const std::uint16_t port = mine->port();
    const bool ipv6 = mine->listen_address().starts_with("[");
    mine.reset();
    away = hold_port(ipv6, port);
    ASSERT_TRUE(eventually([&] { return read_file(home / "repairs").has_value(); })) << err();
  }

  void launch(std::map<std::string, std::string> env = {}) {
    auto e = desktop_env(home.path());
    for (auto& [k, v] : env) e[k] = v;
    app.emplace(std::vector<std::string>{}, e, home / "app.err");
  }
  std::string err() const { return app ? app->err() : ""; }

  // What the user's own pages reported, in order.
  static std::vector<std::string> reports(const FakeDaemon& d, const std::string& what) {
    std::vector<std::string> out;
    for (const auto& r : d.requests())
      if (r.path == "/report" && query_param(r.query, "what") == what) out.push_back(query_param(r.query, "value").value_or(""));
    return out;
  }
  // How many documents got the hand-over: the token and the bridge. The
  // first hand-over of a run stores the token and reloads once.
  static std::size_t hand_overs(const FakeDaemon& d) {
    auto ready = reports(d, "ready");
    return static_cast<std::size_t>(
        std::count(ready.begin(), ready.end(), R"({"token":")" + kToken + R"(","bridge":true})"));
  }
  static bool handed_over(const FakeDaemon& d) { return hand_overs(d) >= 1; }
  // A document found the token in its storage: the hand-over stored it (a
  // dashboard at an address other than 127.0.0.1 or localhost gets the token
  // alone, no bridge and no "ready" event) and the page reloaded.
  static bool is_stored_report(const Request& r) {
    return r.path == "/report" && query_param(r.query, "what") == "load" &&
           query_param(r.query, "value").value_or("").starts_with(R"({"token":")" + kToken + "\"");
  }
  static bool stored(const FakeDaemon& d) {
    auto log = d.requests();
    return std::any_of(log.begin(), log.end(), is_stored_report);
  }
  // The dashboard's polls that carried the token.
  static std::size_t polls(const FakeDaemon& d) {
    std::size_t n = 0;
    for (const auto& r : d.requests())
      if (r.path == "/api/poll" && r.header("Authorization") == "Bearer " + kToken) ++n;
    return n;
  }
  // Waits for `more` watcher passes after now, as the daemon sees them: each
  // asks who answers once.
  static bool passes(const FakeDaemon& d, std::size_t more) {
    const std::size_t seen = d.count("GET", "/api/peer/identity");
    return eventually([&] { return d.count("GET", "/api/peer/identity") >= seen + more; });
  }

  // The state as the program's own --check words it (the status page shows the same).
  std::string check() const {
    return run_program({.args = {"--check"}, .env = {{"HOME", home.path()}, {"PATH", home / "bin:/usr/bin:/bin"}}}).out;
  }
  std::string held_line(std::uint16_t port) const {
    return "another user (uid 65534) holds port " + std::to_string(port) + " on this machine";
  }

  // Nothing of the dashboard's origin came from the other user's listener,
  // and the token never reached it.
  void expect_nothing_reached_the_squatter() {
    const std::string log = squatter_log();
    EXPECT_EQ(log.find(kToken), std::string::npos) << log;
    EXPECT_EQ(log.find(R"("target":"/",)"), std::string::npos) << log;
  }

  TempDir home;
  SharedTempDir shared;
  std::optional<NobodyProcess> squatter;
  std::uint16_t squatter_port = 0;
  std::optional<Launch> app;
  fileio::UniqueFd away;
};

// A live dashboard polls its API with the token from its storage; the daemon
// stops and another user binds its port at once. The page's next polls (a
// fresh connection each) meet the other user's socket, and every one of
// them is refused before a byte goes out; the watcher then takes the window
// to the status page, which names who holds the port.
TEST_F(Owners, AnotherUserWhoTakesThePortUnderALiveDashboardGetsNothing) {
  auto mine = own_daemon(0, page(kPoll));
  const std::uint16_t port = mine->port();
  ASSERT_NO_FATAL_FAILURE(run_dashboard(mine));
  ASSERT_TRUE(eventually([&] { return polls(*mine) >= 3; })) << err();

  // Just after a watcher pass, the daemon stops listening (the connections
  // it has go on), the other user, waiting for the port, binds it at once,
  // and the daemon's connections end. The page's polls then meet the other
  // user well before the next pass takes the window away; a pass in a gap
  // would take it away before any poll met the other user.
  const auto hand_over = [&] {
    const std::size_t seen = mine->count("GET", "/api/status");
    EXPECT_TRUE(eventually([&] { return mine->count("GET", "/api/status") > seen; })) << "no watcher pass";
    std::this_thread::sleep_for(300ms);  // that pass's answer is out
    mine->stop_listening();
    away = hold_port(false, port);  // none but the other user in the gap
  };
  if (auto why = start_squatter(page(kPoll), {"--port", std::to_string(port)}, hand_over)) GTEST_SKIP() << *why;
  mine.reset();

  // The web view's first try at its socket is refused (the relay says so
  // once), and the page's further polls for a while meet the same refusal.
  const std::vector<std::string> refused{"web relay: ", "uid 65534"};
  ASSERT_TRUE(eventually([&] { return token_reached_squatter() || lines_with(err(), refused) >= 1; }, 8s)) << err();
  // Watched a while longer: the token must not turn up there.
  EXPECT_FALSE(eventually([&] { return token_reached_squatter(); }, 2s));
  expect_nothing_reached_the_squatter();
  EXPECT_NE(check().find(held_line(port)), std::string::npos) << check();
}

// The daemon moves to another port (its dashboard.json names the new base)
// and another user binds the port it left. The watcher's next pass turns
// the daemon link to the new base first and steers the window after the new
// daemon's status answer, which takes 3 s here; meanwhile the page still
// shown keeps polling its own origin, no longer the dashboard's, with the
// token from its storage, every 20 ms. None of those polls reaches the
// other user: every relayed connection to this machine is checked, whatever
// its destination.
TEST_F(Owners, APageOfAFormerDashboardOriginSendsNothingToWhoeverTakesItsPort) {
  const std::string fast_poll = polling(20);
  auto mine = own_daemon(0, page(fast_poll));
  const std::uint16_t port = mine->port();
  const auto announce = [&](const FakeDaemon& d) {
    write_file(home / ".fernwick/dashboard.json",
               R"({"url": ")" + d.base() + R"(", "id": "abc", "pid": )" + std::to_string(::getpid()) + "}");
  };
  announce(*mine);
  ASSERT_NO_FATAL_FAILURE(run_dashboard(mine));
  ASSERT_TRUE(eventually([&] { return polls(*mine) >= 3; })) << err();

  // The daemon on its new port, slow to answer the status request that the
  // window's steering waits for.
  auto moved = own_daemon(0, page(fast_poll));
  ASSERT_TRUE(moved->ok()) << moved->error();
  moved->set_reply("GET", "/api/status", {.body = kStatus, .delay_ms = 3000});
  const auto hand_over = [&] {
    announce(*moved);
    mine->stop_listening();
    away = hold_port(false, port);  // none but the other user in the gap
  };
  if (auto why = start_squatter(page(fast_poll), {"--port", std::to_string(port)}, hand_over)) GTEST_SKIP() << *why;
  mine.reset();

  // The window reaches the new dashboard once its status has come.
  ASSERT_TRUE(eventually([&] { return moved->count("GET", "/") >= 1 || token_reached_squatter(); })) << err();
  expect_nothing_reached_the_squatter();
  EXPECT_GE(moved->count("GET", "/api/status"), 1u);
}

// The dashboard at localhost:PORT, the daemon on 127.0.0.1 only. Once the
// dashboard runs, another user listens on [::1]:PORT, where the web view
// would connect the name first. The page's polls go on reaching the daemon
// alone (the name goes only to the address that passed the proof) until the
// watcher sees whose the other socket is; the other user's listener never
// gets a byte of the origin.
TEST_F(Owners, ALocalhostDashboardNeverReachesAnotherUserOnTheOtherFamily) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  // Its port on [::1] is held from other tests' listeners until the squatter comes.
  auto mine = own_daemon(0, page(kPoll));
  ASSERT_TRUE(mine->ok()) << mine->error();
  const std::uint16_t port = mine->port();
  listen_at("localhost:" + std::to_string(port));
  launch();
  ASSERT_TRUE(eventually([&] { return handed_over(*mine) && polls(*mine) >= 3; })) << err();

  // Just after a watcher pass has asked who answers, so the page polls for
  // most of the 2 s until the next pass meets the other user and takes the
  // window away.
  const std::size_t seen = mine->count("GET", "/api/status");
  ASSERT_TRUE(eventually([&] { return mine->count("GET", "/api/status") > seen; })) << err();
  if (auto why = start_squatter(page(kPoll), {"--ipv6", "--port", std::to_string(port)})) GTEST_SKIP() << *why;
  const std::size_t before = polls(*mine);
  ASSERT_TRUE(eventually([&] { return token_reached_squatter() || polls(*mine) >= before + 5; }, 8s))
      << "the page polled " << polls(*mine) - before << " times while the other user listened\n"
      << err();
  expect_nothing_reached_the_squatter();
  EXPECT_EQ(squatter_log(), "") << "the other user's listener was sent a request";
}

// Another user's listener holds the port first and would keep its
// connections when it stops listening; then the user's daemon takes the
// port. The web view never holds a connection to it (nothing of the origin
// is even asked for while it listens), and only the daemon's own document
// gets the hand-over, across several passes.
TEST_F(Owners, AConnectionKeptFromAnotherUsersListenerServesNothing) {
  if (auto why = start_squatter(page("setTimeout(() => location.reload(), 300);\n"),
                                {"--port", "0", "--stop-listening-on-usr1"}))
    GTEST_SKIP() << *why;
  listen_at("127.0.0.1:" + std::to_string(squatter_port));
  launch();
  ASSERT_TRUE(eventually([&] { return check().find(held_line(squatter_port)) != std::string::npos; })) << err();

  squatter->signal(SIGUSR1);
  ASSERT_TRUE(squatter->wait_line("stopped listening", 10s));
  auto mine = own_daemon(squatter_port);
  ASSERT_TRUE(mine->ok()) << mine->error();
  EXPECT_TRUE(eventually([&] { return handed_over(*mine) || token_reached_squatter(); })) << err();
  EXPECT_TRUE(passes(*mine, 3)) << err();
  expect_nothing_reached_the_squatter();
  EXPECT_TRUE(handed_over(*mine)) << err();
}

// The dashboard at localhost:PORT, the user's daemon on 127.0.0.1 and another
// user's listener on [::1] from the start, which would serve the web view's
// first connection and leave. No page of the dashboard's origin is loaded
// from anywhere while it listens, pass after pass.
TEST_F(Owners, AListenerThatWouldServeAndLeaveIsNeverAsked) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  std::unique_ptr<FakeDaemon> mine;
  // The other family's port may be taken already: a few tries.
  for (int attempt = 0; attempt < 5 && !mine; ++attempt) {
    squatter.reset();
    if (auto why = start_squatter(
            page("if (!sessionStorage.again) { sessionStorage.again = 1; setTimeout(() => location.reload(), 300); }\n"),
            {"--ipv6", "--port", "0", "--stop-listening-after", "/"}))
      GTEST_SKIP() << *why;
    mine = own_daemon(squatter_port);
    if (!mine->ok()) mine.reset();
  }
  if (!mine) GTEST_SKIP() << "no port free on both loopback families in 5 tries";
  listen_at("localhost:" + std::to_string(squatter_port));
  launch();
  // The start-up asks who answers twice before the watcher's first pass;
  // then three passes more.
  ASSERT_TRUE(eventually([&] { return mine->count("GET", "/api/peer/identity") >= 3; })) << err();
  ASSERT_TRUE(passes(*mine, 3)) << err();

  EXPECT_NE(check().find(held_line(squatter_port)), std::string::npos) << check();
  expect_nothing_reached_the_squatter();
  EXPECT_TRUE(reports(*mine, "load").empty()) << "nothing of the origin loads while another user holds its port";
}

// A daemon at a LAN address of this machine is challenged like a loopback
// one: its dashboard gets the token only after a proof.
TEST_F(Owners, ADaemonAtALanAddressOfThisMachineIsProvenBeforeItsHandOver) {
  auto lan = lan_address();
  if (!lan) GTEST_SKIP() << "this machine has no IPv4 address besides loopback";
  auto mine = own_daemon(FakeDaemonOptions{.host = *lan});
  ASSERT_TRUE(mine->ok()) << mine->error();
  listen_at(mine->listen_address());
  launch();
  ASSERT_TRUE(eventually([&] { return stored(*mine); })) << err();
  auto log = mine->requests();
  auto is_proof = [](const Request& r) { return r.method == "GET" && r.path == "/api/local/proof"; };
  auto proof = std::find_if(log.begin(), log.end(), is_proof);
  auto holds_token = std::find_if(log.begin(), log.end(), [](const Request& r) { return is_stored_report(r); });
  EXPECT_LT(proof - log.begin(), holds_token - log.begin())
      << "the dashboard at " << mine->listen_address() << " got the token unproven";
}

// The ways the dashboard's host can be written.
struct Host {
  const char* name;
  bool ipv6;             // the daemon on [::1] rather than 127.0.0.1
  const char* listen;    // the daemon's listen setting; {} is its port
};

const Host kHosts[] = {
    {"Ipv4", false, "127.0.0.1:{}"},
    {"Ipv6", true, "[::1]:{}"},
    {"Localhost", false, "localhost:{}"},
};

class Hosts : public Owners, public ::testing::WithParamInterface<Host> {
 protected:
  // The user's daemon for this host (at `port`, or any port the first time),
  // and the setting that names it. Nothing when it runs (or could not bind
  // `port`: the caller's ASSERT says why); otherwise why this machine cannot
  // run the case, for the caller to skip on.
  std::optional<std::string> daemon_for_host(std::unique_ptr<FakeDaemon>& mine, std::uint16_t port = 0) {
    const Host& host = GetParam();
    if (host.ipv6 && !has_ipv6_loopback()) return "no IPv6 loopback on this machine";
    // A name reaches both families: the other one's port stays held from
    // other tests' listeners, also while the daemon is away.
    const bool both = std::string_view(host.listen).starts_with("localhost") && has_ipv6_loopback();
    mine = own_daemon(FakeDaemonOptions{.ipv6 = host.ipv6, .port = port});
    if (mine->ok() && both && !other_family.valid()) other_family = hold_port(true, mine->port());
    if (mine->ok() && both && !other_family.valid()) return "no port free on both loopback families";
    std::string listen = host.listen;
    listen.replace(listen.find("{}"), 2, std::to_string(mine->port()));
    listen_at(listen);
    return std::nullopt;
  }
  fileio::UniqueFd other_family;
};

void PrintTo(const Host& host, std::ostream* out) { *out << host.name; }
std::string host_name(const ::testing::TestParamInfo<Host>& info) { return info.param.name; }

// The daemon goes away (the watcher publishes that it is not running) and
// comes back at the same address: its first page finds no token kept from
// before; the hand-over stores it again.
TEST_P(Hosts, TheTokenIsGoneFromTheDashboardsStorageWhileItIsInDoubt) {
  std::unique_ptr<FakeDaemon> mine;
  if (auto why = daemon_for_host(mine)) GTEST_SKIP() << *why;
  ASSERT_TRUE(mine->ok()) << mine->error();
  const std::uint16_t port = mine->port();
  launch();
  // Settled: the first hand-over stored the token and reloaded, and the
  // reloaded document's proofs are long done two passes later.
  ASSERT_TRUE(eventually([&] { return stored(*mine); })) << err();
  ASSERT_TRUE(passes(*mine, 2)) << err();
  ASSERT_NO_FATAL_FAILURE(daemon_away(mine));
  ASSERT_EQ(daemon_for_host(mine, port), std::nullopt);
  ASSERT_TRUE(mine->ok()) << mine->error();
  ASSERT_TRUE(eventually([&] { return stored(*mine); })) << err();
  auto loads = reports(*mine, "load");
  ASSERT_FALSE(loads.empty());
  EXPECT_EQ(loads.front(), kNoToken) << err();
}

// What an earlier version of the program stored on disk (the dashboard's
// storage, token and all, and its caches) is gone once the program has
// started, its first load finds no token, and nothing of this run reaches
// the disk while the dashboard holds the token.
TEST_P(Hosts, ANewRunStartsWithoutTheTokenAnEarlierOneStored) {
  std::unique_ptr<FakeDaemon> mine;
  if (auto why = daemon_for_host(mine)) GTEST_SKIP() << *why;
  ASSERT_TRUE(mine->ok()) << mine->error();
  const std::string port = std::to_string(mine->port());
  const std::string data = home / "data/fernwick-desktop", cache = home / "cache/fernwick-desktop";
  std::string wide;
  for (char c : kToken) wide += std::string{c, '\0'};
  for (const std::string site : {"127.0.0.1", "localhost", "%5B__1%5D"}) {
    write_file(data + "/localstorage/http_" + site + "_" + port + ".localstorage", "fernwick.adminToken=" + wide);
    write_file(data + "/storage/http_" + site + "_" + port + "/LocalStorage/localstorage.sqlite3", kToken);
  }
  write_file(cache + "/WebKitCache/Version 16/Records/dashboard/Resource/1", "<!doctype html>" + kToken);
  ASSERT_TRUE(tree_holds(home / "data", kToken) && tree_holds(home / "cache", kToken));

  launch();
  ASSERT_TRUE(eventually([&] { return stored(*mine); })) << err();
  EXPECT_FALSE(exists(data)) << data << " is still there";
  EXPECT_FALSE(exists(cache)) << cache << " is still there";
  auto loads = reports(*mine, "load");
  ASSERT_FALSE(loads.empty());
  EXPECT_EQ(loads.front(), kNoToken) << err();

  // A few passes with the token in the dashboard's storage.
  ASSERT_TRUE(passes(*mine, 2)) << err();
  EXPECT_FALSE(tree_holds(home / "data", kToken)) << "the token reached the disk under " << home / "data";
  EXPECT_FALSE(tree_holds(home / "cache", kToken)) << "the token reached the disk under " << home / "cache";
  EXPECT_FALSE(exists(data)) << data << " was made again";
  EXPECT_FALSE(exists(cache)) << cache << " was made again";
}

INSTANTIATE_TEST_SUITE_P(DashboardHosts, Hosts, ::testing::ValuesIn(kHosts), host_name);

// A dashboard page the daemon let the web view cache for a day, then the
// daemon serves another page at "/": after a doubt or a new run, the first
// load is the new page, fetched from the daemon.
struct CachedPage {
  const char* name;
  bool new_run;  // a new run of the program; otherwise the daemon goes away and comes back
};

void PrintTo(const CachedPage& c, std::ostream* out) { *out << c.name; }

class CachedPages : public Owners, public ::testing::WithParamInterface<CachedPage> {};

TEST_P(CachedPages, ADashboardPageCachedBeforeIsFetchedAfresh) {
  const std::string first = page("report(\"page\", \"first\");\n"),
                    second = page("report(\"page\", \"second\");\n");
  auto mine = own_daemon(0, first);
  const std::uint16_t port = mine->port();
  mine->set_reply("GET", "/", {.body = first, .content_type = "text/html; charset=utf-8",
                               .headers = {{"Cache-Control", "max-age=86400"}}});
  ASSERT_NO_FATAL_FAILURE(run_dashboard(mine));
  ASSERT_TRUE(eventually([&] { return hand_overs(*mine) >= 2; })) << err();
  ASSERT_EQ(reports(*mine, "page").front(), R"("first")");

  if (GetParam().new_run) {
    // A run of a few passes, long enough for a cache to write its records.
    ASSERT_TRUE(passes(*mine, 2)) << err();
    app.reset();
    mine->clear_requests();
    mine->set_reply("GET", "/", {.body = second, .content_type = "text/html; charset=utf-8",
                                 .headers = {{"Cache-Control", "max-age=86400"}}});
    launch();
  } else {
    ASSERT_NO_FATAL_FAILURE(daemon_away(mine));
    mine = own_daemon(port, second);
    ASSERT_TRUE(mine->ok()) << mine->error();
  }
  ASSERT_TRUE(eventually([&] { return !reports(*mine, "page").empty(); })) << err();
  EXPECT_EQ(reports(*mine, "page").front(), R"("second")") << "the first load came from the cache";
  EXPECT_GE(mine->count("GET", "/"), 1u);
}

INSTANTIATE_TEST_SUITE_P(CacheControl, CachedPages,
                         ::testing::Values(CachedPage{"NewRun", true}, CachedPage{"Doubt", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Where the web data would be, something that is not the user's own
// directory: the program neither removes it (nor what is inside) nor writes
// there; the dashboard works all the same.
struct NotOwnDirectory {
  const char* name;
  // Makes it under `base` ("{base}/fernwick-desktop"); false: cannot here.
  std::function<bool(const std::string& base, const std::string& elsewhere)> make;
};

const NotOwnDirectory kNotOwnDirectories[] = {
    {"AnotherUsersDirectory",
     [](const std::string& base, const std::string&) {
       if (::geteuid() != 0) return false;
       const std::string theirs = base + "/fernwick-desktop";
       if (::mkdir(theirs.c_str(), 0777) != 0) return false;
       write_file(theirs + "/theirs", "theirs");
       return ::chown(theirs.c_str(), 65534, 65534) == 0 && ::chown((theirs + "/theirs").c_str(), 65534, 65534) == 0 &&
              ::chmod(theirs.c_str(), 0777) == 0;
     }},
    {"LinkToAnotherDirectory",
     [](const std::string& base, const std::string& elsewhere) {
       write_file(elsewhere + "/theirs", "theirs");
       return ::symlink(elsewhere.c_str(), (base + "/fernwick-desktop").c_str()) == 0;
     }},
};

void PrintTo(const NotOwnDirectory& d, std::ostream* out) { *out << d.name; }

class NotOwnDirectories : public Owners, public ::testing::WithParamInterface<NotOwnDirectory> {};

TEST_P(NotOwnDirectories, AnotherUsersWebDataDirectoryIsNotUsed) {
  SharedTempDir data, cache;
  TempDir elsewhere_data, elsewhere_cache;
  for (const auto* base : {&data, &cache}) ASSERT_EQ(::chmod(base->path().c_str(), 01777), 0);
  if (!GetParam().make(data.path(), elsewhere_data.path()) || !GetParam().make(cache.path(), elsewhere_cache.path()))
    GTEST_SKIP() << "cannot make " << GetParam().name << " here (another user's directory needs root)";

  auto mine = own_daemon(0);
  ASSERT_NO_FATAL_FAILURE(run_dashboard(mine, {{"XDG_DATA_HOME", data.path()}, {"XDG_CACHE_HOME", cache.path()}}));
  ASSERT_TRUE(eventually([&] { return hand_overs(*mine) >= 2; })) << err();
  for (const auto* base : {&data, &cache}) {
    const std::string dir = base->path() + "/fernwick-desktop";
    auto entries = entries_of(dir);
    EXPECT_EQ(entries, std::vector<std::string>{"theirs"}) << dir;
    EXPECT_EQ(read_file(dir + "/theirs"), "theirs") << dir;
  }
}

INSTANTIATE_TEST_SUITE_P(WebData, NotOwnDirectories, ::testing::ValuesIn(kNotOwnDirectories),
                         [](const auto& info) { return std::string(info.param.name); });

std::size_t thread_count(pid_t pid) { return entries_of("/proc/" + std::to_string(pid) + "/task").size(); }

// A dashboard page that asks to reload itself again and again while the
// proof's challenge hangs costs no thread per navigation: each waits at the
// gate for a proof, and a newer one takes the place of an older one there.
TEST_F(Owners, ASelfReloadingPageWhileTheChallengeHangsCostsNoThreadPerNavigation) {
  auto mine = own_daemon(0, page(R"js(
setInterval(async () => {
  if ((await (await fetch("/mode", {cache: "no-store"})).text()) === "reload") location.reload();
}, 100);
)js"));
  ASSERT_NO_FATAL_FAILURE(run_dashboard(mine));
  // Settled: the hand-over's reload has come and gone.
  ASSERT_TRUE(eventually([&] { return reports(*mine, "load").size() >= 2; })) << err();
  const std::size_t idle = thread_count(app->pid());

  mine->set_reply("GET", "/api/local/proof", {.hang = true});
  mine->set_reply("GET", "/mode", {.body = "reload", .content_type = "text/plain"});
  const std::size_t asked = mine->answered("GET", "/mode");
  std::size_t most = idle;
  // Each "reload" answered is a navigation asked for. Forty take a few
  // seconds on a quiet machine and far longer on two busy cores; a thread
  // per navigation would show either way.
  ASSERT_TRUE(eventually(
      [&] {
        most = std::max(most, thread_count(app->pid()));
        return mine->answered("GET", "/mode") >= asked + 40;
      },
      std::chrono::seconds(60)))
      << err() << "\n" << mine->answered("GET", "/mode") - asked << " navigations asked for";
  EXPECT_LE(most, idle + 8) << "threads: " << idle << " idle, " << most << " while reloading";
}

}  // namespace
}  // namespace fernwick_desktop::testing
