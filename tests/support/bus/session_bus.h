// Session-bus stand-ins owned by a test: a dbus-daemon of its own, a bus name
// held for as long as an object lives, an org.freedesktop.Notifications
// service that records every call with its arguments, a tray host's watcher,
// and a tray host's view of an item's menu.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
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
// services but those in `service_dir` (none when empty), so nothing on the
// machine can answer in a fake service's place.
class PrivateBus {
 public:
  explicit PrivateBus(const std::string& service_dir = "");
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

// One object with one interface, served under a bus name from a thread and
// a connection of its own. The handlers run on that thread.
class ServedObject {
 public:
  struct Handlers {
    // Answer through `invocation` now or later (on the service thread).
    std::function<void(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation)> call;
    // A property's value (floating reference), or null for an unknown one.
    std::function<GVariant*(const char* property)> get{};
    // Runs on the service thread once the service is stopping.
    std::function<void()> stopping{};
  };
  ServedObject(const std::string& address, const char* name, const char* path, const std::string& interface_xml,
               Handlers handlers);
  ~ServedObject();
  ServedObject(const ServedObject&) = delete;
  ServedObject& operator=(const ServedObject&) = delete;
  bool owns_name() const { return owns_name_; }

 private:
  void serve(std::string address, std::string name, std::string path, std::string xml);

  Handlers handlers_;
  GMainLoop* loop_ = nullptr;
  bool owns_name_ = false;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ready_ = false;
  std::thread thread_;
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

// org.freedesktop.Notifications on the bus at `address`, recording every
// Notify call. GetCapabilities answers `capabilities` at once, whatever
// `answer` says of Notify.
class FakeNotifications {
 public:
  explicit FakeNotifications(const std::string& address = session_bus_address(), NotifyAnswer answer = NotifyAnswer::Id,
                             std::size_t together = 0, std::vector<std::string> capabilities = {"body"});
  FakeNotifications(const FakeNotifications&) = delete;
  FakeNotifications& operator=(const FakeNotifications&) = delete;
  bool owns_name() const { return object_->owns_name(); }

  std::vector<NotificationCall> calls();
  // The calls once there are at least `n`, or all there are after `limit`.
  std::vector<NotificationCall> wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  void on_call(GVariant* parameters, GDBusMethodInvocation* invocation);

  NotifyAnswer answer_;
  std::size_t together_;
  std::vector<std::string> capabilities_;
  std::vector<GDBusMethodInvocation*> held_;  // touched on the service thread only
  std::uint32_t next_id_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<NotificationCall> calls_;
  std::unique_ptr<ServedObject> object_;  // last: stops serving before the rest goes
};

// org.kde.StatusNotifierWatcher with a host registered, so a tray icon
// registers with it as with a desktop's tray; remembers the items.
class FakeStatusNotifierWatcher {
 public:
  explicit FakeStatusNotifierWatcher(const std::string& address = session_bus_address());
  FakeStatusNotifierWatcher(const FakeStatusNotifierWatcher&) = delete;
  FakeStatusNotifierWatcher& operator=(const FakeStatusNotifierWatcher&) = delete;
  bool owns_name() const { return object_->owns_name(); }
  std::set<std::string> items();
  // How many RegisterStatusNotifierItem calls came, the same item's included.
  std::size_t registrations();

 private:
  std::mutex mutex_;
  std::set<std::string> items_;
  std::size_t registrations_ = 0;
  std::unique_ptr<ServedObject> object_;
};

// One top-level row of a tray menu as com.canonical.dbusmenu lays it out.
struct TrayMenuRow {
  std::int32_t id = 0;
  std::string label;  // empty for a separator
  bool enabled = true;
  bool separator = false;
  friend bool operator==(const TrayMenuRow&, const TrayMenuRow&) = default;
};
std::ostream& operator<<(std::ostream& os, const TrayMenuRow& row);

// The menu of a registered StatusNotifierItem, read and clicked over D-Bus as
// a desktop's tray host does. `item` is an entry of
// FakeStatusNotifierWatcher::items(): a bus name, optionally followed by the
// item's object path.
class TrayMenu {
 public:
  explicit TrayMenu(const std::string& item, const std::string& address = session_bus_address());
  ~TrayMenu();
  TrayMenu(const TrayMenu&) = delete;
  TrayMenu& operator=(const TrayMenu&) = delete;
  // Whether the item answered with its "Menu" object path; error() says why not.
  bool ok() const { return !menu_path_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& menu_path() const { return menu_path_; }

  // The top-level rows of GetLayout, in order; nothing when the call fails.
  std::optional<std::vector<TrayMenuRow>> rows();
  // The first row with this label.
  std::optional<TrayMenuRow> row(const std::string& label);
  // Sends the "clicked" event for a row, as a host does when the user picks it.
  bool click(std::int32_t id);

 private:
  GDBusConnection* bus_ = nullptr;
  std::string name_, menu_path_, error_;
};

}  // namespace fernwick_desktop::testing
