/*
 * Decides which endpoints reach this machine. An endpoint is first mapped to where a connection to
 * it lands, and port_owners then judges that address. addresses_of turns a URL host into the local
 * endpoints it reaches, taking a literal address as it stands and otherwise resolving the name and
 * keeping only local, distinct answers.
 */
#include "local_machine.h"

#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <string>

namespace fernwick_desktop::local_machine {
namespace {

using port_owners::Endpoint;

// Ports are ignored, so answers that differ only in port count as repeats.
bool same_address(const Endpoint& a, const Endpoint& b) { return a.family == b.family && a.address == b.address; }

// A resolver's answer can run long; this machine has few addresses.
constexpr std::size_t kMaxResolved = 64;

}  // namespace

Endpoint landing_of(const Endpoint& endpoint) {
  Endpoint landed = port_owners::unmapped(endpoint);
  if (port_owners::is_wildcard(landed)) {
    landed.address = {};
    if (landed.family == AF_INET) {
      landed.address[0] = 127;
      landed.address[3] = 1;
    } else {
      landed.address[15] = 1;
    }
  }
  return landed;
}

bool is_this_machine(const Endpoint& endpoint) { return port_owners::is_own_address(landing_of(endpoint)); }

std::vector<Endpoint> addresses_of(std::string_view host, std::uint16_t port) {
  std::vector<Endpoint> found;
  std::string bare(host);
  // One pair of brackets is dropped, so "[::1]" becomes "::1"; "[]" is too short and stays.
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  // A literal address is never resolved: it yields itself when local, else nothing.
  if (auto literal = port_owners::endpoint_from_text(bare, port)) {
    if (is_this_machine(*literal)) found.push_back(*literal);
    return found;
  }
  // A NUL inside the name would cut c_str short and resolve a different name.
  if (bare.empty() || bare.find('\0') != std::string::npos) return found;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* answers = nullptr;
  // No service is asked for; each answer gets the port afterwards.
  if (::getaddrinfo(bare.c_str(), nullptr, &hints, &answers) != 0) return found;
  std::size_t seen = 0;
  // seen counts skipped answers too, so at most 64 answers are examined whatever their outcome.
  for (addrinfo* at = answers; at && seen < kMaxResolved; at = at->ai_next, ++seen) {
    auto address = port_owners::endpoint_from_sockaddr(at->ai_addr, at->ai_addrlen);
    if (!address) continue;
    address->port = port;
    if (!is_this_machine(*address)) continue;
    if (std::none_of(found.begin(), found.end(), [&](const Endpoint& e) { return same_address(e, *address); }))
      found.push_back(*address);
  }
  ::freeaddrinfo(answers);
  return found;
}

}  // namespace fernwick_desktop::local_machine
