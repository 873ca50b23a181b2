// The SOCKS5 relay that carries the web view's traffic.
//
// WebKit makes its own connections, later than any check the program can
// make before a navigation, and a page keeps polling its origin with the
// admin token from its storage. So the web context's proxy is this relay, on
// a loopback port of the program's own: it serves only clients that are this
// user's sockets, lets its router send the dashboard's host and port only to
// the address that passed the proof, and checks every connection with
// port_owners::check_answering before it relays a byte, as the program's own
// requests are: whatever the destination, the socket that answers one at an
// address of this machine must be the user's or root's. Other destinations
// are connected as WebKit would have connected them.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "port_owners.h"

namespace fernwick_desktop::dashboard_relay {

// Where one destination goes.
struct Upstream {
  // Tried in order. Empty: the host is resolved (a name) or read (an
  // address) and its addresses are tried, as WebKit would have.
  std::vector<port_owners::Endpoint> addresses;
};

// Asked once per client connection, on that connection's thread, with the
// host as the client named it (a name unresolved, an IPv6 address without
// brackets, an IPv4 address dotted) and the port. It may block (it may run
// the proof). An error refuses the connection.
using Router = std::function<std::expected<Upstream, std::string>(std::string_view host, std::uint16_t port)>;
// Gets one line for each refused connection (no prefix, no line feed).
using Teller = std::function<void(std::string_view line)>;

class Relay;

// Listens on 127.0.0.1 at a port the kernel picks and serves until stopped.
std::expected<std::shared_ptr<Relay>, std::string> start(Router router, Teller tell = {});
std::uint16_t port(const Relay& relay);
// "socks5://127.0.0.1:{port}", for the web context's proxy settings.
std::string proxy_uri(const Relay& relay);
// Retires every upstream connection made so far, and any being made: from
// the call on, whatever a client sends goes out only over an upstream
// connection whose connect began after the call (checked as any other). A
// client's next request over a connection it keeps gets a new upstream
// connection, made when it comes; what an old one still sends back arrives
// first (a page's beacon in flight gets its answer). A page's document could
// otherwise come over a connection kept from before, so the dashboard's
// navigation retires them once its proof is made.
void retire_open_connections(Relay& relay);
// Stops listening and ends every relayed connection; waits for its threads.
void stop(Relay& relay);

}  // namespace fernwick_desktop::dashboard_relay
