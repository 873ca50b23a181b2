// Calls on the session bus, each on a private connection of its own that is
// opened for the call and closed after it, so no thread shares GDBus's
// process-wide connection and a bus that goes away never ends the process.
// Calls are plain, so the bus starts a service that is activated on demand
// (as notification servers of light desktops are).
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "shell/shell.h"

namespace fernwick_desktop::shell {
namespace {

std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

struct Connection {
  GDBusConnection* bus = nullptr;
  ~Connection() {
    if (!bus) return;
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
};

std::expected<void, BusError> connect(Connection& c) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) return std::unexpected(BusError{BusStep::Connect, take_error(error)});
  c.bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!c.bus) return std::unexpected(BusError{BusStep::Connect, take_error(error)});
  g_dbus_connection_set_exit_on_close(c.bus, FALSE);
  return {};
}

// The reply's first value, checked against `type`; the text names both types
// the way GLib's own type checks do.
std::expected<GVariant*, BusError> call(Connection& c, const char* name, const char* path, const char* interface,
                                        const char* method, GVariant* args, const GVariantType* first,
                                        int timeout_ms) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(c.bus, name, path, interface, method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
  if (!reply) return std::unexpected(BusError{BusStep::Call, take_error(error)});
  if (g_variant_n_children(reply) == 0) {
    g_variant_unref(reply);
    return std::unexpected(BusError{BusStep::Call, fmt::format("Type of message, “()”, does not match expected type “({})”",
                                                              g_variant_type_peek_string(first)[0])});
  }
  GVariant* value = g_variant_get_child_value(reply, 0);
  g_variant_unref(reply);
  if (!g_variant_is_of_type(value, first)) {
    std::string text = fmt::format("Type of the first value, “{}”, does not match expected type “{}”",
                                   g_variant_get_type_string(value),
                                   std::string(g_variant_type_peek_string(first), g_variant_type_get_string_length(first)));
    g_variant_unref(value);
    return std::unexpected(BusError{BusStep::Call, std::move(text)});
  }
  return value;
}

constexpr const char* kNotifications = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";

// Whether the notification server lists "body-markup" among its
// capabilities; a server that does not answer the question counts as one
// that shows plain text.
bool takes_body_markup(Connection& c, int timeout_ms) {
  auto value = call(c, kNotifications, kNotificationsPath, kNotifications, "GetCapabilities", nullptr,
                    G_VARIANT_TYPE_STRING_ARRAY, timeout_ms);
  if (!value) return false;
  bool found = false;
  GVariantIter iter;
  g_variant_iter_init(&iter, *value);
  const gchar* capability = nullptr;
  while (!found && g_variant_iter_next(&iter, "&s", &capability)) found = std::strcmp(capability, "body-markup") == 0;
  g_variant_unref(*value);
  return found;
}

}  // namespace

std::expected<bool, BusError> session_name_has_owner(std::string_view name, int timeout_ms) {
  Connection c;
  if (auto ok = connect(c); !ok) return std::unexpected(ok.error());
  std::string owned(name);
  auto value = call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                    g_variant_new("(s)", owned.c_str()), G_VARIANT_TYPE_BOOLEAN, timeout_ms);
  if (!value) return std::unexpected(value.error());
  bool answer = g_variant_get_boolean(*value);
  g_variant_unref(*value);
  return answer;
}

std::expected<std::uint32_t, BusError> session_notify(const DesktopNotification& n, int timeout_ms) {
  Connection c;
  if (auto ok = connect(c); !ok) return std::unexpected(ok.error());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  const std::string* body = &n.body;
  if (n.body_markup && *n.body_markup != n.body && takes_body_markup(c, timeout_ms)) body = &*n.body_markup;
  // What GetCapabilities took comes off the limit; Notify still gets its
  // chance (and gives the time-out's own error when nothing is left).
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  int notify_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 1, timeout_ms));
  // c_str(): a D-Bus string ends at the first NUL, so a text holding one is sent up to it.
  GVariant* args = g_variant_new("(susssasa{sv}i)", n.app_name.c_str(), n.replaces_id, n.app_icon.c_str(),
                                 n.summary.c_str(), body->c_str(), nullptr, nullptr, n.expire_timeout);
  auto value = call(c, kNotifications, kNotificationsPath, kNotifications, "Notify", args, G_VARIANT_TYPE_UINT32,
                    notify_ms);
  if (!value) return std::unexpected(value.error());
  std::uint32_t id = g_variant_get_uint32(*value);
  g_variant_unref(*value);
  return id;
}

}  // namespace fernwick_desktop::shell
