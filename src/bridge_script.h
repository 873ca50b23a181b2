// The scripts evaluated in the daemon's dashboard after a passed local proof:
// the admin-token script, which stores the token in the dashboard origin's
// local storage (reloading once per new token), and, for a dashboard on the
// plain-http loopback name, the script that defines the frozen bridge object
// window.fernwickDesktop and announces it with "fernwick-desktop-ready".
// Every value the program inserts goes in as a JSON string literal.
#pragma once

#include <string>
#include <string_view>

#include "weburl.h"

namespace fernwick_desktop::bridge_script {

inline constexpr std::string_view kAdminTokenKey = "fernwick.adminToken";
inline constexpr std::string_view kReadyEvent = "fernwick-desktop-ready";
inline constexpr std::string_view kStoreFailedMessage =
    "fernwick desktop: cannot store the admin token; dashboard controls stay read-only";

// `text` as a JSON string literal: double quotes around it; quote, backslash
// and control characters escaped; every other byte unchanged. Also a valid
// script string literal.
std::string js_string_literal(std::string_view text);

// The admin-token script for a page of `origin` (ASCII serialisation).
std::string admin_token_script(std::string_view origin, std::string_view token);

// The bridge script for a page of `origin`.
std::string bridge_script(std::string_view origin);

// Whether a dashboard at this URL gets the bridge object: scheme "http" and
// host exactly "127.0.0.1" or "localhost" (no other name, no IPv6 address).
bool gets_bridge(const weburl::Url& dashboard);

// The whole script for one hand-over: the admin-token script with the
// dashboard's origin and the token, then, when the dashboard gets the bridge,
// a line feed and the bridge script.
std::string dashboard_script(const weburl::Url& dashboard, std::string_view token);

}  // namespace fernwick_desktop::bridge_script
