// Web storage of one site: the dashboard keeps the admin token in its local
// storage, which must go whenever its origin is no longer proven.
#include <fmt/format.h>

#include "shell/internal.h"

namespace fernwick_desktop::shell {
namespace {

struct Removal {
  std::string host;  // as WebKit names a site: an address without brackets
  Handoff<Outcome> done;
};

using RemovalRef = std::shared_ptr<Removal>;

void removed_cb(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RemovalRef> removal(static_cast<RemovalRef*>(data));
  GError* error = nullptr;
  if (!webkit_website_data_manager_remove_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error)) {
    (*removal)->done.set(std::unexpected(fmt::format("remove the web storage of {}: {}", (*removal)->host,
                                                   error ? error->message : "failed")));
    if (error) g_error_free(error);
    return;
  }
  (*removal)->done.set({});
}

void fetched_cb(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RemovalRef> removal(static_cast<RemovalRef*>(data));
  GError* error = nullptr;
  GList* all = webkit_website_data_manager_fetch_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error);
  if (error) {
    (*removal)->done.set(
        std::unexpected(fmt::format("read the web storage of {}: {}", (*removal)->host, error->message)));
    g_error_free(error);
    return;
  }
  GList* ours = nullptr;
  for (GList* at = all; at; at = at->next) {
    auto* data_of_site = static_cast<WebKitWebsiteData*>(at->data);
    const char* name = webkit_website_data_get_name(data_of_site);
    if (name && (*removal)->host == name) ours = g_list_prepend(ours, data_of_site);
  }
  if (!ours) {
    g_list_free_full(all, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
    (*removal)->done.set({});
    return;
  }
  webkit_website_data_manager_remove(WEBKIT_WEBSITE_DATA_MANAGER(source), WEBKIT_WEBSITE_DATA_LOCAL_STORAGE, ours,
                                     nullptr, removed_cb, removal.release());
  g_list_free(ours);
  g_list_free_full(all, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
}

}  // namespace

Outcome remove_site_storage(const AppHandle& app, std::string_view host, std::chrono::milliseconds limit) {
  if (on_main_thread()) return std::unexpected(std::string("remove_site_storage called on the main thread"));
  auto removal = std::make_shared<Removal>();
  removal->host = std::string(host);
  if (removal->host.size() > 2 && removal->host.front() == '[' && removal->host.back() == ']')
    removal->host = removal->host.substr(1, removal->host.size() - 2);
  auto started = run_main_sync([&] {
    WebKitWebsiteDataManager* manager = webkit_web_context_get_website_data_manager(app->web_context);
    webkit_website_data_manager_fetch(manager, WEBKIT_WEBSITE_DATA_LOCAL_STORAGE, nullptr, fetched_cb,
                                      new RemovalRef(removal));
  });
  if (!started) return started;
  auto done = removal->done.wait(limit);
  if (!done) return std::unexpected(fmt::format("remove the web storage of {}: no answer within {} ms", host, limit.count()));
  return *done;
}

}  // namespace fernwick_desktop::shell
