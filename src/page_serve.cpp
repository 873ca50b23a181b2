/*
 * Turns a request path into a served page. serve_page tries keys in fallback order and takes the
 * first that decompresses. It picks the content type from that key's extension, and for HTML it
 * merges the page's hashes into the given policy. policy_with_hashes splits the policy at
 * semicolons, adds the hashes to the matching directive or creates one, and joins the parts with
 * "; ".
 */
#include "page_serve.h"

#include <vector>

namespace fernwick_desktop::page_serve {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// Only spaces and tabs are trimmed, not other whitespace.
std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// The first matching suffix wins and case counts, so ".HTML" is served as bytes.
std::string_view content_type_for(std::string_view key) {
  if (ends_with(key, ".html")) return "text/html";
  if (ends_with(key, ".css")) return "text/css";
  if (ends_with(key, ".js")) return "text/javascript";
  if (ends_with(key, ".woff2")) return "font/woff2";
  if (ends_with(key, ".txt")) return "text/plain";
  if (ends_with(key, ".svg")) return "image/svg+xml";
  if (ends_with(key, ".png")) return "image/png";
  if (ends_with(key, ".json")) return "application/json";
  return "application/octet-stream";
}

std::string policy_with_hashes(std::string_view policy, std::span<const page_assets::CspHash> hashes) {
  std::vector<std::string> directives;
  // Empty pieces are dropped: "default-src 'self';; img-src *;" keeps two directives.
  for (std::size_t start = 0; start <= policy.size();) {
    std::size_t end = policy.find(';', start);
    std::string_view d = trim_spaces(policy.substr(start, end == std::string_view::npos ? end : end - start));
    if (!d.empty()) directives.emplace_back(d);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Gathers the hashes of one kind in table order, each with a leading space.
  auto add = [&](std::string_view name, page_assets::CspKind kind) {
    std::string extra;
    for (const auto& h : hashes) {
      if (h.kind == kind) extra.append(" ").append(h.value);
    }
    // With no hashes of this kind, the policy gets no new directive.
    if (extra.empty()) return;
    for (auto& d : directives) {
      // The directive name is the text before the first space, compared exactly.
      std::string_view head = std::string_view(d).substr(0, d.find(' '));
      if (head == name) {
        // Only the first directive with this name receives the hashes.
        d += extra;
        return;
      }
    }
    // A new directive starts from 'self', as in "script-src 'self' 'sha256-…'".
    directives.push_back(std::string(name) + " 'self'" + extra);
  };
  add("script-src", page_assets::CspKind::Script);
  add("style-src", page_assets::CspKind::Style);
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

std::optional<ServedPage> serve_page(const page_assets::PageAssets& assets, std::string_view policy,
                                     std::string_view request_path) {
  // "about" and "/about" give the same keys.
  std::string path = request_path.starts_with('/') ? std::string(request_path) : "/" + std::string(request_path);
  // "/docs" tries "/docs", "/docs.html", "/docs/index.html", then "/index.html", so unknown paths
  // get the index page.
  const std::string candidates[] = {path, path + ".html", path + "/index.html", "/index.html"};
  for (const auto& key : candidates) {
    auto body = page_assets::get(assets, key);
    // A damaged stream also moves on to the next key, since get answers nothing for it too.
    if (!body) continue;
    ServedPage page;
    page.key = key;
    page.body = std::move(*body);
    page.content_type = std::string(content_type_for(key));
    // Non-HTML files carry no policy.
    if (ends_with(key, ".html")) {
      auto page_hashes = page_assets::hashes(assets, key);
      page.policy = policy_with_hashes(policy, page_hashes);
    }
    return page;
  }
  return std::nullopt;
}

}  // namespace fernwick_desktop::page_serve
