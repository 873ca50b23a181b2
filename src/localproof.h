// The local proof: before the admin token goes to a daemon on this machine,
// whatever listens there must show, with an HMAC over a fresh nonce, that it
// already knows the token. The authenticated POST, which needs the proof
// first, lives here too.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon_client.h"
#include "json.h"
#include "port_owners.h"

namespace fernwick_desktop::localproof {

inline constexpr std::string_view LOCAL_PROOF_TAG = "fernwick-local-proof-v1";

std::expected<void, daemon_client::DaemonError> verify_local_daemon(daemon_client::DaemonClient& client,
                                                                    std::string_view token);

// The proof, answering where a request carrying the token must connect: the
// address that passed when the base names its host (see ProofEntry), empty
// when the request goes where the base says (its host is the address, or the
// base is not challenged at all).
std::expected<std::string, daemon_client::DaemonError> proven_address(daemon_client::DaemonClient& client,
                                                                      std::string_view token);
using daemon_client::forget_local_proof;
void remember_local_proof(daemon_client::DaemonClient& client, std::string_view token);

// POST with X-Fernwick-Request and the bearer token, after the local proof.
// A token with control characters is refused before anything is sent.
std::expected<void, daemon_client::DaemonError> client_post(daemon_client::DaemonClient& client,
                                                            std::string_view path, std::string_view token);

// The addresses the daemon may have used as its own, for a base whose host
// reaches this machine (localhost names, loopback, the unspecified addresses
// and their IPv4-mapped forms); nothing for any other base, which is not
// challenged.
std::optional<std::vector<std::string>> proof_candidates(std::string_view base);

// One place a base reaches and the candidates a listener there is proven
// against. Names other than localhost are resolved: every address of this
// machine they reach is one place. A name (localhost, *.localhost) reaches
// two addresses, and a listener on each could be someone else's: each
// address is challenged on its own, against its own candidate only, so a
// listener cannot pass by relaying the challenge to the daemon on the other
// one.
struct ProofTarget {
  std::string address;  // "{IP}:{port}" to connect to; empty: the base's own host
  std::vector<std::string> candidates;
};
std::optional<std::vector<ProofTarget>> proof_targets(std::string_view base);

// The port of a base whose host is this machine (a localhost name, a
// loopback or wildcard address, a name or address that reaches one of this
// machine's addresses); nothing for any other base.
std::optional<std::uint16_t> loopback_port(std::string_view base);

// Where connections to a base on this machine land (an unspecified address
// lands on loopback); nothing for a base elsewhere.
std::vector<port_owners::Endpoint> connect_endpoints(std::string_view base);

// For a base on this machine: that every listener that can take the
// program's connections there is this user's or root's (port_owners);
// NotOurs with the problem otherwise. Any other base passes. The early
// refusal that names the holder; each connection is checked on its own.
std::expected<void, daemon_client::DaemonError> check_port_owners(std::string_view base);

std::string compute_local_proof(std::string_view token, std::string_view nonce_hex, std::string_view candidate);
bool proof_matches_candidate(std::string_view proof, std::string_view token, std::string_view nonce_hex,
                             const std::vector<std::string>& candidates);
std::optional<std::string> proof_from_answer(const json::Value& answer);

std::array<unsigned char, 32> sha256_digest(std::string_view bytes);
std::string hex_lower_32(const std::array<unsigned char, 32>& bytes);

}  // namespace fernwick_desktop::localproof
