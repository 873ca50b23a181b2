// Preloaded into the windowed program (LD_PRELOAD) to force the order in
// which the indicator library's two start-up steps finish: its session-bus
// connection (g_bus_get) comes back only after it has already answered the
// tray host's name by calling g_dbus_proxy_new, so that call sees no
// connection. The held result is released by that call itself, never by a
// clock, so the losing order happens every time.
//
// TRAY_RACE_HOLD=first holds the library's first g_bus_get only; "every"
// holds each of them. Each hold writes one line to standard error when it
// is released, so a test can tell the shim took effect.
#include <dlfcn.h>
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using BusGetFn = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
using ProxyNewFn = void (*)(GDBusConnection*, GDBusProxyFlags, GDBusInterfaceInfo*, const gchar*, const gchar*,
                            const gchar*, GCancellable*, GAsyncReadyCallback, gpointer);

template <class Fn>
Fn next(const char* name) {
  static_assert(sizeof(Fn) == sizeof(void*));
  void* found = dlsym(RTLD_NEXT, name);
  if (!found) {
    std::fprintf(stderr, "tray race shim: no %s after the shim\n", name);
    std::abort();
  }
  return reinterpret_cast<Fn>(found);
}

// Whether the code at `address` (a return address) is the indicator library's.
bool from_indicator(void* address) {
  Dl_info info{};
  return dladdr(address, &info) != 0 && info.dli_fname != nullptr && std::strstr(info.dli_fname, "appindicator");
}

// One held g_bus_get: the library's callback, and the result once GIO has it.
struct Held {
  int attempt = 0;
  GAsyncReadyCallback callback = nullptr;
  gpointer user_data = nullptr;
  GObject* source = nullptr;
  GAsyncResult* result = nullptr;
  bool released = false;
};

// All of this runs on the main thread: the library calls both functions
// there, and GIO answers in the context of the caller.
int g_bus_calls = 0;
Held* g_waiting = nullptr;  // the hold that the next proxy call releases

bool hold_attempt(int attempt) {
  const char* mode = std::getenv("TRAY_RACE_HOLD");
  if (!mode) return false;
  if (std::strcmp(mode, "every") == 0) return true;
  return std::strcmp(mode, "first") == 0 && attempt == 1;
}

void deliver(Held* held) {
  std::fprintf(stderr, "tray race shim: the indicator's bus connection %d arrived after its proxy call\n",
               held->attempt);
  held->callback(held->source, held->result, held->user_data);
  g_object_unref(held->result);
  if (held->source) g_object_unref(held->source);
  delete held;
}

gboolean deliver_cb(gpointer data) {
  deliver(static_cast<Held*>(data));
  return G_SOURCE_REMOVE;
}

void bus_ready_cb(GObject* source, GAsyncResult* result, gpointer data) {
  auto* held = static_cast<Held*>(data);
  held->source = source ? G_OBJECT(g_object_ref(source)) : nullptr;
  held->result = G_ASYNC_RESULT(g_object_ref(result));
  if (held->released) deliver(held);
}

// The web engine starts its own processes with this one's environment. They
// must not inherit the preload: the shim is meant for the indicator library
// in the program only, and a sanitized program's list also names the
// sanitizer's runtime, which would then run its exit-time leak check in the
// engine's processes and report what GLib keeps there on purpose (the quark
// table's first block, dropped once a process makes more than 2048 quarks).
__attribute__((constructor)) void keep_the_preload_out_of_child_processes() { unsetenv("LD_PRELOAD"); }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void g_bus_get(GBusType bus_type, GCancellable* cancellable,
                                                      GAsyncReadyCallback callback, gpointer user_data) {
  static BusGetFn real = next<BusGetFn>("g_bus_get");
  if (!from_indicator(__builtin_return_address(0)) || !hold_attempt(++g_bus_calls)) {
    real(bus_type, cancellable, callback, user_data);
    return;
  }
  auto* held = new Held{g_bus_calls, callback, user_data};
  g_waiting = held;
  real(bus_type, cancellable, bus_ready_cb, held);
}

__attribute__((visibility("default"))) void g_dbus_proxy_new(GDBusConnection* connection, GDBusProxyFlags flags,
                                                             GDBusInterfaceInfo* info, const gchar* name,
                                                             const gchar* object_path, const gchar* interface_name,
                                                             GCancellable* cancellable, GAsyncReadyCallback callback,
                                                             gpointer user_data) {
  static ProxyNewFn real = next<ProxyNewFn>("g_dbus_proxy_new");
  bool ours = from_indicator(__builtin_return_address(0));
  real(connection, flags, info, name, object_path, interface_name, cancellable, callback, user_data);
  if (!ours || !g_waiting) return;
  Held* held = g_waiting;
  g_waiting = nullptr;
  held->released = true;
  // After the library's handler has returned, as a late answer would come.
  if (held->result) g_idle_add(deliver_cb, held);
}

}  // extern "C"
