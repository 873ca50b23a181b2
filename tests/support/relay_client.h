// Plain loopback sockets and a SOCKS5 client for the tests of the web view's
// relay: what a client of the relay, and a listener behind it, do and see.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dashboard_relay.h"
#include "fileio.h"
#include "port_owners.h"

namespace fernwick_desktop::testing {

// How long what must happen may take; never waited out when it happens.
inline constexpr std::chrono::seconds kSocketPatience{10};

// Connected to `to`; not valid when the connection is refused.
fileio::UniqueFd connect_to(const port_owners::Endpoint& to);
bool readable_within(int fd, std::chrono::milliseconds limit);
// The next connection on `listener`; not valid when none comes in time.
fileio::UniqueFd accept_from(int listener, std::chrono::milliseconds limit = kSocketPatience);
// All of `text`, short only when the peer is gone.
void send_text(int fd, std::string_view text);
// `n` bytes, fewer only when the peer closes or patience runs out.
std::string receive(int fd, std::size_t n, std::chrono::milliseconds limit = kSocketPatience);
// Everything up to the peer's close (an end of file, or a reset when it left
// bytes unread); nothing when patience runs out first.
std::optional<std::string> receive_to_end(int fd, std::chrono::milliseconds limit = kSocketPatience);

// SOCKS5 as GLib speaks it: the greeting offering no authentication, the
// relay's choice of it, a CONNECT (command 1) by name or by address, and a
// refusal with `code` and a bound address of zeros.
inline const std::string kSocksGreeting("\x05\x01\x00", 3);
inline const std::string kSocksChosen("\x05\x00", 2);
std::string socks_name_request(std::string_view host, std::uint16_t port, char command = 1);
std::string socks_address_request(const port_owners::Endpoint& to, char command = 1);
std::string socks_refusal(char code);

// The lines a relay tells, kept for the test to take.
struct RelayLines {
  std::mutex mutex;
  std::vector<std::string> lines;
  dashboard_relay::Teller teller();
  std::vector<std::string> take();
};

}  // namespace fernwick_desktop::testing
