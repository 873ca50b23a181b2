// The built program as a user starts it, under Xvfb with a private D-Bus
// session and the fake daemon on 127.0.0.1: which window opens, single
// instance, --background with and without a tray host.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_daemon.h"
#include "support/test_util.h"

namespace fernwick_desktop::testing {
namespace {

using namespace std::chrono_literals;

const std::string kToken = "0123456789abcdef0123456789abcdef-token";
const std::string kActive =
    R"({"host":"h","version":"1.0.0","mode":"active","summary":{"slots":1,"idle":1,"busy":0,"starting":0,"unhealthy":0}})";

// One run of the program: its own process, standard error kept in a file.
class Launch {
 public:
  Launch(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, const std::string& err)
      : err_path_(err) {
    std::vector<std::string> argv_s{FERNWICK_BINARY};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s;
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_RDWR);
      int errfd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(errfd, 2);
      std::vector<char*> argv, envp;
      for (auto& a : argv_s) argv.push_back(a.data());
      for (auto& e : env_s) envp.push_back(e.data());
      argv.push_back(nullptr);
      envp.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Launch() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The exit status once it ends within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  bool running() { return !exited_ && !wait(0ms); }
  std::string err() const { return read_file(err_path_).value_or(""); }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  std::string err_path_;
};

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class App : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon.ok()) << daemon.error();
    write_daemon_home(home.path(), daemon, kToken, "abc");
    daemon.set_status_body(kActive);
    ::mkdir(runtime().c_str(), 0700);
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

// Owns a bus name for as long as it lives, on a connection of its own.
class OwnedName {
 public:
  explicit OwnedName(const char* name) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address)
      bus_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
    g_free(address);
    if (!bus_) {
      if (error) g_error_free(error);
      return;
    }
    GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r) {
      owned_ = true;
      g_variant_unref(r);
    }
  }
  ~OwnedName() {
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
  }
  bool owned() const { return owned_; }

 private:
  GDBusConnection* bus_ = nullptr;
  bool owned_ = false;
};

TEST_F(App, BackgroundWithATrayHostOpensNoWindow) {
  OwnedName host("org.kde.StatusNotifierWatcher");
  ASSERT_TRUE(host.owned());
  Launch app({"--background"}, env(), err_file("app.err"));
  // The first fetch and two watcher passes later, still no window has loaded a page.
  ASSERT_TRUE(daemon.wait_for("GET", "/api/status", 3, 20s)) << app.err();
  EXPECT_TRUE(app.running());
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
