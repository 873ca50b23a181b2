// Who holds a socket on this machine, asked of the kernel.
//
// A port looked at in a moment proves nothing about a connection made later:
// another user can bind it once the daemon stops, or serve one connection and
// leave. The kernel names the owner of the very socket that answers a
// connection (the server side of an accepted connection keeps its listener's
// uid after the listener closes), so every connection that may carry the
// admin token is checked once it is connected and before a byte of it is
// sent. Sockets are looked up exactly through sock_diag (a hash look-up in the
// kernel), never by walking the whole socket table.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fernwick_desktop::port_owners {

// One end of a TCP connection.
struct Endpoint {
  int family = 0;                           // AF_INET or AF_INET6
  std::array<unsigned char, 16> address{};  // network order; IPv4 in the first 4 bytes
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

// "127.0.0.1", "::1" (no brackets), "::ffff:127.0.0.1": an IP address as text.
std::optional<Endpoint> endpoint_from_text(std::string_view ip, std::uint16_t port);
std::optional<Endpoint> endpoint_from_sockaddr(const sockaddr* address, socklen_t length);
// The other way, for bind and connect: fills `out` and returns its length.
socklen_t to_sockaddr(const Endpoint& endpoint, sockaddr_storage& out);
// "127.0.0.1:8825", "[::1]:8825".
std::string endpoint_text(const Endpoint& endpoint);
// The other way: an IPv4 address, or an IPv6 address in brackets, a colon and
// a port; nothing else.
std::optional<Endpoint> endpoint_from_address(std::string_view text);

// 127.0.0.0/8, ::1, and the IPv4-mapped forms of 127.0.0.0/8.
bool is_loopback(const Endpoint& endpoint);
// 0.0.0.0 or :: (give it the unmapped form for ::ffff:0.0.0.0).
bool is_wildcard(const Endpoint& endpoint);
// An IPv4-mapped IPv6 end as the IPv4 end the kernel uses for it; anything
// else as it is.
Endpoint unmapped(const Endpoint& endpoint);
// Whether `endpoint` is an address of this machine: one the kernel delivers
// here, as its route says (a local route: loopback, an interface's own
// address, and any address of a prefix routed to this machine as a whole,
// which bind() refuses for IPv6), and the unspecified addresses. Loopback
// and the unspecified addresses, in any form, are answered without asking.
// An address no route reaches is not this machine's. When the answer cannot
// be learnt it counts as this machine's, which makes every check that
// depends on it stricter, never looser.
bool is_own_address(const Endpoint& endpoint);

// The owner of the socket on this machine that answers a connection made
// from `local` to `remote`: the socket whose own address is `remote` and
// whose peer is `local`, whatever interface it is bound to. None when this
// machine has no such socket (the far end is another machine, or its socket
// is gone); an error when the kernel cannot be asked.
std::expected<std::optional<std::uint32_t>, std::string> answering_owner(const Endpoint& local,
                                                                         const Endpoint& remote);

// The rule for one connection the program made, before it sends anything:
// the socket that answers it, when on this machine, is this user's or
// root's. Errors, as users see them:
//   "another user (uid {uid}) holds port {port} on this machine"
//   "cannot tell who holds port {port} on this machine: {why}"
// (a far end at an address of this machine whose socket cannot be found is
// the second: nothing may be sent to a socket nobody can vouch for). Only a
// far end at an address that is not this machine's passes unseen. {port} is
// remote's port.
std::expected<void, std::string> check_answering(const Endpoint& local, const Endpoint& remote);
// The same for a connected socket, from its own and its peer's address.
std::expected<void, std::string> check_answering_fd(int fd);

// For a server on loopback: the client of the accepted connection `fd` is a
// socket of this user (the real uid), found on this machine. Errors:
//   "a client of another user (uid {uid})"
//   "cannot tell whose client this is: {why}"
std::expected<void, std::string> check_client_fd(int fd);

// A listening socket as the kernel lists it.
struct Listener {
  Endpoint at;
  bool v6only = false;  // an IPv6 socket that takes no IPv4 connections
  std::uint32_t uid = 0;
};

// Whether `listener` can take a connection made to `target` (an address the
// program connects to, never a wildcard): a listener on that address, on
// the wildcard of its family, and for an IPv4 target also a dual-stack [::]
// listener and one on the target's IPv4-mapped form or ::ffff:0.0.0.0. Not
// another loopback address, nor ::1 for an IPv4 target.
bool listener_takes(const Listener& listener, const Endpoint& target);

// The first owner that is neither `own_uid` nor root.
std::optional<std::uint32_t> foreign_holder(const std::vector<std::uint32_t>& holders, std::uint32_t own_uid);

// More listeners than any port has that can take one address's connections
// (one per interface, or a reuse-port group of one user): a list longer is
// refused rather than kept.
inline constexpr std::size_t kMaxListeners = 65536;

// Gathers listeners as the kernel lists them: only those that can take a
// connection to one of `targets` (all on one port; none: every listener of
// `port`), at most `cap` of them. Sifting comes first, so any number of
// sockets that take none of the program's connections changes nothing.
struct ListenerSieve {
  std::uint16_t port = 0;
  std::vector<Endpoint> targets;
  std::size_t cap = kMaxListeners;
  std::vector<Listener> kept;
};
// An error once more than `cap` would be kept.
std::expected<void, std::string> sift(ListenerSieve& sieve, const Listener& listed);

// The listeners of this machine on `port` (both families), from the kernel.
std::expected<std::vector<Listener>, std::string> listeners_on(std::uint16_t port);
// Those that can take a connection to one of `targets` (all on one port).
std::expected<std::vector<Listener>, std::string> listeners_taking(const std::vector<Endpoint>& targets);

// Where sock_diag cannot answer, the kernel's text tables stand in: the
// listeners the sieve keeps from the table read from `fd` (/proc/net/tcp, or
// tcp6 when `ipv6`), in one bounded pass. They do not tell v6only: every
// IPv6 listener reads as dual-stack. A line that does not read as a socket is
// an error (a table we cannot read answers nothing).
std::expected<void, std::string> sift_table(int fd, bool ipv6, ListenerSieve& sieve);
// Every listener on `port` in such a table.
std::expected<std::vector<Listener>, std::string> listeners_in_table(int fd, bool ipv6, std::uint16_t port);

// The socket found to answer a connection.
struct Holder {
  std::uint32_t uid = 0;
  bool listening = false;  // a listener that would take it: the connection has no socket of its own yet
};
// The same search in the text tables read from `tcp_fd` and `tcp6_fd` (-1:
// none): the connection whose own end is `own` and whose peer is `peer`,
// else the listener that would take it (its own address before a wildcard).
// None when there is neither, or the connection is in time-wait.
std::expected<std::optional<Holder>, std::string> holder_in_tables(int tcp_fd, int tcp6_fd, const Endpoint& own,
                                                                   const Endpoint& peer);

// The early refusal that names the holder: nothing when every listener that
// can take the program's connections to `targets` (all on one port) is this
// user's or root's, else "another user (uid {uid}) holds port {port} on this
// machine", or "cannot tell who holds port {port} on this machine: {why}"
// when the kernel cannot be asked (never counted as clean).
std::optional<std::string> port_problem(const std::vector<Endpoint>& targets);
// The same decision over listeners already listed (or the error of listing
// them) for a user `own_uid`.
std::optional<std::string> holding_problem(const std::expected<std::vector<Listener>, std::string>& listeners,
                                           const std::vector<Endpoint>& targets, std::uint32_t own_uid);

}  // namespace fernwick_desktop::port_owners
