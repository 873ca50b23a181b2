// The dashboard bridge: each load of the dashboard in the main window is
// proven while its navigation waits at the gate, before its request can
// leave, and again, afresh, when it finishes; then the document that
// committed in that load gets the admin token and the bridge object. And the
// caller check of the dashboard's desktop commands.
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

// The main window's navigation gate (off the main thread): a navigation to
// the dashboard's origin goes on only while every socket on its port is the
// user's or root's, and only once a token an earlier page of that origin may
// have kept, while the origin is in doubt, is gone from its storage. It then
// makes the load's first proof and retires the relay's open connections; a
// navigation that a newer one overtook meanwhile does not go on.
bool admit_navigation(const shell::AppHandle& app, app::AppShared& shared, const shell::Navigation& nav);

// The daemon is not running: the dashboard's origin is in doubt until its next
// hand-over.
void dashboard_in_doubt();

// The shared state when the caller is the target's dashboard in window "main"
// and the very document that got the hand-over.
std::expected<std::shared_ptr<app::AppShared>, std::string> require_dashboard_caller(const shell::AppHandle& app,
                                                                                    const shell::Caller& caller);

}  // namespace fernwick_desktop::bridge
