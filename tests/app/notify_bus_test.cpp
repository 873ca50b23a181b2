// Desktop notifications against a notification service of our own on a
// private session bus: the exact call, failures as notices, the sender
// threads and their queue, body markup, and a server the bus starts on
// demand.
#include "app/notify.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdlib>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "lib.h"
#include "support/bus/session_bus.h"
#include "support/fake_daemon.h"
#include "support/scoped_env.h"
#include "support/test_util.h"
#include "text.h"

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

std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++n;
    ::closedir(dir);
  }
  return n;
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

// However many notifications a pass brings, at most kMaxSenders are in
// flight, each on a thread of its own, and kMaxWaiting more wait; the rest are
// dropped with one notice. Once the server answers again, the senders send
// what waits and end.
TEST_F(NotificationBus, AFewSendersAndABoundedQueue) {
  std::optional<FakeNotifications> service;
  service.emplace(bus_.address(), Answer::Never);
  auto shared = make_shared_state();
  std::size_t threads_before = thread_count();
  std::vector<PendingNotification> many;
  for (int i = 0; i < 100; ++i) many.push_back({fmt::format("k{}", i), fmt::format("t{}", i), "b"});
  ::testing::internal::CaptureStderr();
  send_pass_notifications(shared, many);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, fmt::format("fernwick desktop: Notification failed: too many waiting; {} not shown\n",
                             100 - kMaxSenders - kMaxWaiting));

  auto calls = service->wait_for(kMaxSenders);
  std::set<std::string> titles;
  for (const auto& call : calls) titles.insert(call.summary);
  EXPECT_EQ(titles, (std::set<std::string>{"t0", "t1", "t2", "t3"})) << "the first ones, one per sender";
  auto load = sender_load();
  EXPECT_EQ(load.senders, kMaxSenders);
  EXPECT_EQ(load.sending, kMaxSenders);
  EXPECT_EQ(load.waiting, kMaxWaiting);
  // GLib may start a thread of its own for the connections besides.
  EXPECT_LE(thread_count(), threads_before + kMaxSenders + 1);

  // The held calls fail as the server goes; the waiting ones then find no
  // server and fail at once; nothing is left behind.
  ::testing::internal::CaptureStderr();
  service.reset();
  ASSERT_TRUE(threads_done(shared));
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(testing::eventually([] {
    auto load = sender_load();
    return load.senders == 0 && load.sending == 0 && load.waiting == 0;
  }));
  std::size_t failures = 0;
  for (std::size_t at = 0; (at = err.find("Notification failed: show a notification: ", at)) != std::string::npos; ++at)
    ++failures;
  EXPECT_EQ(failures, kMaxSenders + kMaxWaiting) << err;
}

// A daemon decides how long its texts are; the desktop gets them cut.
TEST_F(NotificationBus, LongTextsAreCut) {
  FakeNotifications service(bus_.address(), Answer::Id);
  auto shared = make_shared_state();
  std::string title(1 << 20, 't');
  std::string body(8 << 20, 'b');
  send_pass_notifications(shared, {{"k", title, body}});
  auto calls = service.wait_for(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].summary, std::string(kMaxTitleChars - 1, 't') + "\u2026");
  EXPECT_EQ(calls[0].body, std::string(kMaxBodyChars - 1, 'b') + "\u2026");
  ASSERT_TRUE(threads_done(shared));
  EXPECT_EQ(notice_text(*shared), std::nullopt);
}

// A server that takes body markup gets `&`, `<` and `>` escaped, so a job's
// name shows as it is; one that shows plain text gets the text unchanged.
// The summary is plain text for every server.
TEST_F(NotificationBus, TheBodyIsEscapedOnlyForAServerThatTakesMarkup) {
  const std::string title = "A job failed on <ws1> & co";
  const std::string body = R"(deploy <prod> & "verify" <a href="https://x.example/">x</a> failed. Open Fernwick to see its log.)";
  const std::string escaped =
      R"(deploy &lt;prod&gt; &amp; "verify" &lt;a href="https://x.example/"&gt;x&lt;/a&gt; failed. Open Fernwick to see its log.)";
  struct Case {
    const char* name;
    std::vector<std::string> capabilities;
    std::string body;
  } cases[] = {
      {"a server that takes body markup", {"actions", "body", "body-markup", "persistence"}, escaped},
      {"a server that shows plain text", {"actions", "body", "body-hyperlinks"}, body},
      {"a server with no capabilities", {}, body},
  };
  for (const Case& c : cases) {
    FakeNotifications service(bus_.address(), Answer::Id, 0, c.capabilities);
    ASSERT_TRUE(service.owns_name());
    auto shared = make_shared_state();
    send_desktop_notification(*shared, title, body);
    EXPECT_EQ(service.wait_for(1), std::vector<Call>{testing::program_notification(title, c.body)}) << c.name;
    EXPECT_EQ(notice_text(*shared), std::nullopt) << c.name;
  }
}

// A desktop whose notification server the session bus starts on demand: the
// bus's only server is an activatable service; the notification starts it and
// arrives, within the one 5 s limit.
TEST(NotificationActivation, TheBusStartsTheServerOnDemand) {
  struct Case {
    const char* name;
    std::string capabilities;  // the server's arguments after its record file
    std::string body;
  } cases[] = {
      {"plain text", "body", "disk <full> & more"},
      {"body markup", "body body-markup", "disk &lt;full&gt; &amp; more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string record = dir / "calls";
    testing::write_file(dir / "services/fake-notifications.service",
                        "[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=" FAKE_NOTIFICATIONS_BINARY " " +
                            record + " " + c.capabilities + "\n");
    PrivateBus bus(dir / "services");
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    testing::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address());
    auto shared = make_shared_state();
    send_desktop_notification(*shared, "mac-1 needs attention", "disk <full> & more");
    EXPECT_EQ(notice_text(*shared), std::nullopt);
    EXPECT_TRUE(testing::eventually([&] {
      return testing::read_file(record) ==
             testing::json_quote("mac-1 needs attention") + " " + testing::json_quote(c.body) + "\n";
    })) << testing::read_file(record).value_or("(nothing recorded)");
  }
}

}  // namespace fernwick_desktop::notify
