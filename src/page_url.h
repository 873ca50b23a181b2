// Where the built-in pages live: the shell's own page scheme. There is no
// http(s) alias host, so only fernwick://localhost/... is an app page.
#pragma once

#include <string>
#include <string_view>

#include "weburl.h"

namespace fernwick_desktop::page_url {

inline constexpr std::string_view kPageScheme = "fernwick";
inline constexpr std::string_view kPageHost = "localhost";

// True when the URL has the page scheme and the host "localhost"; port and
// path are not looked at.
bool is_app_page(const weburl::Url& url);
bool is_app_page(std::string_view url);

// "fernwick://localhost/" followed by `path` without its leading "/".
std::string app_page_url(std::string_view path);

}  // namespace fernwick_desktop::page_url
