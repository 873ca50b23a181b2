// Who holds a port on this machine's loopback, asked of the kernel.
//
// A proof over a new connection says who answers now; it cannot see a
// connection the web view already holds to another listener, nor a listener
// that took one connection and left. The kernel knows the owner of every
// socket: when any TCP socket whose local port is the daemon's, on a loopback
// or wildcard address, listening or connected, belongs to someone other than
// this user or root (a daemon in a container behind root's port proxy), what
// reaches that port may be another user's.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fernwick_desktop::port_owners {

// The owners of the sockets in one table (the text of /proc/net/tcp or
// /proc/net/tcp6) whose local port is `port` and whose local address is
// loopback (127.0.0.0/8, ::1, ::ffff:127.x) or a wildcard (0.0.0.0, ::,
// ::ffff:0.0.0.0). A line that does not read as a socket is an error: a table
// we cannot read answers nothing about who holds the port.
std::expected<std::vector<std::uint32_t>, std::string> loopback_holders(std::string_view table, bool ipv6,
                                                                        std::uint16_t port);

// The first owner that is neither `own_uid` nor root.
std::optional<std::uint32_t> foreign_holder(const std::vector<std::uint32_t>& holders, std::uint32_t own_uid);

// Reads both of the kernel's tables and answers nothing when the port is this
// user's (or root's) alone, else the problem as users see it: "another user
// (uid {uid}) holds port {port} on this machine", or "cannot tell who holds
// port {port} on this machine: {why}".
std::optional<std::string> port_problem(std::uint16_t port);

}  // namespace fernwick_desktop::port_owners
