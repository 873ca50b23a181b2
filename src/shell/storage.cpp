// Web storage and caches: the dashboard keeps the admin token in its local
// storage, and a page may come back from the cache; both must go whenever its
// origin is no longer proven. Cleared for every site: WebKit's name for a
// site does not match every way the origin can be written (it has none for
// an IPv6 address), and the built-in pages keep nothing there.
#include <fmt/format.h>

#include "shell/internal.h"

namespace fernwick_desktop::shell {
namespace {

constexpr auto kWebData = static_cast<WebKitWebsiteDataTypes>(
    WEBKIT_WEBSITE_DATA_LOCAL_STORAGE | WEBKIT_WEBSITE_DATA_SESSION_STORAGE | WEBKIT_WEBSITE_DATA_INDEXEDDB_DATABASES |
    WEBKIT_WEBSITE_DATA_MEMORY_CACHE | WEBKIT_WEBSITE_DATA_DISK_CACHE | WEBKIT_WEBSITE_DATA_OFFLINE_APPLICATION_CACHE |
    WEBKIT_WEBSITE_DATA_SERVICE_WORKER_REGISTRATIONS | WEBKIT_WEBSITE_DATA_DOM_CACHE);

using Done = std::shared_ptr<Handoff<Outcome>>;

void cleared_cb(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Done> done(static_cast<Done*>(data));
  GError* error = nullptr;
  if (!webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error)) {
    (*done)->set(std::unexpected(fmt::format("clear the web storage: {}", error ? error->message : "failed")));
    if (error) g_error_free(error);
    return;
  }
  (*done)->set({});
}

}  // namespace

Outcome clear_web_data(const AppHandle& app, std::chrono::milliseconds limit) {
  if (on_main_thread()) return std::unexpected(std::string("clear_web_data called on the main thread"));
  auto done = std::make_shared<Handoff<Outcome>>();
  auto started = run_main_sync([&] {
    WebKitWebsiteDataManager* manager = webkit_web_context_get_website_data_manager(app->web_context);
    webkit_website_data_manager_clear(manager, kWebData, 0, nullptr, cleared_cb, new Done(done));
  });
  if (!started) return started;
  auto finished = done->wait(limit);
  if (!finished) return std::unexpected(fmt::format("clear the web storage: no answer within {} ms", limit.count()));
  return *finished;
}

}  // namespace fernwick_desktop::shell
