// Where the web view's connections go, as the relay asks: the dashboard's
// host and port only to the address that passed the proof, each connection
// checked at the socket that answers it; everything else as WebKit would
// have connected it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "app/app_shared.h"
#include "dashboard_relay.h"
#include "weburl.h"

namespace fernwick_desktop::web_route {

// Whether a connection to `host` (as a proxy client names it: a name, a
// dotted IPv4 address, an IPv6 address without brackets) and `port` goes to
// the host and port of the dashboard at `dashboard`.
bool is_dashboard_destination(const weburl::Url& dashboard, std::string_view host, std::uint16_t port);

// The relay's router for the windowed program.
dashboard_relay::Router router(app::AppSharedHandle shared);

// Which of the relay's lines reach standard error: a page that polls a port
// another user holds, or another user knocking at the relay, would repeat
// the same line many times a second. A line is let through once, then again
// only once `quiet` has passed since it last was.
struct RepeatFilter {
  std::chrono::steady_clock::duration quiet = std::chrono::seconds(10);
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> last{};
  bool admit(std::string_view line, std::chrono::steady_clock::time_point now);
};

// The relay's teller: "fernwick desktop: web relay: {line}", through a RepeatFilter.
dashboard_relay::Teller teller();

}  // namespace fernwick_desktop::web_route
