#include "localproof.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "fileio.h"
#include "local_machine.h"
#include "port_owners.h"
#include "text.h"
#include "weburl.h"

namespace fernwick_desktop::localproof {

using daemon_client::DaemonClient;
using daemon_client::DaemonError;

namespace {
constexpr auto kProofLifetime = std::chrono::seconds(10);
}

std::array<unsigned char, 32> sha256_digest(std::string_view bytes) {
  std::array<unsigned char, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  return out;
}

std::string hex_lower_32(const std::array<unsigned char, 32>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string compute_local_proof(std::string_view token, std::string_view nonce_hex, std::string_view candidate) {
  std::string message = fmt::format("{}\n{}\n{}", LOCAL_PROOF_TAG, nonce_hex, candidate);
  std::array<unsigned char, 32> mac{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(), &len);
  return hex_lower_32(mac);
}

bool proof_matches_candidate(std::string_view proof, std::string_view token, std::string_view nonce_hex,
                             const std::vector<std::string>& candidates) {
  for (const auto& candidate : candidates) {
    std::string expected = compute_local_proof(token, nonce_hex, candidate);
    if (expected.size() != proof.size()) continue;
    // Every byte is compared, so timing says nothing about where they differ.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < expected.size(); ++i)
      diff |= static_cast<unsigned char>(expected[i] ^ proof[i]);
    if (diff == 0) return true;
  }
  return false;
}

std::optional<std::string> proof_from_answer(const json::Value& answer) {
  if (auto p = answer.get("proof"); p && p->as_string()) return *p->as_string();
  return std::nullopt;
}

namespace {

// Where a connection to an IP address lands, as far as the proof cares.
enum class Reach { Elsewhere, Loopback4, Unspecified4, Loopback6, Unspecified6 };

Reach reach_of_ipv4(const unsigned char (&v4)[4]) {
  if (v4[0] == 127) return Reach::Loopback4;
  if (v4[0] == 0 && v4[1] == 0 && v4[2] == 0 && v4[3] == 0) return Reach::Unspecified4;
  return Reach::Elsewhere;
}

// "localhost" and any name under it (curl answers those itself, with a
// loopback address), with or without the final dot of a full name.
bool is_localhost_name(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  return host == "localhost" || host.ends_with(".localhost");
}

}  // namespace

std::optional<std::vector<std::string>> proof_candidates(std::string_view base) {
  auto url = weburl::parse(base);
  if (!url || !url->has_host()) return std::nullopt;
  auto port = url->port_or_known_default();
  if (!port) return std::nullopt;
  auto at = [&](std::string_view host) { return fmt::format("{}:{}", host, *port); };
  using Strings = std::vector<std::string>;

  if (url->host_kind == weburl::HostKind::Domain) {
    if (is_localhost_name(text::ascii_lower(url->host))) return Strings{at("127.0.0.1"), at("[::1]")};
    return std::nullopt;
  }
  unsigned char v4[4] = {0, 0, 0, 0};
  Reach reach = Reach::Elsewhere;
  if (url->host_kind == weburl::HostKind::Ipv4) {
    if (inet_pton(AF_INET, url->host.c_str(), v4) == 1) reach = reach_of_ipv4(v4);
  } else if (url->host_kind == weburl::HostKind::Ipv6 && url->host.size() > 2) {
    std::string bare = url->host.substr(1, url->host.size() - 2);
    unsigned char v6[16];
    if (inet_pton(AF_INET6, bare.c_str(), v6) == 1) {
      static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      bool zero_head = std::all_of(v6, v6 + 15, [](unsigned char b) { return b == 0; });
      if (zero_head && v6[15] == 1) {
        reach = Reach::Loopback6;
      } else if (zero_head && v6[15] == 0) {
        reach = Reach::Unspecified6;
      } else if (std::equal(kMapped, kMapped + 12, v6)) {
        // An IPv4-mapped address reaches that IPv4 address.
        std::copy(v6 + 12, v6 + 16, v4);
        reach = reach_of_ipv4(v4);
      }
    }
  }
  switch (reach) {
    case Reach::Loopback4: return Strings{at(fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]))};
    // A connection to an unspecified address lands on loopback; the daemon
    // may have listened there or on the unspecified address itself.
    case Reach::Unspecified4: return Strings{at("127.0.0.1"), at("0.0.0.0")};
    case Reach::Loopback6: return Strings{at("[::1]")};
    case Reach::Unspecified6: return Strings{at("[::1]"), at("[::]")};
    case Reach::Elsewhere: break;
  }
  return std::nullopt;
}

std::optional<std::vector<ProofTarget>> proof_targets(std::string_view base) {
  auto url = weburl::parse(base);
  if (!url || !url->has_host()) return std::nullopt;
  auto port = url->port_or_known_default();
  if (!port) return std::nullopt;
  if (auto candidates = proof_candidates(base)) {
    if (url->host_kind == weburl::HostKind::Domain) {
      // curl and GLib (under the web view) both answer a localhost name
      // themselves, with 127.0.0.1 and ::1 and no look-up: those two
      // addresses, and the candidates name them in that order. A daemon that
      // listens on one may sign for either; a relay between the two run by
      // another user is caught at the socket that answers (port_owners).
      std::vector<ProofTarget> targets;
      for (auto& candidate : *candidates) targets.push_back(ProofTarget{candidate, *candidates});
      return targets;
    }
    // An address: the connection goes there, and the candidates are the ways
    // a daemon listening there may name itself.
    return std::vector<ProofTarget>{ProofTarget{std::string(), std::move(*candidates)}};
  }
  // Any other name or address is this machine's daemon too when it reaches
  // one of this machine's addresses (the host name, an /etc/hosts name, a
  // LAN address): each such address is challenged on its own, and the
  // daemon may sign with the name as written or with the address.
  std::vector<ProofTarget> targets;
  std::string written = fmt::format("{}:{}", url->host, *port);
  for (const auto& address : local_machine::addresses_of(url->host, *port)) {
    std::string at = port_owners::endpoint_text(address);
    if (url->host_kind == weburl::HostKind::Domain)
      targets.push_back(ProofTarget{at, {written, at}});
    else
      targets.push_back(ProofTarget{std::string(), {written}});
  }
  if (targets.empty()) return std::nullopt;
  return targets;
}

void remember_local_proof(DaemonClient& client, std::string_view token) {
  daemon_client::ProofEntry entry{hex_lower_32(sha256_digest(token)), std::chrono::steady_clock::now()};
  *client.proof_cache.lock() = std::move(entry);
}

namespace {
std::expected<std::string, std::string> random_nonce() {
  std::array<unsigned char, 32> bytes{};
  if (auto filled = fileio::random_bytes(bytes); !filled) return std::unexpected(filled.error());
  return hex_lower_32(bytes);
}
}  // namespace

namespace {

// One address's answer to its own challenge: passed, or nothing listens
// there (with the transport's words for it).
struct Challenge {
  bool passed = false;
  std::string not_listening{};
};

std::expected<Challenge, DaemonError> challenge(DaemonClient& client, std::string_view token,
                                                const ProofTarget& target) {
  auto nonce = random_nonce();
  if (!nonce) return std::unexpected(DaemonError::not_ours("cannot read /dev/urandom for the proof nonce: " + nonce.error()));

  std::string path = "/api/local/proof?nonce=" + *nonce;
  // Who answers now: a connection kept from before may reach a socket that
  // has since let the port go to another listener.
  auto reply = daemon_client::client_send_to(client, daemon_client::Method::Get, path, {}, target.address, true);
  if (!reply && reply.error().foreign) return std::unexpected(reply.error().error());
  if (!reply) {
    if (reply.error().not_listening && !target.address.empty()) return Challenge{false, reply.error().text};
    return std::unexpected(DaemonError::not_answering(reply.error().text));
  }
  if (reply->status >= 400) {
    auto refused = daemon_client::refused_from_reply(*reply);
    return std::unexpected(
        DaemonError::not_ours(fmt::format("the challenge got HTTP {}: {}", refused.status, refused.text)));
  }
  if (reply->body_error) return std::unexpected(DaemonError::not_ours("read the proof: " + *reply->body_error));
  auto answer = json::parse(reply->body);
  std::optional<std::string> proof = answer ? proof_from_answer(*answer) : std::nullopt;
  if (!proof) return std::unexpected(DaemonError::not_ours("the challenge answer has no proof"));
  if (!proof_matches_candidate(*proof, token, *nonce, target.candidates))
    return std::unexpected(DaemonError::not_ours("it answered the challenge without knowing the token"));
  return Challenge{true};
}

void remember_at(DaemonClient& client, std::string_view token, std::string address) {
  daemon_client::ProofEntry entry{hex_lower_32(sha256_digest(token)), std::chrono::steady_clock::now(),
                                  std::move(address)};
  *client.proof_cache.lock() = std::move(entry);
}

}  // namespace

std::optional<std::uint16_t> loopback_port(std::string_view base) {
  if (!proof_targets(base)) return std::nullopt;
  auto url = weburl::parse(base);
  return url ? url->port_or_known_default() : std::nullopt;
}

std::vector<port_owners::Endpoint> connect_endpoints(std::string_view base) {
  std::vector<port_owners::Endpoint> endpoints;
  auto targets = proof_targets(base);
  auto url = weburl::parse(base);
  if (!targets || !url) return endpoints;
  auto port = url->port_or_known_default().value_or(0);
  for (const auto& target : *targets) {
    // The address a name's target names, or the base's own host.
    auto endpoint = target.address.empty()
                        ? port_owners::endpoint_from_address(fmt::format("{}:{}", url->host, port))
                        : port_owners::endpoint_from_address(target.address);
    if (!endpoint) continue;
    // A connection to an unspecified address lands on loopback.
    endpoints.push_back(local_machine::landing_of(*endpoint));
  }
  return endpoints;
}

std::expected<void, DaemonError> check_port_owners(std::string_view base) {
  auto endpoints = connect_endpoints(base);
  if (endpoints.empty()) return {};
  if (auto problem = port_owners::port_problem(endpoints)) return std::unexpected(DaemonError::not_ours(*problem));
  return {};
}

std::expected<std::string, DaemonError> proven_address(DaemonClient& client, std::string_view token) {
  auto targets = proof_targets(client.base);
  if (!targets || !client.verify_local) return std::string();

  std::string key = hex_lower_32(sha256_digest(token));
  std::optional<std::string> remembered;
  {
    auto cache = client.proof_cache.lock();
    auto now = std::chrono::steady_clock::now();
    if (*cache && (*cache)->key == key &&
        (now - (*cache)->passed_at < kProofLifetime || (*cache)->passed_at > now))
      remembered = (*cache)->address;
  }

  // Every address that takes the connection must pass: a page loaded from
  // the name may come from any of them. One with nothing listening is clean.
  std::optional<std::string> passed = remembered;
  if (!passed) {
    std::string not_listening;
    for (const auto& target : *targets) {
      auto outcome = challenge(client, token, target);
      if (!outcome) return std::unexpected(outcome.error());
      if (!outcome->passed) {
        not_listening = std::move(outcome->not_listening);
      } else if (!passed) {
        passed = target.address;
      }
    }
    if (!passed) return std::unexpected(DaemonError::not_answering(not_listening));
  }
  // A remembered proof says nothing about the socket a later request meets;
  // every request checks the socket that answers it (port_owners), the
  // challenges above included.
  if (!remembered) remember_at(client, token, *passed);
  return *passed;
}

std::expected<void, DaemonError> verify_local_daemon(DaemonClient& client, std::string_view token) {
  auto proved = proven_address(client, token);
  if (!proved) return std::unexpected(proved.error());
  return {};
}

std::expected<void, DaemonError> client_post(DaemonClient& client, std::string_view path, std::string_view token) {
  auto headers = daemon_client::token_headers(token);
  if (!headers) return std::unexpected(headers.error());
  auto address = proven_address(client, token);
  if (!address) return std::unexpected(address.error());
  auto reply = daemon_client::client_send_to(client, daemon_client::Method::Post, path, *headers, *address);
  if (!reply) {
    forget_local_proof(client);
    return std::unexpected(reply.error().error());
  }
  if (reply->status >= 400) return std::unexpected(daemon_client::refused_from_reply(*reply));
  return {};
}

}  // namespace fernwick_desktop::localproof
