// The recording notification service as a program of its own, for a bus
// that starts it on demand:
//   fake-notifications RECORD [CAPABILITY...]
// serves org.freedesktop.Notifications on the bus that started it (the
// session bus otherwise), writes every Notify call's summary and body to
// RECORD, one line of two JSON strings per call, and ends when that bus goes
// away.
#include <gio/gio.h>

#include <cstdlib>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/bus/session_bus.h"
#include "support/fake_daemon.h"
#include "support/test_util.h"

using namespace fernwick_desktop::testing;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fake-notifications RECORD [CAPABILITY...]\n");
    return 2;
  }
  const std::string record = argv[1];
  const char* starter = std::getenv("DBUS_STARTER_ADDRESS");
  const std::string address = starter && *starter ? starter : session_bus_address();

  // A connection that ends the process when the bus goes, so a test's bus
  // leaves nothing behind.
  GDBusConnection* watch = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (!watch) return 1;
  g_dbus_connection_set_exit_on_close(watch, TRUE);

  static FakeNotifications service(address, NotifyAnswer::Id, 0, std::vector<std::string>(argv + 2, argv + argc));
  if (!service.owns_name()) return 1;

  std::thread([record] {
    for (std::size_t written = 0;;) {
      auto calls = service.wait_for(written + 1, std::chrono::hours(1));
      if (calls.size() == written) continue;
      std::string lines;
      for (const auto& call : calls) lines += json_quote(call.summary) + " " + json_quote(call.body) + "\n";
      // Whole or not at all for a reader that polls.
      write_file(record + ".tmp", lines);
      std::rename((record + ".tmp").c_str(), record.c_str());
      written = calls.size();
    }
  }).detach();

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
