// What the page scheme answers for a request path: the page-table key it
// serves (with the fallbacks), the content type and, for HTML pages, the
// content security policy with the page's script hashes added.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "page_assets.h"

namespace fernwick_desktop::page_serve {

struct ServedPage {
  std::string key;
  std::vector<std::uint8_t> body;
  std::string content_type;
  std::optional<std::string> policy;  // the Content-Security-Policy header, HTML only
};

// Tries the path, then path + ".html", then path + "/index.html", and last
// "/index.html". Nothing only when even the status page is missing.
std::optional<ServedPage> serve_page(const page_assets::PageAssets& assets, std::string_view policy,
                                     std::string_view request_path);

// By extension: HTML, stylesheet, script, WOFF2 font, plain text; anything
// else is served as bytes.
std::string_view content_type_for(std::string_view key);

// Adds the script hashes to script-src and the style hashes to style-src
// (each directive is created when the policy lacks it).
std::string policy_with_hashes(std::string_view policy, std::span<const page_assets::CspHash> hashes);

}  // namespace fernwick_desktop::page_serve
