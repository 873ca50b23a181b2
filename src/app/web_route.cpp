#include "app/web_route.h"

#include <fmt/format.h>

#include "lib.h"
#include "localproof.h"
#include "named_mutex.h"
#include "stderr_line.h"
#include "text.h"

namespace fernwick_desktop::web_route {
namespace {

std::expected<dashboard_relay::Upstream, std::string> route(lib::Target& target, std::string_view host,
                                                            std::uint16_t port) {
  if (!is_dashboard_destination(lib::target_dashboard_url(target), host, port)) return dashboard_relay::Upstream{};
  auto client = lib::target_client(target);
  if (!client) return std::unexpected(client.error());
  dashboard_relay::Upstream upstream;
  // Only the address that passed the proof, so a name never reaches a
  // second address where someone else may listen.
  if (auto token = lib::target_admin_token(target)) {
    auto proven = localproof::proven_address(**client, *token);
    if (proven && !proven->empty()) {
      auto endpoint = port_owners::endpoint_from_address(*proven);
      if (!endpoint) return std::unexpected(fmt::format("the proven address {} is no address", *proven));
      upstream.addresses.push_back(*endpoint);
      return upstream;
    }
  }
  // The base's host is the address, or nothing passed the proof (the page
  // then loads read-only, without the token): the first place the program's
  // own requests would land, and no other. The socket that answers there is
  // still checked.
  auto landing = localproof::connect_endpoints((*client)->base);
  if (!landing.empty()) upstream.addresses.push_back(landing.front());
  return upstream;
}

}  // namespace

bool is_dashboard_destination(const weburl::Url& dashboard, std::string_view host, std::uint16_t port) {
  if (!dashboard.has_host() || dashboard.port_or_known_default() != port) return false;
  if (dashboard.host_kind == weburl::HostKind::Domain) {
    std::string name = text::ascii_lower(host);
    if (name.ends_with('.')) name.pop_back();
    std::string ours = dashboard.host;
    if (ours.ends_with('.')) ours.pop_back();
    return name == ours;
  }
  auto ours = port_owners::endpoint_from_address(fmt::format("{}:{}", dashboard.host, port));
  auto asked = port_owners::endpoint_from_text(host, port);
  return ours && asked && *ours == *asked;
}

bool RepeatFilter::admit(std::string_view line, std::chrono::steady_clock::time_point now) {
  // Bounded: lines differ only by what another user can vary (ports, uids).
  constexpr std::size_t kMaxRemembered = 256;
  if (auto at = last.find(line); at != last.end()) {
    if (now - at->second < quiet) return false;
    at->second = now;
    return true;
  }
  if (last.size() >= kMaxRemembered) std::erase_if(last, [&](const auto& e) { return now - e.second >= quiet; });
  if (last.size() >= kMaxRemembered) return false;
  last.emplace(std::string(line), now);
  return true;
}

dashboard_relay::Teller teller() {
  auto filter = std::make_shared<NamedMutex<RepeatFilter>>("relay line lock");
  return [filter](std::string_view line) {
    if (filter->lock()->admit(line, std::chrono::steady_clock::now()))
      print_diagnostic(fmt::format("web relay: {}", line));
  };
}

dashboard_relay::Router router(app::AppSharedHandle shared) {
  return [shared = std::move(shared)](std::string_view host, std::uint16_t port) {
    return route(*shared->target, host, port);
  };
}

}  // namespace fernwick_desktop::web_route
