// A network of a test's own: a network namespace with loopback up and a veth
// pair whose two ends carry addresses of this machine that are not loopback,
// and, when asked, a hosts file of the test's own in a mount namespace so a
// name reaches those addresses. The machine's interfaces and files are never
// touched.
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
  // One address on each end of the pair.
  std::vector<Address> addresses;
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
