/*
 * Recognises and builds URLs of the shell's page scheme, matching scheme and host exactly.
 */
#include "page_url.h"

namespace fernwick_desktop::page_url {

bool is_app_page(const weburl::Url& url) {
  return url.scheme == kPageScheme && url.has_host() && url.host == kPageHost;
}

bool is_app_page(std::string_view url) {
  auto parsed = weburl::parse(url);
  // Text that does not parse is never an app page.
  return parsed && is_app_page(*parsed);
}

std::string app_page_url(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out;
  out.append(kPageScheme).append("://").append(kPageHost).append("/").append(path);
  return out;
}

}  // namespace fernwick_desktop::page_url
