// A new user's journey with the built program, start to finish, under Xvfb
// with a private D-Bus session. The program is the journey build (its vendor
// services are this test's TLS server at a fixed loopback address of the
// build's own, and only it trusts the certificate the test makes there). The user starts it with no
// daemon installed, installs Fernwick from the status page, sees the daemon
// set up and started and the dashboard open with the admin token, is told of
// a failed job once, pauses and resumes from the tray menu, checks for
// updates, sends feedback and quits. Every step is checked where the user or
// a fake service sees it: the screen (screenshots kept as artifacts, page text
// through the clipboard), requests at the TLS server and the fake daemon,
// calls at the notification service and the tray menu, and files on disk.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json.h"
#include "support/bus/session_bus.h"
#include "support/fake_daemon.h"
#include "support/launch.h"
#include "support/test_util.h"
#include "support/tls_server.h"
#include "x_session.h"

namespace fernwick_desktop::testing {
namespace {

using namespace std::chrono_literals;

const std::string kToken = "journey0123456789abcdef0123456789-admin";
const std::string kMachine = "journey-machine";
const std::string kVendor = std::string("https://") + JOURNEY_HOST + ":" + std::to_string(JOURNEY_PORT);
const std::string kFeedPath = "/feed/latest.txt";
const std::string kArtifacts = FERNWICK_ARTIFACT_DIR;

// Display tests allow 30 s: a web process starts slowly on a loaded machine.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s) {
  return fernwick_desktop::testing::eventually(condition, limit);
}

// The running daemon's status: two idle runners, `mode`, and `events`.
std::string status_json(const std::string& mode, const std::string& events = "") {
  return R"({"host":"workstation","version":"1.4.2","mode":")" + mode +
         R"(","namePrefix":"ci","summary":{"slots":2,"idle":2,"busy":0,"starting":0,"unhealthy":0},)"
         R"("slots":[{"name":"ci-linux-1","state":"idle","lastError":""},)"
         R"({"name":"ci-linux-2","state":"idle","lastError":""}],"events":[)" +
         events + "]}";
}

// The daemon's dashboard: shows whether it holds the admin token, and reports
// each load, the bridge's ready event and each move to another dashboard
// page (with the update the bridge offers) to "/report?...", which the fake
// daemon's request log keeps.
const std::string kDashboard = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Fernwick dashboard</title>
<style>body { margin: 0; padding: 48px; font: 28px sans-serif; background: #1d4ed8; color: #ffffff; }</style></head>
<body><h1>Fernwick dashboard</h1><p id="token"></p><p id="where"></p>
<script>
"use strict";
const loads = Number(sessionStorage.getItem("loads") || 0) + 1;
sessionStorage.setItem("loads", String(loads));
// As a beacon, which the reload for a first token does not cancel.
function report(what, value) {
  navigator.sendBeacon("/report?" + new URLSearchParams({what: what, load: loads, value: JSON.stringify(value)}));
}
const token = localStorage.getItem("fernwick.adminToken");
document.getElementById("token").textContent = token ? "Admin token received" : "No admin token";
report("load", {token: token, bridge: "fernwickDesktop" in window, hash: location.hash});
addEventListener("fernwick-desktop-ready", () => report("ready", {token: localStorage.getItem("fernwick.adminToken")}));
addEventListener("hashchange", async () => {
  let offer = null;
  for (let i = 0; i < 150 && !offer; i++) {
    offer = await window.fernwickDesktop.update.available();
    if (!offer) await new Promise((done) => setTimeout(done, 100));
  }
  document.getElementById("where").textContent = location.hash + (offer ? " \u00b7 update " + offer.version : "");
  report("page", {hash: location.hash, offer: offer});
});
</script></body></html>)html";

// A port for the fake daemon's configured address, held from other tests'
// listeners until this test ends.
std::uint16_t reserve_port(fileio::UniqueFd& holder) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::uint16_t port = 0;
    {
      FakeDaemon probe;
      if (!probe.ok()) return 0;
      port = probe.port();
    }
    holder = hold_port(false, port);
    if (holder.valid()) return port;
  }
  return 0;
}

class Journey : public ::testing::Test {
 protected:
  void SetUp() override {
    port = reserve_port(port_holder);
    ASSERT_NE(port, 0);
    // Only the journey build trusts this certificate: it is its vendor CA file.
    auto cert = make_test_cert(home.path(), std::string("IP:") + JOURNEY_HOST);
    ASSERT_TRUE(cert.has_value());
    write_file(JOURNEY_CA_FILE, read_file(cert->cert).value_or(""));
    vendor.emplace(TlsServerOptions{
        .cert_file = cert->cert, .key_file = cert->key, .address = JOURNEY_HOST, .port = JOURNEY_PORT});
    ASSERT_TRUE(vendor->ok()) << vendor->error();
    vendor->set_reply("/install.sh", Reply{.body = installer_script(), .content_type = "text/plain"});
    vendor->set_reply("/v1/feedback",
                      Reply{.status = 201, .body = R"({"issueUrl":"https://issues.fernwick.invalid/1"})"});

    write_status(status_json("active"));
    write_file(home / "dashboard.html", kDashboard);
    write_systemctl();
  }

  void TearDown() override {
    // The fake daemon outlives the fake systemctl that started it.
    if (auto pid = read_file(home / "daemon.pid")) {
      ::kill(std::stoi(*pid), SIGTERM);
      eventually([&] { return !read_file(home / ".fernwick/dashboard.json"); }, 10s);
    }
  }

  std::map<std::string, std::string> env() const {
    auto e = desktop_env(home.path());
    e["XDG_CONFIG_HOME"] = home / ".config";
    e["FERNWICK_UPDATE_FEED"] = kVendor + kFeedPath;
    return e;
  }

  // What the fake `fernwick` does: install-service lays out the daemon's
  // files and unit as the real one does, then starts the unit.
  std::string fake_fernwick() const {
    return "#!/bin/sh\n"
           "printf '%s\\n' \"$*\" >> '" + (home / "fernwick.log") + "'\n"
           "if [ \"$1\" = install-service ] && [ \"$2\" = --config ]; then\n"
           "  dir=$(dirname \"$3\")\n"
           "  mkdir -p \"$dir\" \"$XDG_CONFIG_HOME/systemd/user\"\n"
           "  printf '{\"listen\": \"127.0.0.1:" + std::to_string(port) + "\"}\\n' > \"$3\"\n"
           "  printf '%s\\n' " + kMachine + " > \"$dir/machine-id\"\n"
           "  (umask 077; printf '%s\\n' " + kToken + " > \"$dir/local-admin.token\")\n"
           "  printf '[Service]\\nExecStart=%s run\\n' \"$0\" > \"$XDG_CONFIG_HOME/systemd/user/fernwick.service\"\n"
           "  exec systemctl --user start fernwick.service\n"
           "fi\n";
  }

  // The vendor's installer: puts the fake `fernwick` where it is told to.
  std::string installer_script() const {
    return "set -e\n"
           "mkdir -p \"$FERNWICK_INSTALL_DIR\"\n"
           "cat > \"$FERNWICK_INSTALL_DIR/fernwick\" <<'FERNWICK'\n" + fake_fernwick() + "FERNWICK\n"
           "chmod 755 \"$FERNWICK_INSTALL_DIR/fernwick\"\n"
           "echo \"Fernwick installed in $FERNWICK_INSTALL_DIR\"\n";
  }

  // The fake service manager: its start runs the fake daemon (bounded in
  // time, should the test not end it), its status shows a line holding the
  // admin token, as a journal line might.
  void write_systemctl() {
    const std::string h = home.path();
    write_script(h + "/bin/systemctl",
                 "printf '%s\\n' \"$*\" >> '" + h + "/systemctl.log'\n"
                 "case \"$*\" in\n"
                 "  '--user start fernwick.service')\n"
                 "    timeout 600 '" FAKE_DAEMON_BINARY "' --token " + kToken + " --machine-id " + kMachine +
                 " --port " + std::to_string(port) + " --status-file '" + h + "/status.json' --log '" + h +
                 "/daemon.log' --dashboard-dir '" + h + "/.fernwick' --dashboard-page '" + h +
                 "/dashboard.html' < /dev/null > '" + h + "/daemon.out' 2>&1 &\n"
                 "    echo $! > '" + h + "/daemon.pid' ;;\n"
                 "  '--user status'*)\n"
                 "    echo '* fernwick.service - Fernwick'\n"
                 "    echo '     Active: active (running)'\n"
                 "    echo 'fernwick[1]: admin token " + kToken + " ready' ;;\n"
                 "esac\n");
  }

  void write_status(const std::string& body) {
    // Renamed into place: the daemon never reads half a status.
    write_file(home / "status.json.tmp", body);
    std::filesystem::rename(home / "status.json.tmp", home / "status.json");
  }

  // The fake daemon's request log, oldest first.
  std::vector<Request> daemon_log() const {
    std::vector<Request> out;
    std::string log = read_file(home / "daemon.log").value_or("");
    for (std::size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
      auto line = json::parse(std::string_view(log).substr(at, end - at));
      if (!line) continue;
      Request r;
      r.method = *line->get("method")->as_string();
      r.target = *line->get("target")->as_string();
      r.path = r.target.substr(0, r.target.find('?'));
      r.query = r.target.size() > r.path.size() ? r.target.substr(r.path.size() + 1) : "";
      for (const auto& pair : *line->get("headers")->as_array())
        r.headers.emplace_back(*(*pair.as_array())[0].as_string(), *(*pair.as_array())[1].as_string());
      out.push_back(std::move(r));
    }
    return out;
  }
  std::size_t daemon_count(const std::string& method, const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : daemon_log()) n += r.method == method && r.path == path;
    return n;
  }
  // Waits until the watcher has fetched the status `n` more times.
  bool more_passes(std::size_t n) {
    std::size_t target = daemon_count("GET", "/api/status") + n;
    return eventually([&] { return daemon_count("GET", "/api/status") >= target; });
  }
  // The value of the dashboard's first report `what` (from load `load`, if given).
  std::optional<std::string> report(const std::string& what, std::optional<int> load = std::nullopt) const {
    for (const auto& r : daemon_log()) {
      if (r.path != "/report" || query_param(r.query, "what") != what) continue;
      if (!load || query_param(r.query, "load") == std::to_string(*load)) return query_param(r.query, "value");
    }
    return std::nullopt;
  }
  std::size_t vendor_count(const std::string& method, const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : vendor->requests()) n += r.method == method && r.path == path;
    return n;
  }
  std::string log_of(const std::string& name) const { return read_file(home / name).value_or(""); }

  // Selects everything the focused page shows and copies it, as a user
  // would, until the clipboard holds `wanted` (or the time is up).
  std::string copy_page_text(XInput& x, XWindow window, const std::string& wanted) {
    std::string seen;
    eventually([&] {
      x.focus(window);
      x.press("a", true);
      x.press("c", true);
      return eventually([&] { return (seen = clipboard_text().value_or("")).find(wanted) != std::string::npos; },
                        1s);
    });
    return seen;
  }

  // Replaces the focused field's text with `text` by typing, and checks it
  // through the clipboard; a field without the focus yet is tried again.
  bool type_into_focused_field(XInput& x, XWindow window, const std::string& text) {
    return eventually([&] {
      x.focus(window);
      x.press("a", true);
      x.type(text);
      x.press("a", true);
      x.press("c", true);
      return eventually([&] { return clipboard_text() == text; }, 1s);
    });
  }

  TempDir home;
  fileio::UniqueFd port_holder;
  std::uint16_t port = 0;
  std::optional<TlsServer> vendor;
};

TEST_F(Journey, FromNothingInstalledToQuit) {
  FakeNotifications notifications;
  ASSERT_TRUE(notifications.owns_name());
  FakeStatusNotifierWatcher tray_host;
  ASSERT_TRUE(tray_host.owns_name());
  XInput x;
  ASSERT_TRUE(x.ok());
  ::umask(022);  // as on most desktops: files others may read unless made private
  Launch app({}, env(), home / "app.err", JOURNEY_BINARY);

  // 1. Nothing is installed: the window shows the status page's install screen.
  std::optional<XWindow> main;
  ASSERT_TRUE(eventually([&] { return (main = x.find("Fernwick")).has_value(); })) << app.err();
  auto [width, height] = x.size(*main);
  auto [left, top] = x.origin(*main);
  {
    SCOPED_TRACE("1. not installed");
    x.click(*main, 8, height / 2);
    std::string page = copy_page_text(x, *main, "Install Fernwick.");
    EXPECT_NE(page.find("Install Fernwick."), std::string::npos) << page << app.err();
    EXPECT_NE(page.find("Fernwick's background service runs your jobs, and it isn't on this machine yet."),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("Version 0.36.1"), std::string::npos) << page;
    // The primary button, "Install…", sits at the right end of the footer. A
    // click on the empty margin drops the selection before the picture (again
    // until it shows: a busy machine may lose the first one).
    const int button_x = width - 28 - 55, button_y = height - 32;
    if (!eventually([&] {
          x.click(*main, 8, height / 2);
          return eventually([&] { return Shot().dark_at(left + button_x, top + button_y); }, 2s);
        })) {
      Shot().save(kArtifacts, "journey-1-no-button");
      FAIL() << "no Install button at " << button_x << "," << button_y << " of " << width << "x" << height
             << app.err();
    }
    EXPECT_TRUE(Shot().save(kArtifacts, "journey-1-not-installed"));
    EXPECT_FALSE(read_file(home / ".local/bin/fernwick"));
    EXPECT_TRUE(vendor->requests().empty());

    // 2. The user clicks "Install…": the installer comes from the vendor over
    // TLS and puts `fernwick` into ~/.local/bin.
    SCOPED_TRACE("2. install");
    x.click(*main, button_x, button_y);
    // Done once the installer has made it executable.
    ASSERT_TRUE(eventually([&] { return file_mode(home / ".local/bin/fernwick") == 0755; })) << app.err();
  }
  EXPECT_EQ(read_file(home / ".local/bin/fernwick"), fake_fernwick());
  ASSERT_EQ(vendor->requests().size(), 1u);
  EXPECT_EQ(vendor->requests()[0].method, "GET");
  EXPECT_EQ(vendor->requests()[0].target, "/install.sh");

  // 3. The program has the new `fernwick` set up its service, which starts
  // the daemon through the service manager.
  {
    SCOPED_TRACE("3. set up and start");
    ASSERT_TRUE(eventually([&] { return read_file(home / ".fernwick/dashboard.json").has_value(); }))
        << log_of("fernwick.log") << log_of("systemctl.log") << app.err();
    EXPECT_EQ(log_of("fernwick.log"), "install-service --config " + (home / ".fernwick/config.json") + "\n");
    EXPECT_EQ(log_of("systemctl.log"), "--user start fernwick.service\n");
  }

  // 4. The dashboard opens; after the daemon passed the local proof the page
  // gets the admin token (stored, then one reload with the bridge).
  {
    SCOPED_TRACE("4. dashboard");
    std::optional<std::string> ready;
    ASSERT_TRUE(eventually([&] { return (ready = report("ready", 2)).has_value(); }))
        << log_of("daemon.out") << app.err();
    EXPECT_EQ(*ready, R"({"token":")" + kToken + R"("})");
    // Each load's own report may come after a later load's.
    std::optional<std::string> first, second;
    EXPECT_TRUE(eventually([&] { return (first = report("load", 1)) && (second = report("load", 2)); }));
    EXPECT_EQ(first, R"({"token":null,"bridge":false,"hash":"#/overview"})");
    EXPECT_EQ(second, R"({"token":")" + kToken + R"(","bridge":false,"hash":"#/overview"})");
    auto log = daemon_log();
    std::vector<std::size_t> proofs, loads;
    for (std::size_t i = 0; i < log.size(); ++i) {
      if (log[i].path == "/api/local/proof") proofs.push_back(i);
      if (log[i].method == "GET" && log[i].path == "/") loads.push_back(i);
    }
    ASSERT_EQ(loads.size(), 2u);
    // The first load is proven as it starts and again when it finishes.
    ASSERT_GE(proofs.size(), 2u);
    EXPECT_LT(proofs[1], loads[1]) << "both proofs come before the token";
    for (const auto& r : log) {
      if (r.path == "/" || r.path == "/api/local/proof") {
        EXPECT_FALSE(r.header("Authorization")) << r.target;
      }
    }
    // The dashboard's blue fills the window once it is painted.
    ASSERT_TRUE(eventually([&] {
      auto c = Shot().color_at(left + width / 2, top + height - 20);
      return c && (*c)[2] > 150 && (*c)[0] < 80;
    }));
    EXPECT_TRUE(Shot().save(kArtifacts, "journey-4-dashboard"));
  }

  // 5. A job fails: one notification, not repeated on later passes.
  {
    SCOPED_TRACE("5. failed job");
    write_status(status_json("active", R"({"seq":7,"slot":"ci-linux-1","kind":"job_finished",)"
                                       R"("message":"job build-42 completed with result: failed"})"));
    const std::vector<NotificationCall> once{
        program_notification("A job failed on workstation", "build-42 failed. Open Fernwick to see its log.")};
    EXPECT_EQ(notifications.wait_for(1), once) << app.err();
    ASSERT_TRUE(more_passes(2));
    EXPECT_EQ(notifications.calls(), once);
  }

  // 6. Pause and resume new jobs from the tray menu, as a tray host shows it.
  auto items = tray_host.items();
  ASSERT_EQ(items.size(), 1u);
  TrayMenu tray(*items.begin());
  ASSERT_TRUE(tray.ok()) << tray.error();
  auto labels = [&] {
    std::vector<std::string> out;
    for (const auto& row : tray.rows().value_or(std::vector<TrayMenuRow>{}))
      out.push_back(row.separator ? "--" : row.label);
    return out;
  };
  auto menu_with = [&](const std::vector<std::string>& want) {
    bool same = eventually([&] { return labels() == want; });
    EXPECT_TRUE(same) << ::testing::PrintToString(labels()) << app.err();
    return same;
  };
  auto click = [&](const std::string& label) {
    auto row = tray.row(label);
    ASSERT_TRUE(row.has_value()) << label << ": " << ::testing::PrintToString(labels());
    EXPECT_TRUE(row->enabled) << label;
    EXPECT_TRUE(tray.click(row->id)) << label;
  };
  auto menu = [](const std::string& health, const std::string& headline, const std::string& toggle,
                 const std::string& updates) {
    return std::vector<std::string>{"\u25cf " + health, headline, "--", "Open Fernwick", toggle, "Settings\u2026",
                                    updates, "Send Feedback\u2026", "--", "Quit Fernwick"};
  };
  const std::string check = "Check for Updates\u2026";
  const std::string jobs = "0 of 2 jobs running";
  auto posted_with_token = [&](const std::string& path) {
    for (const auto& r : daemon_log())
      if (r.method == "POST" && r.path == path)
        return r.header("Authorization") == "Bearer " + kToken && r.header("X-Fernwick-Request") == "1";
    return false;
  };
  {
    SCOPED_TRACE("6. pause and resume");
    ASSERT_TRUE(menu_with(menu("Healthy", jobs, "Pause New Jobs", check)));
    click("Pause New Jobs");
    ASSERT_TRUE(eventually([&] { return posted_with_token("/api/drain"); })) << app.err();
    write_status(status_json("drained"));
    ASSERT_TRUE(menu_with(menu("Paused", jobs, "Resume New Jobs", check)));
    EXPECT_EQ(daemon_count("POST", "/api/resume"), 0u);

    click("Resume New Jobs");
    ASSERT_TRUE(eventually([&] { return posted_with_token("/api/resume"); })) << app.err();
    write_status(status_json("active"));
    ASSERT_TRUE(menu_with(menu("Healthy", jobs, "Pause New Jobs", check)));
    EXPECT_EQ(daemon_count("POST", "/api/drain"), 1u);
    EXPECT_EQ(daemon_count("POST", "/api/resume"), 1u);
  }

  // 7. Check for updates: the feed names a newer version; the menu offers it
  // and the window shows the dashboard's page for this machine.
  {
    SCOPED_TRACE("7. updates");
    vendor->set_reply(kFeedPath, Reply{.body = "v1.5.0\n", .content_type = "text/plain"});
    std::size_t asked = vendor_count("GET", kFeedPath);
    click(check);
    ASSERT_TRUE(
        menu_with(menu("Healthy", jobs + " \u00b7 Update available", "Pause New Jobs", "Update to v1.5.0\u2026")));
    EXPECT_GT(vendor_count("GET", kFeedPath), asked);
    std::optional<std::string> page;
    ASSERT_TRUE(eventually([&] { return (page = report("page")).has_value(); })) << app.err();
    EXPECT_EQ(*page, R"({"hash":"#/this-machine","offer":{"version":"1.5.0"}})");
    EXPECT_TRUE(Shot().save(kArtifacts, "journey-7-update-offered"));
  }

  // 8. Send feedback from the menu: typed into its window and sent; the
  // report carries the diagnostics and never the admin token.
  {
    SCOPED_TRACE("8. feedback");
    click("Send Feedback\u2026");
    std::optional<XWindow> window;
    ASSERT_TRUE(eventually([&] { return (window = x.find("Send Feedback")).has_value(); })) << app.err();
    const std::string message = "the dashboard froze after i paused new jobs";
    ASSERT_TRUE(type_into_focused_field(x, *window, message)) << clipboard_text().value_or("") << app.err();
    x.press("Tab");
    ASSERT_TRUE(type_into_focused_field(x, *window, "ada@example.org")) << clipboard_text().value_or("");
    x.press("Return", true);
    ASSERT_TRUE(eventually([&] { return vendor_count("POST", "/v1/feedback") == 1; })) << app.err();
    std::string done = copy_page_text(x, *window, "Your feedback was sent to the Fernwick team.");
    EXPECT_NE(done.find("Thanks."), std::string::npos) << done;
    // The picture shows the copied text selected.
    EXPECT_TRUE(Shot().save(kArtifacts, "journey-8-feedback-sent"));

    Request post;
    for (const auto& r : vendor->requests())
      if (r.path == "/v1/feedback") post = r;
    EXPECT_EQ(post.header("Content-Type"), "application/json");
    auto doc = json::parse(post.body);
    ASSERT_TRUE(doc.has_value()) << post.body;
    auto text = [&](const char* key) {
      const json::Value* v = doc->get(key);
      return v && v->as_string() ? *v->as_string() : std::string("(none)");
    };
    EXPECT_EQ(text("body"), message);
    EXPECT_EQ(text("email"), "ada@example.org");
    EXPECT_EQ(text("appVersion"), "fernwick-desktop 0.36.1 (Linux)");
    const std::string diagnostics = text("diagnostics");
    const std::vector<std::string> parts{
        "Fernwick diagnostics\nApp: fernwick-desktop 0.36.1\n",
        "\nShowing: this machine\n",
        "\nDashboard: http://127.0.0.1:" + std::to_string(port) + "/\n",
        "\nState: " + jobs + " \u00b7 Update available\n",
        "\nStart at login: on\n",
        "\n--- GET /api/status ---\n" + status_json("active") + "\n",
        "\n--- systemctl --user status fernwick.service ---\n",
        "fernwick[1]: admin token [redacted] ready",
    };
    for (const std::string& part : parts)
      EXPECT_NE(diagnostics.find(part), std::string::npos) << part << "\nin:\n" << diagnostics;
    EXPECT_EQ(post.body.find(kToken), std::string::npos) << post.body;
    EXPECT_EQ(post.body.find(home.path()), std::string::npos) << post.body;
    EXPECT_EQ(log_of("systemctl.log"),
              "--user start fernwick.service\n--user status fernwick.service --no-pager --lines=30\n");

    // "Done" (Ctrl+Enter after sending) closes the window and sends nothing more.
    x.press("Return", true);
    EXPECT_TRUE(eventually([&] { return !x.find("Send Feedback"); }));
    EXPECT_EQ(vendor_count("POST", "/v1/feedback"), 1u);
  }

  // 9. Quit from the tray menu: a clean exit, and the files a user keeps.
  {
    SCOPED_TRACE("9. quit");
    if (auto row = tray.row("Quit Fernwick")) tray.click(row->id);
    EXPECT_EQ(app.wait(30s), 0) << app.err();

    auto settings = read_file(home / ".config/fernwick-desktop/settings.json");
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(file_mode(home / ".config/fernwick-desktop/settings.json"), 0600);
    auto prefs = json::parse(*settings);
    ASSERT_TRUE(prefs.has_value()) << *settings;
    ASSERT_NE(prefs->as_object(), nullptr) << *settings;
    std::vector<std::string> keys;
    for (const auto& [key, value] : *prefs->as_object()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"notifications", "loginDefaultApplied", "remote", "feedbackDeviceId"}))
        << *settings;
    EXPECT_NE(settings->find(R"("notifications": true)"), std::string::npos) << *settings;
    EXPECT_NE(settings->find(R"("loginDefaultApplied": true)"), std::string::npos) << *settings;
    const json::Value* device = prefs->get("feedbackDeviceId");
    ASSERT_TRUE(device && device->as_string()) << *settings;

    const std::string exe = std::filesystem::canonical(JOURNEY_BINARY);
    EXPECT_EQ(read_file(home / ".config/autostart/fernwick-desktop.desktop"),
              "[Desktop Entry]\nType=Application\nName=Fernwick\n"
              "Comment=Shows Fernwick's status in the tray and notifies about failed jobs\n"
              "Exec=\"" + exe + "\" --background\nIcon=fernwick-desktop\nTerminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
    // The dashboard keeps the admin token in its web storage, which the web
    // engine keeps in memory only: nothing of it is on disk.
    for (const std::string& dir : {home / "data/fernwick-desktop", home / "cache/fernwick-desktop"}) {
      std::error_code ec;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec))
        ADD_FAILURE() << "the web engine wrote " << entry.path();
    }
    EXPECT_EQ(notifications.calls().size(), 1u);
    // Nothing went wrong on the way; only the scheduled update check may
    // have found the feed empty before step 7 filled it.
    const std::string feed = kVendor + kFeedPath;
    const std::string early_check =
        "fernwick desktop: check for updates at " + feed + ": " + feed + ": status code 404";
    std::string err = app.err();
    for (std::size_t at = 0, end; (end = err.find('\n', at)) != std::string::npos; at = end + 1)
      EXPECT_EQ(err.substr(at, end - at), early_check);
  }
}

}  // namespace
}  // namespace fernwick_desktop::testing
