// Which addresses are this machine's. A daemon of this machine may listen on
// the host name or a LAN address as well as on loopback; whoever holds that
// port can be another local user just the same, so such an address is
// challenged and checked like a loopback one.
#pragma once

#include <string_view>
#include <vector>

#include "port_owners.h"

namespace fernwick_desktop::local_machine {

// Loopback, unspecified, or an address the kernel delivers here, as its
// routing answers (port_owners::is_own_address).
bool is_this_machine(const port_owners::Endpoint& endpoint);

// The addresses of this machine that `host` (as a URL writes it: a name, a
// dotted IPv4 address or a bracketed IPv6 address) reaches on `port`, in the
// resolver's order without repeats; a name is resolved. Empty when it
// reaches none (another machine, or a name that does not resolve).
std::vector<port_owners::Endpoint> addresses_of(std::string_view host, std::uint16_t port);

// Where a connection to `endpoint` lands: an unspecified address lands on
// loopback of its family, an IPv4-mapped address on that IPv4 address.
port_owners::Endpoint landing_of(const port_owners::Endpoint& endpoint);

}  // namespace fernwick_desktop::local_machine
