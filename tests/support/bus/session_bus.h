// Session-bus stand-ins owned by a test: a dbus-daemon of its own, a bus name
// held for as long as an object lives, and an org.freedesktop.Notifications
// service that records every call with its arguments.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "support/test_util.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GDBusMethodInvocation GDBusMethodInvocation;
typedef struct _GMainLoop GMainLoop;
typedef struct _GVariant GVariant;

namespace fernwick_desktop::testing {

// The address of the session bus this process would use ("" when none).
std::string session_bus_address();

// A dbus-daemon of the test's own, with a configuration that activates no
// services, so nothing on the machine can answer in a fake service's place.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  const std::string& address() const { return address_; }  // "" when it did not start

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
};

// Owns a bus name, on a connection of its own, for as long as it lives.
class OwnedName {
 public:
  explicit OwnedName(const char* name, const std::string& address = session_bus_address());
  ~OwnedName();
  OwnedName(const OwnedName&) = delete;
  OwnedName& operator=(const OwnedName&) = delete;
  bool owned() const { return owned_; }

 private:
  GDBusConnection* bus_ = nullptr;
  bool owned_ = false;
};

// One Notify call as the service received it.
struct NotificationCall {
  std::string app_name;
  std::uint32_t replaces_id = 0;
  std::string app_icon, summary, body;
  std::size_t actions = 0, hints = 0;
  std::int32_t expire_timeout = 0;
  friend bool operator==(const NotificationCall&, const NotificationCall&) = default;
};
std::ostream& operator<<(std::ostream& os, const NotificationCall& c);

// The call the program makes for a title and body.
NotificationCall program_notification(std::string summary, std::string body);

enum class NotifyAnswer {
  Id,         // answers with a notification id
  WrongType,  // answers with a string
  Never,      // keeps every call unanswered (until the service ends)
  Together,   // answers once `together` calls are waiting, all of them
};

// org.freedesktop.Notifications on the bus at `address`, served from a
// thread of its own, recording every call.
class FakeNotifications {
 public:
  explicit FakeNotifications(const std::string& address = session_bus_address(), NotifyAnswer answer = NotifyAnswer::Id,
                             std::size_t together = 0);
  ~FakeNotifications();
  FakeNotifications(const FakeNotifications&) = delete;
  FakeNotifications& operator=(const FakeNotifications&) = delete;
  bool owns_name() const { return owns_name_; }

  std::vector<NotificationCall> calls();
  // The calls once there are at least `n`, or all there are after `limit`.
  std::vector<NotificationCall> wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  void serve(const std::string& address);
  static void method_call_cb(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                             GDBusMethodInvocation* invocation, void* data);

  NotifyAnswer answer_;
  std::size_t together_;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::vector<GDBusMethodInvocation*> held_;  // touched on the service thread only
  std::uint32_t next_id_ = 0;
  bool owns_name_ = false;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ready_ = false;
  std::vector<NotificationCall> calls_;
};

}  // namespace fernwick_desktop::testing
