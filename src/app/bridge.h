// The dashboard bridge: after each finished load of the dashboard in the main
// window, a fresh local proof, then the admin token and the bridge object for
// the page; and the caller check of the dashboard's desktop commands.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "shell/shell.h"

namespace fernwick_desktop::app {
struct AppShared;
}

namespace fernwick_desktop::bridge {

inline constexpr std::string_view kNotTheDashboard = "Only Fernwick's dashboard in the Fernwick app can do this.";

// The main window's page-load handler.
void on_page_load(const shell::AppHandle& app, const std::shared_ptr<app::AppShared>& shared, const std::string& label,
                  shell::PageLoad load, const std::string& url);

// The shared state when the caller is the target's dashboard in window "main"
// and that page passed the proof.
std::expected<std::shared_ptr<app::AppShared>, std::string> require_dashboard_caller(const shell::AppHandle& app,
                                                                                    const shell::Caller& caller);

}  // namespace fernwick_desktop::bridge
