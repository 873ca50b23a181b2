#include "localproof.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "fileio.h"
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

std::optional<std::vector<std::string>> proof_candidates(std::string_view base) {
  auto url = weburl::parse(base);
  if (!url || !url->has_host()) return std::nullopt;
  auto port = url->port_or_known_default();
  if (!port) return std::nullopt;
  std::string host = url->host;
  if (text::ascii_lower(host) == "localhost")
    return std::vector<std::string>{fmt::format("127.0.0.1:{}", *port), fmt::format("[::1]:{}", *port)};
  std::string_view bare = host;
  while (!bare.empty() && bare.front() == '[') bare.remove_prefix(1);
  while (!bare.empty() && bare.back() == ']') bare.remove_suffix(1);
  std::string ip(bare);
  unsigned char v4[4];
  if (inet_pton(AF_INET, ip.c_str(), v4) == 1) {
    if (v4[0] != 127) return std::nullopt;
    return std::vector<std::string>{fmt::format("{}.{}.{}.{}:{}", v4[0], v4[1], v4[2], v4[3], *port)};
  }
  unsigned char v6[16];
  if (inet_pton(AF_INET6, ip.c_str(), v6) == 1) {
    static constexpr unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::equal(v6, v6 + 16, loopback)) return std::vector<std::string>{fmt::format("[::1]:{}", *port)};
  }
  return std::nullopt;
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

std::expected<void, DaemonError> verify_local_daemon(DaemonClient& client, std::string_view token) {
  auto candidates = proof_candidates(client.base);
  if (!candidates || !client.verify_local) return {};

  std::string key = hex_lower_32(sha256_digest(token));
  {
    auto cache = client.proof_cache.lock();
    auto now = std::chrono::steady_clock::now();
    if (*cache && (*cache)->key == key &&
        (now - (*cache)->passed_at < kProofLifetime || (*cache)->passed_at > now))
      return {};
  }

  auto nonce = random_nonce();
  if (!nonce) return std::unexpected(DaemonError::not_ours("cannot read /dev/urandom for the proof nonce: " + nonce.error()));

  std::string path = "/api/local/proof?nonce=" + *nonce;
  auto reply = daemon_client::client_send(client, daemon_client::Method::Get, path);
  if (!reply) return std::unexpected(DaemonError::not_answering(reply.error()));
  if (reply->status >= 400) {
    auto refused = daemon_client::refused_from_reply(*reply);
    return std::unexpected(
        DaemonError::not_ours(fmt::format("the challenge got HTTP {}: {}", refused.status, refused.text)));
  }
  if (reply->body_error) return std::unexpected(DaemonError::not_ours("read the proof: " + *reply->body_error));
  auto answer = json::parse(reply->body);
  std::optional<std::string> proof = answer ? proof_from_answer(*answer) : std::nullopt;
  if (!proof) return std::unexpected(DaemonError::not_ours("the challenge answer has no proof"));
  if (!proof_matches_candidate(*proof, token, *nonce, *candidates))
    return std::unexpected(DaemonError::not_ours("it answered the challenge without knowing the token"));
  remember_local_proof(client, token);
  return {};
}

std::expected<void, DaemonError> client_post(DaemonClient& client, std::string_view path, std::string_view token) {
  auto headers = daemon_client::token_headers(token);
  if (!headers) return std::unexpected(headers.error());
  if (auto proved = verify_local_daemon(client, token); !proved) return proved;
  auto reply = daemon_client::client_send(client, daemon_client::Method::Post, path, *headers);
  if (!reply) {
    forget_local_proof(client);
    return std::unexpected(DaemonError::not_answering(reply.error()));
  }
  if (reply->status >= 400) return std::unexpected(daemon_client::refused_from_reply(*reply));
  return {};
}

}  // namespace fernwick_desktop::localproof
