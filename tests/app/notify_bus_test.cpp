// Desktop notifications against a notification service of our own on a
// private session bus: the exact call, failures as notices, and threads.
#include "app/notify.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "lib.h"
#include "support/test_util.h"

extern char** environ;

namespace fernwick_desktop::notify {
namespace {

using namespace std::chrono_literals;

// A dbus-daemon of this test's own, with a configuration that activates no
// services, so nothing on the machine can answer in our service's place.
class PrivateBus {
 public:
  PrivateBus() {
    std::string config = dir_ / "bus.conf";
    testing::write_file(config,
                        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                        "<busconfig><type>session</type><listen>unix:dir=" +
                            dir_.path() +
                            "</listen><auth>EXTERNAL</auth>"
                            "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // It complains about fd limits it may not raise; nothing a test reads.
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::string config_arg = "--config-file=" + config;
    std::vector<std::string> args{"dbus-daemon", config_arg, "--nofork", "--nopidfile", "--print-address"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawnp(&pid_, "dbus-daemon", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(out[0]);
  }
  ~PrivateBus() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& address() const { return address_; }

 private:
  testing::TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
};

struct Call {
  std::string app_name;
  std::uint32_t replaces_id = 0;
  std::string app_icon, summary, body;
  std::size_t actions = 0, hints = 0;
  std::int32_t expire_timeout = 0;
  friend bool operator==(const Call&, const Call&) = default;
};

std::ostream& operator<<(std::ostream& os, const Call& c) {
  return os << "{" << c.app_name << ", " << c.replaces_id << ", " << c.app_icon << ", " << c.summary << ", " << c.body
            << ", " << c.actions << ", " << c.hints << ", " << c.expire_timeout << "}";
}

enum class Answer {
  Id,         // answers with a notification id
  WrongType,  // answers with a string
  Never,      // keeps every call unanswered
  Together,   // answers once `together` calls are waiting, all of them
};

// org.freedesktop.Notifications on the private bus, recording every call.
class FakeNotifications {
 public:
  FakeNotifications(const std::string& address, Answer answer, std::size_t together = 0)
      : answer_(answer), together_(together) {
    thread_ = std::thread([this, address] { serve(address); });
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return ready_; });
  }
  ~FakeNotifications() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  bool owns_name() const { return owns_name_; }

  std::vector<Call> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 20s, [&] { return calls_.size() >= n; });
    return calls_;
  }

 private:
  void serve(const std::string& address) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    guint registration = 0;
    if (bus) {
      std::string xml = std::string(
                            "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
                            "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
                            "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
                            "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='") +
                        (answer_ == Answer::WrongType ? "s" : "u") +
                        "' direction='out'/></method></interface></node>";
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
      static const GDBusInterfaceVTable vtable = {&FakeNotifications::method_call_cb, nullptr, nullptr, {}};
      registration = g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0],
                                                       &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(info);
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.Notifications", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (reply) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        owns_name_ = result == 1;  // primary owner
        g_variant_unref(reply);
      }
    }
    {
      std::lock_guard lock(mutex_);
      ready_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    for (GDBusMethodInvocation* held : held_)
      g_dbus_method_invocation_return_dbus_error(held, "org.example.Error.Closing", "closing");
    held_.clear();
    if (bus) {
      g_dbus_connection_unregister_object(bus, registration);
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static void method_call_cb(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeNotifications*>(data);
    Call call;
    const gchar *app_name, *app_icon, *summary, *body;
    GVariantIter *actions, *hints;
    g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app_name, &call.replaces_id, &app_icon, &summary, &body,
                  &actions, &hints, &call.expire_timeout);
    call.app_name = app_name;
    call.app_icon = app_icon;
    call.summary = summary;
    call.body = body;
    call.actions = g_variant_iter_n_children(actions);
    call.hints = g_variant_iter_n_children(hints);
    g_variant_iter_free(actions);
    g_variant_iter_free(hints);
    {
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back(std::move(call));
    }
    self->cv_.notify_all();
    switch (self->answer_) {
      case Answer::Id:
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++self->next_id_));
        break;
      case Answer::WrongType:
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", "seven"));
        break;
      case Answer::Never:
        self->held_.push_back(invocation);
        break;
      case Answer::Together:
        self->held_.push_back(invocation);
        if (self->held_.size() == self->together_) {
          for (GDBusMethodInvocation* held : self->held_)
            g_dbus_method_invocation_return_value(held, g_variant_new("(u)", ++self->next_id_));
          self->held_.clear();
        }
        break;
    }
  }

  Answer answer_;
  std::size_t together_;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::vector<GDBusMethodInvocation*> held_;  // touched on the service thread only
  std::uint32_t next_id_ = 0;
  bool owns_name_ = false;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ready_ = false;
  std::vector<Call> calls_;
};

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

Call expected_call(std::string summary, std::string body) {
  return {"Fernwick", 0, "fernwick-desktop", std::move(summary), std::move(body), 0, 0, -1};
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
       expected_call("Fernwick's background service stopped", "It restarts automatically.")},
      {"2 jobs failed on ws1 \u00b7 \u2026", "a, b. Open Fernwick to see their logs.",
       expected_call("2 jobs failed on ws1 \u00b7 \u2026", "a, b. Open Fernwick to see their logs.")},
      // A D-Bus string cannot hold a NUL: the text goes up to it.
      {std::string("mac-1\0 needs attention", 22), std::string("disk\0full", 9), expected_call("mac-1", "disk")},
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
  EXPECT_EQ(service.wait_for(1), std::vector<Call>{expected_call("three", "third")});
  ASSERT_TRUE(threads_done(shared));
  EXPECT_EQ(service.wait_for(1).size(), 1u);
}

}  // namespace fernwick_desktop::notify
