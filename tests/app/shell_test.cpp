// The parts of the shell that need no display: the async runner and blocking
// pool, the main-thread dispatcher before a shell exists, and the script API.
#include "shell/shell.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "page_url.h"
#include "script_api.h"

namespace fernwick_desktop::shell {
namespace {

// One-shot handoff from a callback thread to the test: wait blocks until set has stored a value
// and returns a copy of it.
template <class T>
struct Latch {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<T> value;
  void set(T v) {
    std::lock_guard lock(mutex);
    value = std::move(v);
    cv.notify_all();
  }
  T wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return value.has_value(); });
    return *value;
  }
};

// A std::exception's message becomes the error text; any other thrown value gives a fixed message.
TEST(ShellRuntime, BlockingWorkAnswersOnTheAsyncRunner) {
  struct Case {
    std::function<int()> work;
    std::expected<int, std::string> expected;
  } cases[] = {
      {[] { return 42; }, 42},
      {[]() -> int { throw std::runtime_error("prefs lock"); }, std::unexpected(std::string("prefs lock"))},
      {[]() -> int { throw 7; }, std::unexpected(std::string("the blocking task failed"))},
  };
  for (auto& c : cases) {
    // Shared so the callback's copy keeps the latch alive whichever thread ends last.
    auto latch = std::make_shared<Latch<std::pair<std::expected<int, std::string>, std::thread::id>>>();
    std::thread::id caller = std::this_thread::get_id();
    spawn_blocking<int>(c.work, [latch](std::expected<int, std::string> r) {
      latch->set({std::move(r), std::this_thread::get_id()});
    });
    auto [result, thread] = latch->wait();
    EXPECT_EQ(result, c.expected);
    // The callback runs on a thread other than the test's own.
    EXPECT_NE(thread, caller);
  }
}

TEST(ShellRuntime, ManyBlockingTasksRunAtOnce) {
  // Eight tasks that each wait for all eight to have started: they only
  // finish if the pool runs them side by side.
  constexpr int kTasks = 8;
  auto started = std::make_shared<Latch<int>>();
  auto count = std::make_shared<std::atomic<int>>(0);
  auto gate = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto done = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kTasks; ++i) {
    spawn_blocking<int>(
        [count, gate] {
          std::unique_lock lock(gate->first);
          ++*count;
          gate->second.notify_all();
          // Waits under the shared mutex until all eight have counted; notify_all wakes those
          // already waiting, so the pool must run all eight at once or this blocks.
          gate->second.wait(lock, [&] { return count->load() == kTasks; });
          return 1;
        },
        [done, started](std::expected<int, std::string>) {
          // Only the callback that brings done to eight releases the test.
          if (++*done == kTasks) started->set(kTasks);
        });
  }
  EXPECT_EQ(started->wait(), kTasks);
}

// With no shell running, on_main_thread is false and both dispatch calls fail with the same error
// instead of running the work.
TEST(ShellRuntime, MainThreadDispatchNeedsAShell) {
  EXPECT_FALSE(on_main_thread());
  auto posted = post_to_main([] {});
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error(), "the shell is not running");
  auto waited = run_on_main_and_wait(nullptr, [](const AppHandle&) -> Outcome { return {}; });
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), "the shell is not running");
}

// The secret is put in quotes where @VIEW_SECRET@ stood, while the raw source keeps the
// placeholder.
TEST(ShellScriptApi, EachViewGetsItsOwnSecret) {
  std::string a = script_api::script_api_for_view("Secret1");
  std::string b = script_api::script_api_for_view("Secret2");
  EXPECT_NE(a.find("\"Secret1\""), std::string::npos);
  EXPECT_EQ(a.find("@VIEW_SECRET@"), std::string::npos);
  EXPECT_NE(b.find("\"Secret2\""), std::string::npos);
  EXPECT_NE(script_api::script_api_source().find("@VIEW_SECRET@"), std::string::npos);
}

// Only scheme fernwick with host exactly lowercase localhost counts, with any port, path, query or
// fragment; app_page_url drops a leading slash from the path.
TEST(ShellPageUrl, OnlyThePageSchemeOnLocalhostIsAnAppPage) {
  struct Case {
    std::string url;
    bool app;
  } cases[] = {
      {"fernwick://localhost/index.html", true},
      {"fernwick://localhost/", true},
      {"fernwick://localhost:99/feedback.html?x#y", true},
      {"fernwick://LOCALHOST/", false},
      {"fernwick://other/index.html", false},
      {"fernwick:index.html", false},
      {"http://localhost/index.html", false},
      {"https://localhost/index.html", false},
      {"http://fernwick.localhost/index.html", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(page_url::is_app_page(c.url), c.app) << c.url;
  EXPECT_EQ(page_url::app_page_url("index.html"), "fernwick://localhost/index.html");
  EXPECT_EQ(page_url::app_page_url("/feedback.html"), "fernwick://localhost/feedback.html");
}

}  // namespace
}  // namespace fernwick_desktop::shell
