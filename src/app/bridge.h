// The dashboard bridge: what the main window does when a page finished loading.
#pragma once

#include <memory>
#include <string>

#include "shell/shell.h"

namespace fernwick_desktop::app {
struct AppShared;
}

namespace fernwick_desktop::bridge {

// The main window's page-load handler.
void on_page_load(const shell::AppHandle& app, const std::shared_ptr<app::AppShared>& shared, const std::string& label,
                  shell::PageLoad load, const std::string& url);

}  // namespace fernwick_desktop::bridge
