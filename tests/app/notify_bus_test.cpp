// Desktop notifications against a notification service of our own on a
// private session bus: the exact call, failures as notices, and threads.
#include "app/notify.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>

#include "lib.h"
#include "support/bus/session_bus.h"
#include "support/test_util.h"

namespace fernwick_desktop::notify {
namespace {

using namespace std::chrono_literals;
using testing::FakeNotifications;
using testing::PrivateBus;
using Call = testing::NotificationCall;
using Answer = testing::NotifyAnswer;

std::shared_ptr<shared::Shared> make_shared_state(bool notifications = true) {
  auto target = std::make_shared<lib::Target>();
  *target->link.lock() = lib::build_target_link("http://127.0.0.1:8825", std::nullopt);
  paths::Prefs prefs;
  prefs.notifications = notifications;
  return std::make_shared<shared::Shared>(target, daemon_status::DaemonState{daemon_status::NotInstalled{}}, prefs);
}

std::optional<std::string> notice_text(shared::Shared& shared) {
  auto notice = shared.notice.lock();
  if (!*notice) return std::nullopt;
  return (*notice)->text;
}

// The notification threads hold the shared state until they end.
bool threads_done(const std::shared_ptr<shared::Shared>& shared) {
  for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    if (shared.use_count() == 1) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

class NotificationBus : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start";
    const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (old) saved_ = old;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }
  PrivateBus bus_;
  std::optional<std::string> saved_;
};

}  // namespace

TEST_F(NotificationBus, SendsTheExactCall) {
  FakeNotifications service(bus_.address(), Answer::Id);
  ASSERT_TRUE(service.owns_name());
  auto shared = make_shared_state();
  struct Case {
    std::string title, body;
    Call call;
  } cases[] = {
      {"Fernwick's background service stopped", "It restarts automatically.",
       testing::program_notification("Fernwick's background service stopped", "It restarts automatically.")},
      {"2 jobs failed on ws1 \u00b7 \u2026", "a, b. Open Fernwick to see their logs.",
       testing::program_notification("2 jobs failed on ws1 \u00b7 \u2026", "a, b. Open Fernwick to see their logs.")},
      // A D-Bus string cannot hold a NUL: the text goes up to it.
      {std::string("mac-1\0 needs attention", 22), std::string("disk\0full", 9), testing::program_notification("mac-1", "disk")},
  };
  std::vector<Call> expected;
  for (auto& c : cases) {
    send_desktop_notification(*shared, c.title, c.body);
    expected.push_back(c.call);
    EXPECT_EQ(service.wait_for(expected.size()), expected);
  }
  EXPECT_EQ(notice_text(*shared), std::nullopt);
}

TEST_F(NotificationBus, FailuresBecomeTheNotificationFailedNotice) {
  struct Case {
    const char* name;
    std::optional<Answer> service;  // none: nobody owns the name
    std::string prefix;
  } cases[] = {
      {"no service on the bus", std::nullopt, "Notification failed: show a notification: "},
      {"an answer that is not an id", Answer::WrongType, "Notification failed: show a notification: "},
  };
  for (auto& c : cases) {
    std::optional<FakeNotifications> service;
    if (c.service) service.emplace(bus_.address(), *c.service);
    auto shared = make_shared_state();
    ::testing::internal::CaptureStderr();
    send_desktop_notification(*shared, "t", "b");
    std::string err = ::testing::internal::GetCapturedStderr();
    auto text = notice_text(*shared);
    ASSERT_TRUE(text) << c.name;
    EXPECT_TRUE(text->starts_with(c.prefix)) << c.name << ": " << *text;
    EXPECT_GT(text->size(), c.prefix.size()) << c.name << ": the bus library's text follows";
    EXPECT_EQ(err, "fernwick desktop: " + *text + "\n") << c.name;
  }
}

TEST_F(NotificationBus, AServiceThatNeverAnswersIsAbandonedAfterFiveSeconds) {
  FakeNotifications service(bus_.address(), Answer::Never);
  auto shared = make_shared_state();
  auto start = std::chrono::steady_clock::now();
  send_desktop_notification(*shared, "t", "b");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(service.wait_for(1).size(), 1u);
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 8s);
  auto text = notice_text(*shared);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("Notification failed: show a notification: ")) << *text;
}

TEST_F(NotificationBus, ASessionBusThatCannotBeReached) {
  testing::TempDir dir;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus")).c_str(), 1);
  auto shared = make_shared_state();
  send_desktop_notification(*shared, "t", "b");
  auto text = notice_text(*shared);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("Notification failed: connect to the D-Bus session bus: ")) << *text;
}

TEST_F(NotificationBus, EachNotificationOfAPassRunsOnItsOwnThread) {
  // The service answers only once both calls are waiting: they can only
  // complete if two threads with two connections are in flight together.
  FakeNotifications service(bus_.address(), Answer::Together, 2);
  auto shared = make_shared_state();
  send_pass_notifications(shared, {{"k1", "one", "first"}, {"k2", "two", "second"}});
  auto calls = service.wait_for(2);
  ASSERT_EQ(calls.size(), 2u);
  std::set<std::string> titles{calls[0].summary, calls[1].summary};
  EXPECT_EQ(titles, (std::set<std::string>{"one", "two"}));
  ASSERT_TRUE(threads_done(shared));
  EXPECT_EQ(notice_text(*shared), std::nullopt);
}

TEST_F(NotificationBus, NothingIsSentWithNotificationsOff) {
  FakeNotifications service(bus_.address(), Answer::Id);
  auto shared = make_shared_state(false);
  send_pass_notifications(shared, {{"k1", "one", "first"}, {"k2", "two", "second"}});
  EXPECT_EQ(shared.use_count(), 1) << "no thread was started";
  shared->prefs.lock()->notifications = true;
  send_pass_notifications(shared, {{"k3", "three", "third"}});
  EXPECT_EQ(service.wait_for(1), std::vector<Call>{testing::program_notification("three", "third")});
  ASSERT_TRUE(threads_done(shared));
  EXPECT_EQ(service.wait_for(1).size(), 1u);
}

}  // namespace fernwick_desktop::notify
