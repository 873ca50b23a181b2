// The relay's limits, and a start that takes them, for its tests: the
// program itself uses start() and the defaults.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "dashboard_relay.h"

namespace fernwick_desktop::dashboard_relay {

struct Limits {
  // From the accept to the whole request: a client that stalls is dropped.
  std::chrono::milliseconds handshake{10000};
  // For each upstream address tried.
  std::chrono::milliseconds connect{5000};
  // Relayed connections at once; a client beyond them is closed.
  std::size_t connections = 512;
  // Runs on the connection's thread after the upstream connect and before
  // the owner check, so a test can change who holds the far end in between.
  std::function<void()> before_owner_check;
};

std::expected<std::shared_ptr<Relay>, std::string> start_with(Router router, Teller tell, Limits limits);

}  // namespace fernwick_desktop::dashboard_relay
