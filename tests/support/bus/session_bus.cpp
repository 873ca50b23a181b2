/*
 * Provides D-Bus fixtures for tests. `PrivateBus` runs a throwaway dbus-daemon and exposes its
 * address, and `OwnedName` holds a well-known name on it. `ServedObject` serves one interface from
 * its own thread and main loop, and `FakeNotifications` and `FakeStatusNotifierWatcher` build on
 * it, keeping what callers sent behind a mutex for the test thread to read. `TrayMenu` is the
 * client side, reading a status item's menu and clicking its entries. An empty address stands for
 * "no bus": every fixture that takes one then does nothing, or reports failure.
 */
#include "support/bus/session_bus.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <string_view>

// Passed to `posix_spawnp` so dbus-daemon inherits this process's environment.
extern char** environ;

namespace fernwick_desktop::testing {

namespace {

// A separate, non-shared connection for each caller, so closing it cannot disturb others, and each
// gets its own unique name. `MESSAGE_BUS_CONNECTION` makes it register with the bus before
// returning.
GDBusConnection* connect_private(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// RequestName without queueing; true when this connection became the owner.
bool request_name(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", name, 4u /* do not queue */),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  // A failed call, including the 5 s timeout, counts as not owning the name.
  if (!reply) return false;
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  return result == 1;  // primary owner
}

}  // namespace

// Returns an empty string when GIO finds no session bus address.
std::string session_bus_address() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  std::string out = address ? address : "";
  g_free(address);
  return out;
}

// Writes a session-type config that listens in a socket directory inside `dir_`, optionally with a
// directory of activatable services. The policy lets any client send anywhere, eavesdrop and own
// any name. On any failure `address_` stays empty.
PrivateBus::PrivateBus(const std::string& service_dir) {
  std::string config = dir_ / "bus.conf";
  write_file(config,
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>session</type><listen>unix:dir=" +
                 dir_.path() + "</listen>" +
                 (service_dir.empty() ? "" : "<servicedir>" + service_dir + "</servicedir>") +
                 "<auth>EXTERNAL</auth>"
                 "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  int out[2];
  // `O_CLOEXEC` keeps the read end out of the child. The duplicate made onto fd 1 does not carry
  // the flag.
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
  // `--print-address` writes one line. Reading stops at its newline, so nothing waits for the
  // daemon's later output.
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
  ::close(out[0]);
}

PrivateBus::~PrivateBus() {
  // `pid_` is -1 after a failed spawn, so there is no process to stop. Otherwise, SIGTERM then
  // `waitpid` reaps the daemon.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

// Holds the name for this object's lifetime. `owned_` stays false on an empty address, a failed
// connect, or a name another connection already owns.
OwnedName::OwnedName(const char* name, const std::string& address) {
  if (address.empty()) return;
  bus_ = connect_private(address);
  if (bus_) owned_ = request_name(bus_, name);
}

OwnedName::~OwnedName() {
  if (!bus_) return;
  // Closing the connection makes the bus release the name.
  g_dbus_connection_close_sync(bus_, nullptr, nullptr);
  g_object_unref(bus_);
}

std::ostream& operator<<(std::ostream& os, const NotificationCall& c) {
  return os << "{" << c.app_name << ", " << c.replaces_id << ", " << c.app_icon << ", " << c.summary << ", " << c.body
            << ", " << c.actions << ", " << c.hints << ", " << c.expire_timeout << "}";
}

// The fields are, in order: app name, replaces-id, icon, summary, body, action count, hint count
// and expire timeout -1.
NotificationCall program_notification(std::string summary, std::string body) {
  return {"Fernwick", 0, "fernwick-desktop", std::move(summary), std::move(body), 0, 0, -1};
}

ServedObject::ServedObject(const std::string& address, const char* name, const char* path,
                           const std::string& interface_xml, Handlers handlers)
    : handlers_(std::move(handlers)) {
  // The thread captures `this`, and it reads `handlers_`, which is already initialised at this
  // point.
  thread_ = std::thread([this, address, n = std::string(name), p = std::string(path), interface_xml] {
    serve(address, n, p, "<node>" + interface_xml + "</node>");
  });
  // Blocks until `serve` has registered and asked for the name, so `owns_name_` and `loop_` are
  // set once construction returns.
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return ready_; });
}

ServedObject::~ServedObject() {
  // `loop_` was created before `ready_` was set, so it exists here. The join waits for `serve`'s
  // cleanup, including the stopping handler.
  g_main_loop_quit(loop_);
  thread_.join();
}

namespace {

void served_call_cb(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  // `data` is `&handlers_`, as passed when the object was registered.
  static_cast<ServedObject::Handlers*>(data)->call(method, parameters, invocation);
}

GVariant* served_get_cb(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                        GError** error, gpointer data) {
  auto* handlers = static_cast<ServedObject::Handlers*>(data);
  // A missing getter or a null result becomes an UnknownProperty error for the caller.
  GVariant* value = handlers->get ? handlers->get(property) : nullptr;
  if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return value;
}

}  // namespace

// The new context is pushed as this thread's default before the connection and registration exist.
// That makes GDBus dispatch method calls to this thread's loop rather than the test thread's.
// `ready_` is set even when everything failed, so the constructor never hangs.
void ServedObject::serve(std::string address, std::string name, std::string path, std::string xml) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  loop_ = g_main_loop_new(context, FALSE);
  GDBusConnection* bus = address.empty() ? nullptr : connect_private(address);
  guint registration = 0;
  if (bus) {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
    // Static because GDBus keeps the pointer for the registration's life. With no setter,
    // properties are read-only.
    static const GDBusInterfaceVTable vtable = {&served_call_cb, &served_get_cb, nullptr, {}};
    if (info) {
      // Only the first interface in the XML is registered.
      registration = g_dbus_connection_register_object(bus, path.c_str(), info->interfaces[0], &vtable, &handlers_,
                                                       nullptr, nullptr);
      g_dbus_node_info_unref(info);
    }
    owns_name_ = registration != 0 && request_name(bus, name.c_str());
  }
  {
    std::lock_guard lock(mutex_);
    ready_ = true;
  }
  cv_.notify_all();
  g_main_loop_run(loop_);
  // Runs on this thread after the loop stops, while the connection is still open, so held calls
  // can still be answered.
  if (handlers_.stopping) handlers_.stopping();
  if (bus) {
    if (registration) g_dbus_connection_unregister_object(bus, registration);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  g_main_loop_unref(loop_);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

// In `WrongType` mode, Notify's declared reply type is a string. That lets the deliberately wrong
// reply match the interface data GDBus checks replies against.
FakeNotifications::FakeNotifications(const std::string& address, NotifyAnswer answer, std::size_t together,
                                     std::vector<std::string> capabilities)
    : answer_(answer), together_(together), capabilities_(std::move(capabilities)) {
  std::string xml = std::string(
                        "<interface name='org.freedesktop.Notifications'>"
                        "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
                        "<method name='Notify'>"
                        "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
                        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
                        "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='") +
                    (answer_ == NotifyAnswer::WrongType ? "s" : "u") + "' direction='out'/></method></interface>";
  ServedObject::Handlers handlers;
  // Only `GetCapabilities` and `Notify` are declared, and GDBus rejects undeclared methods, so any
  // other call here is `Notify`.
  handlers.call = [this](const char* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    if (std::string_view(method) == "GetCapabilities") {
      GVariantBuilder names;
      g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
      for (const std::string& c : capabilities_) g_variant_builder_add(&names, "s", c.c_str());
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &names));
      return;
    }
    on_call(parameters, invocation);
  };
  // Any call still held (`Never` or an incomplete `Together` batch) gets an error reply at
  // shutdown instead of waiting for the caller's timeout.
  handlers.stopping = [this] {
    for (GDBusMethodInvocation* held : held_)
      g_dbus_method_invocation_return_dbus_error(held, "org.example.Error.Closing", "closing");
    held_.clear();
  };
  object_ = std::make_unique<ServedObject>(address, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                           xml, std::move(handlers));
}

std::vector<NotificationCall> FakeNotifications::calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Returns whatever has arrived when the limit passes, which may be fewer than `n` calls.
std::vector<NotificationCall> FakeNotifications::wait_for(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
  return calls_;
}

// The `&s` strings borrow from `parameters` and are copied before returning. Actions and hints are
// kept only as counts. The call is recorded, and waiters woken, before any answer goes out.
// `held_` and `next_id_` are used without the mutex, because they are only touched on the serving
// thread.
void FakeNotifications::on_call(GVariant* parameters, GDBusMethodInvocation* invocation) {
  NotificationCall call;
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
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  cv_.notify_all();
  switch (answer_) {
    case NotifyAnswer::Id:
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++next_id_));
      break;
    case NotifyAnswer::WrongType:
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", "seven"));
      break;
    case NotifyAnswer::Never:
      held_.push_back(invocation);
      break;
    // Holds calls until `together_` of them have arrived. Then it answers them all in arrival
    // order with consecutive ids: with `together_` = 3, the third call releases the first two as
    // well.
    case NotifyAnswer::Together:
      held_.push_back(invocation);
      if (held_.size() == together_) {
        for (GDBusMethodInvocation* held : held_)
          g_dbus_method_invocation_return_value(held, g_variant_new("(u)", ++next_id_));
        held_.clear();
      }
      break;
  }
}

// Accepts registrations, reports that a host is present, and lists the registered items.
FakeStatusNotifierWatcher::FakeStatusNotifierWatcher(const std::string& address) {
  const std::string xml =
      "<interface name='org.kde.StatusNotifierWatcher'>"
      "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
      "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
      "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
      "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
      "<property name='ProtocolVersion' type='i' access='read'/>"
      "</interface>";
  ServedObject::Handlers handlers;
  handlers.call = [this](const char* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      const gchar* item = nullptr;
      g_variant_get(parameters, "(&s)", &item);
      // A bare object path registers under the caller's unique name.
      std::string key = item && item[0] == '/' ? std::string(g_dbus_method_invocation_get_sender(invocation)) + item
                                               : std::string(item ? item : "");
      std::lock_guard lock(mutex_);
      // `items_` is a set, so a repeated registration collapses into one item, while
      // `registrations_` counts every call.
      items_.insert(std::move(key));
      ++registrations_;
    }
    // Both register methods get an empty reply, but a host registration is not recorded.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  };
  handlers.get = [this](const char* property) -> GVariant* {
    std::string_view name(property);
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    if (name == "RegisteredStatusNotifierItems") {
      GVariantBuilder builder;
      g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
      std::lock_guard lock(mutex_);
      for (const auto& item : items_) g_variant_builder_add(&builder, "s", item.c_str());
      return g_variant_builder_end(&builder);
    }
    // An unknown property yields null, which `served_get_cb` turns into an UnknownProperty error.
    return nullptr;
  };
  object_ = std::make_unique<ServedObject>(address, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", xml,
                                           std::move(handlers));
}

std::set<std::string> FakeStatusNotifierWatcher::items() {
  std::lock_guard lock(mutex_);
  return items_;
}

std::size_t FakeStatusNotifierWatcher::registrations() {
  std::lock_guard lock(mutex_);
  return registrations_;
}

std::ostream& operator<<(std::ostream& os, const TrayMenuRow& row) {
  if (row.separator) return os << "{" << row.id << ", separator}";
  return os << "{" << row.id << ", " << row.label << (row.enabled ? "" : ", disabled") << "}";
}

// Resolves the item's Menu property to a menu object path, or records why it could not in
// `error_`.
TrayMenu::TrayMenu(const std::string& item, const std::string& address) {
  if (address.empty()) {
    error_ = "no session bus";
    return;
  }
  bus_ = connect_private(address);
  if (!bus_) {
    error_ = "cannot connect to " + address;
    return;
  }
  // A registration by bus name alone means the item's usual path.
  const auto slash = item.find('/');
  // With no slash, `substr(0, npos)` keeps the whole string as the bus name.
  name_ = item.substr(0, slash);
  const std::string path = slash == std::string::npos ? "/StatusNotifierItem" : item.substr(slash);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, name_.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr, &error);
  if (!reply) {
    error_ = error ? error->message : "no answer";
    if (error) g_error_free(error);
    return;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // A Menu value that is not an object path is reported with its actual type.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    menu_path_ = g_variant_get_string(value, nullptr);
  } else {
    error_ = std::string("Menu is of type ") + g_variant_get_type_string(value);
  }
  g_variant_unref(value);
  g_variant_unref(reply);
}

TrayMenu::~TrayMenu() {
  if (!bus_) return;
  g_dbus_connection_close_sync(bus_, nullptr, nullptr);
  g_object_unref(bus_);
}

// Asks for the root's immediate children only: parent 0, depth 1, and an empty property list. A
// row's "enabled" defaults to true when absent, and rows marked invisible are left out. A failed
// call or a not-ok menu yields nullopt.
std::optional<std::vector<TrayMenuRow>> TrayMenu::rows() {
  if (!ok()) return std::nullopt;
  GVariantBuilder names;
  g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, name_.c_str(), menu_path_.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(iias)", 0, 1, &names), G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      nullptr);
  if (!reply) return std::nullopt;
  std::vector<TrayMenuRow> out;
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    TrayMenuRow row;
    GVariant* props = nullptr;
    // Each child's own children are not read.
    g_variant_get(child, "(i@a{sv}av)", &row.id, &props, nullptr);
    const gchar* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text)) row.label = text;
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) row.enabled = enabled;
    const gchar* type = nullptr;
    row.separator = g_variant_lookup(props, "type", "&s", &type) && std::string_view(type) == "separator";
    gboolean visible = TRUE;
    g_variant_lookup(props, "visible", "b", &visible);
    if (visible) out.push_back(std::move(row));
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return out;
}

// Returns the first non-separator row whose label matches exactly.
std::optional<TrayMenuRow> TrayMenu::row(const std::string& label) {
  auto all = rows();
  if (!all) return std::nullopt;
  for (auto& r : *all)
    if (!r.separator && r.label == label) return r;
  return std::nullopt;
}

// Sends a "clicked" event with int32 0 as data and timestamp 0. Success only means the call
// returned without error, not that the item acted on it.
bool TrayMenu::click(std::int32_t id) {
  if (!ok()) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, name_.c_str(), menu_path_.c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, nullptr);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace fernwick_desktop::testing
