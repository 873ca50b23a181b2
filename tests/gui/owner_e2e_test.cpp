// The built program when another local user holds, or held, the daemon's
// port: a listener of uid 65534 (the standalone fake daemon, run as that
// user) that answers like a daemon without knowing the token and serves a
// page that reports what it sees to its own log. Whatever it does (take the
// port while the daemon is away, keep a connection the web view holds, serve
// a page and leave), nothing of the dashboard's origin runs from it and the
// admin token never reaches it. The same-user cases (the token gone from the
// dashboard's storage while it is in doubt, the proof's threads, the web data
// directory) run beside them.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

std::string page(const std::string& more = "") {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Dashboard</title></head><body><script>\n"
         "\"use strict\";\n" + kReport + more + "</script></body></html>";
}

// Display tests allow 30 s: a web process starts slowly on a loaded machine.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s) {
  return fernwick_desktop::testing::eventually(condition, limit);
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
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

  // The user's own daemon at `port` (0: any), serving `html` at "/".
  std::unique_ptr<FakeDaemon> own_daemon(std::uint16_t port, const std::string& html = page()) {
    auto d = std::make_unique<FakeDaemon>(FakeDaemonOptions{.port = port, .token = kToken, .machine_id = "abc"});
    d->set_status_body(kStatus);
    d->set_reply("GET", "/", {.body = html, .content_type = "text/html; charset=utf-8",
                              .headers = {{"Cache-Control", "no-store"}}});
    return d;
  }

  // Another user's listener: no daemon's identity, a status that says
  // running, `html` at "/", every request in its log. False when it could
  // not start as that user (the caller skips).
  bool start_squatter(const std::string& html, std::vector<std::string> args) {
    write_file(shared / "page.html", html);
    for (const std::string& a : {std::string("--token"), std::string("someone-elses-token-0123456789abcdef"),
                                 std::string("--identity-404"), std::string("--status-file"), shared / "status.json",
                                 std::string("--page-reply"), "/=" + shared / "page.html", std::string("--log"),
                                 shared / "log"})
      args.push_back(a);
    squatter.emplace(FAKE_DAEMON_BINARY, args);
    if (!squatter->dropped()) return false;
    auto line = squatter->wait_line("listening on ", 10s);
    if (!line) {
      ADD_FAILURE() << "the other user's listener did not start";
      return false;
    }
    squatter_port = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
    return true;
  }
  std::string squatter_log() const { return read_file(shared / "log").value_or(""); }

  // The user's own daemon on 127.0.0.1 and the program on it, until the
  // dashboard got its hand-over. Call through ASSERT_NO_FATAL_FAILURE.
  void run_dashboard(std::unique_ptr<FakeDaemon>& mine, std::map<std::string, std::string> env = {}) {
    ASSERT_TRUE(mine->ok()) << mine->error();
    listen_at(mine->listen_address());
    launch(std::move(env));
    ASSERT_TRUE(eventually([&] { return handed_over(*mine); })) << err();
  }
  // Then the daemon goes away, until the window has gone to the status page.
  void daemon_away(std::unique_ptr<FakeDaemon>& mine) {
    mine.reset();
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
  bool handed_over(const FakeDaemon& d) const {
    auto ready = reports(d, "ready");
    return std::find(ready.begin(), ready.end(), R"({"token":")" + kToken + R"(","bridge":true})") != ready.end();
  }

  // The state as the program's own --check words it (the status page shows the same).
  std::string check() const {
    return run_program({.args = {"--check"}, .env = {{"HOME", home.path()}, {"PATH", home / "bin:/usr/bin:/bin"}}}).out;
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
};

// The daemon stops; another user binds its port, answers as if the daemon
// ran, and serves a page that reads the dashboard's storage. The watcher
// does not send the window there: the status page says who holds the port.
TEST_F(Owners, AnotherUserOnTheDaemonsPortWhileItIsAwayGetsNothing) {
  auto mine = own_daemon(0);
  const std::uint16_t port = mine->port();
  ASSERT_NO_FATAL_FAILURE(run_dashboard(mine));
  ASSERT_NO_FATAL_FAILURE(daemon_away(mine));
  if (!start_squatter(page(), {"--port", std::to_string(port)})) GTEST_SKIP() << squatter->skip_reason();

  // Three watcher passes ask it who it is.
  ASSERT_TRUE(eventually([&] { return occurrences(squatter_log(), "/api/peer/identity") >= 3; })) << err();
  const std::string held = "another user (uid 65534) holds port " + std::to_string(port) + " on this machine";
  EXPECT_NE(check().find(held), std::string::npos) << check();
  expect_nothing_reached_the_squatter();
}

// Another user's listener holds the port first, its page reloading itself
// over a connection the web view keeps; it stops listening but keeps the
// connection, and the user's daemon takes the port. Only the daemon's own
// document gets the hand-over.
TEST_F(Owners, AConnectionKeptFromAnotherUsersListenerServesNothing) {
  if (!start_squatter(page("setTimeout(() => location.reload(), 300);\n"), {"--port", "0", "--stop-listening-on-usr1"}))
    GTEST_SKIP() << squatter->skip_reason();
  listen_at("127.0.0.1:" + std::to_string(squatter_port));
  launch();
  // Its page is shown, or the program has seen whose the port is.
  const std::string held = "another user (uid 65534) holds port " + std::to_string(squatter_port);
  ASSERT_TRUE(eventually([&] {
    return squatter_log().find(R"("target":"/",)") != std::string::npos || check().find(held) != std::string::npos;
  })) << err();

  squatter->signal(SIGUSR1);
  ASSERT_TRUE(squatter->wait_line("stopped listening", 10s));
  auto mine = own_daemon(squatter_port);
  ASSERT_TRUE(mine->ok()) << mine->error();
  auto token_reached_it = [&] { return squatter_log().find(kToken) != std::string::npos; };
  EXPECT_TRUE(eventually([&] { return handed_over(*mine) || token_reached_it(); })) << err();
  // Three more passes, while a page the other user served (if any still
  // loaded over its connection) would go on reloading.
  const std::size_t passes = mine->count("GET", "/api/peer/identity");
  eventually([&] { return token_reached_it() || mine->count("GET", "/api/peer/identity") >= passes + 3; });
  EXPECT_FALSE(token_reached_it()) << squatter_log();
  EXPECT_TRUE(handed_over(*mine)) << err();
}

// The dashboard at localhost:PORT, the user's daemon on 127.0.0.1 and another
// user's listener on [::1], which would serve the web view's first
// connection and leave. No page of the dashboard's origin is loaded from
// anywhere while it listens.
TEST_F(Owners, AListenerThatWouldServeAndLeaveIsNeverAsked) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  std::unique_ptr<FakeDaemon> mine;
  // The other family's port may be taken already: a few tries.
  for (int attempt = 0; attempt < 5 && !mine; ++attempt) {
    squatter.reset();
    if (!start_squatter(page("if (!sessionStorage.again) { sessionStorage.again = 1; setTimeout(() => location.reload(), 300); }\n"),
                        {"--ipv6", "--port", "0", "--stop-listening-after", "/"}))
      GTEST_SKIP() << squatter->skip_reason();
    mine = own_daemon(squatter_port);
    if (!mine->ok()) mine.reset();
  }
  ASSERT_TRUE(mine) << "no port free on both loopback families";
  listen_at("localhost:" + std::to_string(squatter_port));
  launch();
  ASSERT_TRUE(eventually([&] {
    return occurrences(squatter_log(), "/api/peer/identity") + mine->count("GET", "/api/peer/identity") >= 3;
  })) << err();
  const std::string held = "another user (uid 65534) holds port " + std::to_string(squatter_port) + " on this machine";
  EXPECT_NE(check().find(held), std::string::npos) << check();
  expect_nothing_reached_the_squatter();
  EXPECT_TRUE(reports(*mine, "load").empty()) << "nothing of the origin loads while another user holds its port";
}

// The daemon goes away and comes back: its first page after that finds no
// token kept from before; the hand-over stores it again.
TEST_F(Owners, TheTokenIsGoneFromTheDashboardsStorageWhileItIsInDoubt) {
  auto mine = own_daemon(0);
  const std::uint16_t port = mine->port();
  ASSERT_NO_FATAL_FAILURE(run_dashboard(mine));
  ASSERT_NO_FATAL_FAILURE(daemon_away(mine));
  mine = own_daemon(port);
  ASSERT_TRUE(mine->ok()) << mine->error();
  ASSERT_TRUE(eventually([&] { return handed_over(*mine); })) << err();
  auto loads = reports(*mine, "load");
  ASSERT_FALSE(loads.empty());
  EXPECT_EQ(loads.front(), R"({"token":null,"bridge":false})") << err();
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

// What one run stored on disk is gone before the next run's first load.
TEST_F(Owners, ANewRunStartsWithoutTheTokenAnEarlierOneStored) {
  auto mine = own_daemon(0);
  ASSERT_NO_FATAL_FAILURE(run_dashboard(mine));
  ASSERT_TRUE(eventually([&] { return tree_holds(home / "data", kToken); })) << "the token never reached the disk";

  app.reset();
  mine->clear_requests();
  launch();
  ASSERT_TRUE(eventually([&] { return handed_over(*mine); })) << err();
  auto loads = reports(*mine, "load");
  ASSERT_FALSE(loads.empty());
  EXPECT_EQ(loads.front(), R"({"token":null,"bridge":false})") << err();
}

// A web data directory that another user made first in a shared place is
// not used: the storage, token and all, stays in memory for the run.
TEST_F(Owners, AnotherUsersWebDataDirectoryIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a directory of another user";
  SharedTempDir data;
  ASSERT_EQ(::chmod(data.path().c_str(), 01777), 0);
  const std::string theirs = data / "fernwick-desktop";
  ASSERT_EQ(::mkdir(theirs.c_str(), 0777), 0);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);

  auto mine = own_daemon(0);
  ASSERT_NO_FATAL_FAILURE(run_dashboard(mine, {{"XDG_DATA_HOME", data.path()}}));
  EXPECT_NE(err().find("fernwick desktop: " + theirs + " belongs to another user; web storage is kept in memory for "
                       "this run\n"),
            std::string::npos)
      << err();
  auto entries = entries_of(theirs);
  EXPECT_TRUE(entries.empty()) << entries.front();
}

std::size_t thread_count(pid_t pid) { return entries_of("/proc/" + std::to_string(pid) + "/task").size(); }

// A dashboard page that reloads itself while the proof's challenge hangs
// costs no thread per load.
TEST_F(Owners, ASelfReloadingPageWhileTheChallengeHangsCostsNoThreadPerLoad) {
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
  const std::size_t loads = reports(*mine, "load").size();
  std::size_t most = idle;
  ASSERT_TRUE(eventually([&] {
    most = std::max(most, thread_count(app->pid()));
    return reports(*mine, "load").size() >= loads + 40;
  })) << err();
  EXPECT_LE(most, idle + 8) << "threads: " << idle << " idle, " << most << " while reloading";
}

}  // namespace
}  // namespace fernwick_desktop::testing
