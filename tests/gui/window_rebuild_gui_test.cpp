// Without a tray the main window carries the menu as its menu bar, and its
// builder takes "menus lock" on the main thread. Here the window is destroyed
// and built again, round after round, while a watcher-like thread publishes
// alternating states and refreshes the menus without pause: neither may ever
// wait for the other. The menu bar's live items follow each view. Steering
// leaves a dashboard load alone while it is on its way.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_shared.h"
#include "app/menu.h"
#include "app/tray.h"
#include "app/window.h"
#include "app_context.h"
#include "lib.h"
#include "page_assets.h"
#include "page_url.h"
#include "shell/internal.h"
#include "shell/shell.h"
#include "support/fake_daemon.h"
#include "gui/gui_main.h"
#include "support/test_util.h"

namespace fernwick_desktop {
namespace {

using namespace std::chrono_literals;

shell::AppHandle g_app;
std::shared_ptr<app::AppShared> g_shared;
// The dashboard's server.
fernwick_desktop::testing::FakeDaemon* g_daemon = nullptr;

daemon_status::DaemonState running(daemon_status::Mode mode) {
  daemon_status::Status status;
  status.host = "h";
  status.version = "1.0.0";
  status.mode = mode;
  status.summary.slots = 1;
  status.summary.idle = 1;
  return {daemon_status::Running{std::move(status)}};
}

// Two states whose menus differ in health, headline and the pause row.
const daemon_status::DaemonState kStates[] = {
    running(daemon_status::Mode::Active),
    {daemon_status::Stopped{"/home/u/.fernwick/config.json", true}},
};

// Ends the whole process when `limit` passes before it is dropped: a
// deadlocked main thread cannot fail a test any other way.
class HangGuard {
 public:
  HangGuard(std::chrono::seconds limit, const char* what) {
    thread_ = std::thread([this, limit, what] {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, limit, [&] { return done_; })) {
        std::fprintf(stderr, "HANG: %s did not finish within %llds\n", what,
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(1);
      }
    });
  }
  ~HangGuard() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// Publishes `state` and brings the menus to its view, as a watcher pass does.
shell::Outcome publish_and_refresh(const daemon_status::DaemonState& state) {
  *g_shared->state.lock() = state;
  return tray::refresh_menus(g_app, *g_shared, shared::status_view(*g_shared));
}

shell::Outcome destroy_main_window(const shell::AppHandle& app) {
  auto* record = shell::find_window(*app, window::kMainLabel);
  if (!record) return std::unexpected(std::string("no window main"));
  gtk_widget_destroy(record->window);
  return {};
}

struct LiveRow {
  std::string label;
  bool sensitive = false;
  bool in_main_window = false;  // its menu hangs from the live window "main"
};

// The window part of the menu state as GTK shows it, read on the main thread.
std::vector<LiveRow> live_window_rows() {
  std::vector<LiveRow> rows;
  auto read = shell::run_on_main_and_wait(g_app, [&](const shell::AppHandle& app) -> shell::Outcome {
    auto* record = shell::find_window(*app, window::kMainLabel);
    auto menus = g_shared->menus.lock();
    if (!menus->window) return std::unexpected(std::string("no window menu"));
    for (const auto& item : menus->window->items) {
      if (!item) continue;
      GtkWidget* widget = GTK_WIDGET(item->ref->object);
      LiveRow row{gtk_menu_item_get_label(GTK_MENU_ITEM(widget)), static_cast<bool>(gtk_widget_get_sensitive(widget))};
      GtkWidget* menu = gtk_widget_get_parent(widget);
      GtkWidget* opener = GTK_IS_MENU(menu) ? gtk_menu_get_attach_widget(GTK_MENU(menu)) : nullptr;
      row.in_main_window = record && opener && gtk_widget_get_toplevel(opener) == record->window;
      rows.push_back(std::move(row));
    }
    return {};
  });
  EXPECT_TRUE(read) << read.error();
  return rows;
}

std::vector<LiveRow> expected_rows(const daemon_status::DaemonState& state) {
  *g_shared->state.lock() = state;
  std::vector<LiveRow> rows;
  for (const auto& entry : menu::build_menu_entries(shared::status_view(*g_shared)))
    if (entry.label) rows.push_back({*entry.label, entry.enabled, true});
  return rows;
}

void expect_rows(const std::vector<LiveRow>& got, const std::vector<LiveRow>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].label, want[i].label) << "row " << i;
    EXPECT_EQ(got[i].sensitive, want[i].sensitive) << got[i].label;
    EXPECT_TRUE(got[i].in_main_window) << got[i].label;
  }
}

TEST(WindowRebuild, TheMenuBarFollowsTheView) {
  for (const auto& state : {kStates[0], kStates[1], kStates[0]}) {
    auto want = expected_rows(state);
    ASSERT_TRUE(publish_and_refresh(state));
    expect_rows(live_window_rows(), want);
  }
}

TEST(WindowRebuild, RebuildingTheWindowWhileTheMenusRefreshNeverWaits) {
  HangGuard guard(120s, "rebuilding the window while the menus refresh");
  // A watcher-like thread: publish, then refresh the menus, without pause.
  struct RefreshLoop {
    std::atomic<bool> stop{false};
    std::atomic<long> refreshes{0};
    std::mutex failures_mutex;
    std::vector<std::string> failures;
    std::thread thread{[this] {
      for (std::size_t i = 0; !stop.load(); ++i) {
        if (auto ok = publish_and_refresh(kStates[i % 2]); !ok) {
          std::lock_guard lock(failures_mutex);
          failures.push_back(ok.error());
        }
        refreshes.fetch_add(1);
      }
    }};
    void finish() {
      stop.store(true);
      if (thread.joinable()) thread.join();
    }
    ~RefreshLoop() { finish(); }
  } loop;
  auto& refreshes = loop.refreshes;

  // Built again in the same job as the destruction, by the builder itself,
  // and in a later job through "Open Fernwick"'s path with refreshes of the
  // old rows in between.
  for (int round = 0; round < 40; ++round) {
    long seen = refreshes.load();
    if (round % 2 == 0) {
      ASSERT_TRUE(shell::run_on_main_and_wait(g_app, [](const shell::AppHandle& app) -> shell::Outcome {
        if (auto gone = destroy_main_window(app); !gone) return gone;
        return window::create_main_window(app, g_shared);
      }));
    } else {
      ASSERT_TRUE(shell::run_on_main_and_wait(g_app, destroy_main_window));
      ASSERT_TRUE(testing::eventually([&] { return refreshes.load() > seen; }));
      ASSERT_TRUE(shell::run_on_main_and_wait(g_app, [](const shell::AppHandle& app) -> shell::Outcome {
        return window::show_main_window(app, window::Page::Overview);
      }));
    }
    // The watcher got through between two rebuilds.
    ASSERT_TRUE(testing::eventually([&] { return refreshes.load() > seen + 1; }));
  }
  loop.finish();
  EXPECT_EQ(loop.failures, std::vector<std::string>{});

  // The last window's menu bar still follows the view.
  for (const auto& state : {kStates[1], kStates[0]}) {
    auto want = expected_rows(state);
    ASSERT_TRUE(publish_and_refresh(state));
    expect_rows(live_window_rows(), want);
  }
}

// The window is built on the status page and steered to the dashboard at
// once, before anything committed; the dashboard is slow to answer. While its
// load is on its way WebKit reads no URI for the view, and a steering pass
// must still take the window for one on the dashboard: asked for it again,
// the view would drop the load under way and start another.
TEST(WindowRebuild, SteeringLeavesAPendingDashboardLoadAlone) {
  auto& daemon = *g_daemon;
  const fernwick_desktop::testing::Reply page{.body = "<!doctype html><title>dashboard</title>",
                                              .content_type = "text/html; charset=utf-8"};
  fernwick_desktop::testing::Reply held = page;
  held.hold = true;
  daemon.set_reply("GET", "/", held);
  const std::size_t loads = daemon.count("GET", "/");
  ASSERT_TRUE(shell::run_on_main_and_wait(g_app, [](const shell::AppHandle& app) -> shell::Outcome {
    if (auto gone = destroy_main_window(app); !gone) return gone;
    *g_shared->state.lock() = kStates[1];
    if (auto made = window::create_main_window(app, g_shared); !made) return made;
    return window::steer_main_window(app, *g_shared, kStates[0]);
  }));
  ASSERT_TRUE(daemon.wait_for("GET", "/", loads + 1, 30s));
  struct View {
    std::string uri;  // WebKit's own
    std::optional<std::string> committed;
    bool loading = true;
  };
  const auto look = [] {
    View view;
    auto read = shell::run_on_main_and_wait(g_app, [&](const shell::AppHandle& app) -> shell::Outcome {
      auto* record = shell::find_window(*app, window::kMainLabel);
      if (!record) return std::unexpected(std::string("no window main"));
      const char* uri = webkit_web_view_get_uri(record->view);
      view = {uri ? uri : "", record->committed_url, static_cast<bool>(webkit_web_view_is_loading(record->view))};
      return {};
    });
    EXPECT_TRUE(read) << read.error();
    return view;
  };
  // The case at stake, which stays while the page is held.
  ASSERT_TRUE(testing::eventually([&] { return look().uri.empty(); })) << look().uri;

  for (int pass = 0; pass < 2; ++pass) ASSERT_TRUE(window::steer_main_window(g_app, *g_shared, kStates[0]));
  daemon.set_reply("GET", "/", page);
  daemon.release_held();
  const std::string overview =
      window::dashboard_page_url(lib::target_dashboard_url(*g_shared->target), false).serialize();
  View shown;
  ASSERT_TRUE(testing::eventually(
      [&] {
        shown = look();
        return shown.committed == overview && !shown.loading;
      },
      30s))
      << shown.committed.value_or("nothing committed");
  EXPECT_EQ(daemon.count("GET", "/"), loads + 1) << "the dashboard was asked for again";
  daemon.clear_reply("GET", "/");
}

// Closing the window, as the window manager's close button asks, hides it
// and keeps it; "Open Fernwick" then shows the same window with the same
// document, not a new one. Last: a web view destroyed after its page talked
// to the program releases WebKit's script context, in which the sanitizer
// build sees a false type mismatch inside JavaScriptCore's own shared_ptr
// use; no later test destroys this window.
TEST(WindowRebuild, ClosingHidesTheWindowAndOpenShowsItAgainWithItsPage) {
  struct Seen {
    bool exists = false, visible = false;
    GtkWidget* window = nullptr;
    std::optional<std::string> url, document;  // the committed page and the id its document announced
    std::uint64_t commits = 0;
    bool loading = false;  // a load was asked for or is under way and has not finished
  };
  const auto look = [] {
    Seen seen;
    auto read = shell::run_on_main_and_wait(g_app, [&](const shell::AppHandle& app) -> shell::Outcome {
      if (auto* record = shell::find_window(*app, window::kMainLabel)) {
        seen = {true, static_cast<bool>(gtk_widget_get_visible(record->window)), record->window,
                record->committed_url, record->document, record->commits,
                static_cast<bool>(webkit_web_view_is_loading(record->view))};
      }
      return {};
    });
    EXPECT_TRUE(read) << read.error();
    return seen;
  };
  // The status page has loaded and its document announced itself.
  const std::string status_page = page_url::app_page_url("index.html");
  ASSERT_TRUE(shell::navigate(g_app, window::kMainLabel, status_page));
  Seen before;
  ASSERT_TRUE(testing::eventually(
      [&] {
        before = look();
        return before.url == status_page && before.document && !before.loading;
      },
      30s));
  ASSERT_TRUE(before.visible);

  ASSERT_TRUE(shell::run_on_main_and_wait(g_app, [](const shell::AppHandle& app) -> shell::Outcome {
    gtk_window_close(GTK_WINDOW(shell::find_window(*app, window::kMainLabel)->window));
    return {};
  }));
  // The close request arrives from the main loop, as the window manager's would.
  Seen closed;
  ASSERT_TRUE(testing::eventually([&] {
    closed = look();
    return !closed.exists || !closed.visible;
  }));
  EXPECT_TRUE(closed.exists) << "closing destroyed the window";
  EXPECT_EQ(closed.window, before.window);

  ASSERT_TRUE(shell::run_on_main_and_wait(g_app, [](const shell::AppHandle& app) -> shell::Outcome {
    return window::show_main_window(app, std::nullopt);
  }));
  Seen shown = look();
  EXPECT_TRUE(shown.visible);
  EXPECT_EQ(shown.window, before.window);
  // A load the show started reaches the page before this script does, and
  // counts as loading until it finishes, so the settled view tells.
  auto reached = shell::call_script(g_app, window::kMainLabel, "return 1;");
  EXPECT_TRUE(reached) << reached.error();
  Seen settled;
  ASSERT_TRUE(testing::eventually(
      [&] {
        settled = look();
        return !settled.loading;
      },
      30s));
  EXPECT_EQ(settled.commits, before.commits) << "the page was loaded again";
  EXPECT_EQ(settled.url, before.url);
  EXPECT_EQ(settled.document, before.document);
}

}  // namespace
}  // namespace fernwick_desktop

int main(int argc, char** argv) {
  using namespace fernwick_desktop;
  // The window's dashboard page comes from a daemon of the test's own.
  static std::optional<fernwick_desktop::testing::FakeDaemon> daemon;
  daemon.emplace(fernwick_desktop::testing::FakeDaemonOptions{.token = "t", .machine_id = "abc"});
  g_daemon = &*daemon;
  auto target = std::make_shared<lib::Target>();
  *target->link.lock() = lib::build_target_link(daemon->base(), std::nullopt);
  g_shared = std::make_shared<app::AppShared>(target, kStates[1], paths::Prefs{});

  shell::Builder builder;
  builder.state = g_shared;
  builder.dispatcher = [](const shell::AppHandle&, shell::CommandCall, shell::Reply) {
    return shell::Dispatch::NotHandled;
  };
  builder.on_menu = [](const shell::AppHandle&, const std::string&) {};
  // As the program's setup hook without a tray: the window with its menu bar
  // first, then the threads.
  builder.setup = [](const shell::AppHandle& app) -> shell::Outcome {
    g_app = app;
    return window::create_main_window(app, g_shared);
  };
  // Stopped after the last test, so its connection threads are joined before
  // the harness ends the process (ThreadSanitizer reports threads left unjoined).
  struct StopDaemon : ::testing::Environment {
    void TearDown() override { daemon.reset(); }
  };
  ::testing::AddGlobalTestEnvironment(new StopDaemon);
  return fernwick_desktop::testing::run_gui_tests(argc, argv, std::move(builder), g_app);
}
