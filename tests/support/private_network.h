// A network of a test's own: a network namespace with loopback up and a veth
// pair whose two ends carry addresses of this machine that are not loopback
// (an IPv4 and an IPv6 one each), an IPv6 prefix delivered here as a whole,
// and, when asked, a hosts file of the test's own in a mount namespace so a
// name reaches the IPv4 addresses. The machine's interfaces and files are
// never touched.
//
// Namespaces belong to a thread: the test's body runs on a thread of its own
// that made them, and the sockets, threads and child processes it makes live
// in them too. Objects made inside the body must end inside it.
//
//   auto skipped = testing::in_private_network({.host_name = "fwhost"}, [&](const testing::PrivateNetwork& net) {
//     ... listen at net.addresses[0].ip, bound to net.addresses[0].device ...
//   });
//   if (!skipped.empty()) GTEST_SKIP() << skipped;
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace fernwick_desktop::testing {

struct PrivateNetworkPlan {
  // A name that reaches every address of the network, in the order of
  // `PrivateNetwork::resolved`; empty: the machine's hosts file stays.
  std::string host_name{};
};

struct PrivateNetwork {
  struct Address {
    std::string ip;      // "198.18.0.2"
    std::string device;  // the interface that carries it
  };
  // One IPv4 address on each end of the pair.
  std::vector<Address> addresses;
  // One IPv6 address on each end of the pair, usable at once (no duplicate
  // address detection to wait for). No host name reaches them.
  std::vector<Address> ipv6_addresses;
  // An IPv6 address that no interface holds and the kernel delivers here all
  // the same: a local route on loopback covers its whole prefix
  // (2001:db8:66::/64, of which loopback holds 2001:db8:66::1). bind()
  // refuses it; a listener on [::] takes its connections.
  Address delivered_here;
  // Why the IPv6 part is missing (this kernel has no IPv6, say); then its
  // fields are empty. Empty when it is there.
  std::string no_ipv6;
  // The host name's addresses as getaddrinfo gives them to a program here
  // (checked before the body runs); empty without a host name.
  std::vector<std::string> resolved;
};

// Makes the network on a new thread, runs `body` there and waits for it.
// Answers why the network could not be made (not root, no network
// namespaces, no veth, no `ip`, a hosts file that glibc does not read): the
// caller skips with that. Empty when the body ran.
std::string in_private_network(const PrivateNetworkPlan& plan,
                               const std::function<void(const PrivateNetwork&)>& body);

// Gives the calling thread, and what it starts, a mount namespace of its own
// in which `content`, written into `dir`, is /etc/hosts and, with
// `hosts_only`, the only source of host names (no name server is asked).
// The machine's own files and mounts are never touched. Answers why not;
// empty when done. A thread may do this only once.
std::string use_own_hosts_file(const std::string& dir, const std::string& content, bool hosts_only);

}  // namespace fernwick_desktop::testing
