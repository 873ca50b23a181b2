#include "app/bridge.h"

namespace fernwick_desktop::bridge {

void on_page_load(const shell::AppHandle&, const std::shared_ptr<app::AppShared>&, const std::string&, shell::PageLoad,
                  const std::string&) {
  // The admin-token hand-over and the bridge object come with the dashboard bridge.
}

}  // namespace fernwick_desktop::bridge
