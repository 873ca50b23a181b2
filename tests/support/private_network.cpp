/*
 * Builds a network of a test's own inside namespaces that belong to one worker thread, then runs
 * the test body on that thread. in_private_network checks for root and starts the thread. There
 * make unshares a network namespace, creates a veth pair with the `ip` program, addresses both
 * ends and brings them and loopback up. It then adds the IPv6 part and, when a host name is given,
 * binds a hosts file over /etc/hosts in a new mount namespace and checks what glibc resolves. Each
 * step answers an empty string on success or a reason, which becomes the caller's skip reason; the
 * body runs only when all steps succeeded.
 */
#include "support/private_network.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>

#include "support/test_util.h"

namespace fernwick_desktop::testing {
namespace {

// Addresses for benchmarking networks (198.18.0.0/15), unique local IPv6
// ones and the IPv6 documentation prefix: no machine's own network uses
// them, and here they never leave the namespace.
const PrivateNetwork kNetwork{{{"198.18.0.2", "fwtest0"}, {"198.18.1.2", "fwtest1"}},
                              {{"fd00:18::2", "fwtest0"}, {"fd00:18:1::2", "fwtest1"}},
                              {"2001:db8:66::5", "lo"},
                              {},
                              {}};
// A local route for this whole /64 on loopback makes the kernel accept any address in it, though
// loopback is given only one of them.
const char kDeliveredPrefix[] = "2001:db8:66::/64";
const char kLoopbackHolds[] = "2001:db8:66::1/64";

// The first executable among these fixed paths; PATH is not searched.
std::optional<std::string> ip_program() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (::access(path, X_OK) == 0) return path;
  return std::nullopt;
}

// Runs `ip` in the calling thread's namespaces; empty when it worked, else
// what went wrong.
std::string run_ip(const std::string& program, const std::vector<std::string>& args) {
  // A hung `ip` is killed after ten seconds and is then reported by its status.
  auto r = run_program(RunOptions{.args = args, .timeout_ms = 10000}, program);
  if (r.status == 0) return {};
  std::string command = "ip";
  for (const auto& a : args) command += " " + a;
  while (!r.err.empty() && r.err.back() == '\n') r.err.pop_back();
  return command + ": " + (r.err.empty() ? "exit status " + std::to_string(r.status) : r.err);
}

std::string os_error(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// The addresses getaddrinfo gives for `name`, in its order, each once.
std::vector<std::string> resolve(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* answers = nullptr;
  std::vector<std::string> found;
  // A failed lookup answers an empty list, which make reports as resolving to nothing.
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &answers) != 0) return found;
  for (addrinfo* at = answers; at; at = at->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    // Any family other than AF_INET is read as an IPv6 address.
    const void* address = at->ai_family == AF_INET
                              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(at->ai_addr)->sin_addr)
                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(at->ai_addr)->sin6_addr);
    if (::inet_ntop(at->ai_family, address, text, sizeof text) == nullptr) continue;
    // Only the first occurrence of an address is kept, so the order stays the one getaddrinfo
    // gave.
    if (std::find(found.begin(), found.end(), text) == found.end()) found.emplace_back(text);
  }
  ::freeaddrinfo(answers);
  return found;
}

// The IPv6 part of the network, on links that are up; empty when done, else
// why not.
std::string add_ipv6(const std::string& ip) {
  // nodad makes each address usable at once instead of tentative during duplicate address
  // detection.
  for (const auto& address : kNetwork.ipv6_addresses)
    if (auto failed = run_ip(ip, {"-6", "address", "add", address.ip + "/64", "dev", address.device, "nodad"});
        !failed.empty())
      return failed;
  // Loopback holds one address of the prefix, and the local route added next covers the rest of
  // it.
  if (auto failed = run_ip(ip, {"-6", "address", "add", kLoopbackHolds, "dev", "lo"}); !failed.empty()) return failed;
  return run_ip(ip, {"-6", "route", "add", "local", kDeliveredPrefix, "dev", "lo"});
}

// Makes the namespaces and the network for the calling thread; empty when
// done, else why not.
std::string make(const PrivateNetworkPlan& plan, const TempDir& dir, PrivateNetwork& net) {
  auto ip = ip_program();
  if (!ip) return "no ip program (iproute2) to make the network with";
  // From here on this thread sees only the new namespace's interfaces, so the `ip` commands below
  // change nothing of the machine's.
  if (::unshare(CLONE_NEWNET) != 0) return os_error("cannot make a network namespace");
  const std::string& a = kNetwork.addresses[0].device;
  const std::string& b = kNetwork.addresses[1].device;
  if (auto failed = run_ip(*ip, {"link", "add", a, "type", "veth", "peer", "name", b}); !failed.empty())
    return "cannot make a veth pair: " + failed;
  for (const auto& address : kNetwork.addresses)
    if (auto failed = run_ip(*ip, {"address", "add", address.ip + "/24", "dev", address.device}); !failed.empty())
      return failed;
  for (const std::string& device : {std::string("lo"), a, b})
    if (auto failed = run_ip(*ip, {"link", "set", device, "up"}); !failed.empty()) return failed;
  net = kNetwork;
  // A failure in the IPv6 part is not a skip: the network keeps its IPv4 part, and no_ipv6 says
  // why the IPv6 part is missing.
  net.no_ipv6 = add_ipv6(*ip);
  if (!net.no_ipv6.empty()) {
    net.ipv6_addresses.clear();
    net.delivered_here = {};
  }
  // Without a host name no mount namespace is made, and /etc/hosts stays the machine's own.
  if (plan.host_name.empty()) return {};

  // Both localhost lines are kept so that localhost still resolves once this file replaces
  // /etc/hosts.
  std::string hosts = "127.0.0.1 localhost\n::1 localhost\n";
  for (const auto& address : kNetwork.addresses) hosts += address.ip + " " + plan.host_name + "\n";
  // false leaves nsswitch.conf in place, so other sources may add answers; the comparison below
  // fails when any extra address appears.
  if (auto failed = use_own_hosts_file(dir.path(), hosts, false); !failed.empty()) return failed;
  // What this thread's glibc makes of the name is what a program started
  // from it makes of it.
  net.resolved = resolve(plan.host_name);
  std::vector<std::string> sorted = net.resolved, wanted;
  for (const auto& address : kNetwork.addresses) wanted.push_back(address.ip);
  std::sort(sorted.begin(), sorted.end());
  std::sort(wanted.begin(), wanted.end());
  if (sorted != wanted) {
    std::string got;
    for (const auto& r : net.resolved) got += " " + r;
    return "glibc does not read the test's hosts file here: " + plan.host_name + " resolves to" +
           (got.empty() ? " nothing" : got);
  }
  return {};
}

}  // namespace

std::string in_private_network(const PrivateNetworkPlan& plan,
                               const std::function<void(const PrivateNetwork&)>& body) {
  // Checked before the thread starts, so a run without root creates nothing and answers a skip
  // reason.
  if (::geteuid() != 0)
    return "not running as root (euid " + std::to_string(::geteuid()) + "): cannot make a network namespace";
  // The directory outlives the worker thread and holds the hosts file that is bound while the body
  // runs.
  TempDir dir;
  std::string skipped;
  // Namespaces unshared by this thread go with it, so the test's own thread keeps the machine's
  // network and mounts.
  std::thread worker([&] {
    try {
      PrivateNetwork net;
      skipped = make(plan, dir, net);
      if (skipped.empty()) body(net);
    } catch (const std::exception& e) {
      // The exception becomes a test failure; skipped is not set to a reason here, so the caller
      // does not skip.
      ADD_FAILURE() << "the private network's thread ended on an exception: " << e.what();
    }
  });
  // Joined before returning, so the lambda's references to dir and skipped stay valid for its
  // whole run.
  worker.join();
  return skipped;
}

std::string use_own_hosts_file(const std::string& dir, const std::string& content, bool hosts_only) {
  // Private before anything is mounted: the binds must never reach the
  // machine's own mount table.
  if (::unshare(CLONE_NEWNS) != 0) return os_error("cannot make a mount namespace");
  // MS_REC applies this to every mount below / as well.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return os_error("cannot make the mount namespace's mounts private");
  const std::string file = dir + "/hosts";
  write_file(file, content);
  // The bind changes /etc/hosts only in this namespace, which programs started from this thread
  // inherit.
  if (::mount(file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
    return os_error("cannot bind a hosts file over /etc/hosts");
  if (!hosts_only) return {};
  const std::string sources = dir + "/nsswitch.conf";
  // With "hosts: files", the hosts file is the only source that name lookups use.
  write_file(sources, "hosts: files\n");
  if (::mount(sources.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0)
    return os_error("cannot bind a name service list over /etc/nsswitch.conf");
  return {};
}

}  // namespace fernwick_desktop::testing
