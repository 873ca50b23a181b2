#include "app/bridge.h"

#include "app/app_shared.h"
#include "lib.h"

namespace fernwick_desktop::bridge {

void on_page_load(const shell::AppHandle&, const std::shared_ptr<app::AppShared>&, const std::string&, shell::PageLoad,
                  const std::string&) {
  // The admin-token hand-over and the bridge object come with the dashboard bridge.
}

std::expected<std::shared_ptr<app::AppShared>, std::string> require_dashboard_caller(const shell::AppHandle& app,
                                                                                    const shell::Caller& caller) {
  auto shared = shell::state<app::AppShared>(app);
  // The URL is the one the calling document committed to, so a page cannot
  // borrow the dashboard's rights by navigating at the right moment.
  if (caller.window_label == "main" && lib::target_is_dashboard(*shared->target, caller.url)) return shared;
  return std::unexpected(std::string(kNotTheDashboard));
}

}  // namespace fernwick_desktop::bridge
