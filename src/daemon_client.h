// The HTTP client for one daemon: short time-outs, no redirects, no proxy,
// the failure mapping users see, and the admin-token file with its ownership
// and permission checks. The authenticated POST, which needs the local proof
// first, lives with the proof.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http.h"
#include "named_mutex.h"

namespace fernwick_desktop::daemon_client {

struct DaemonError {
  enum class Kind { NotAnswering, Refused, Unexpected, NotOurs };
  Kind kind = Kind::Unexpected;
  std::string text;         // the message (for Refused: the body's message)
  std::uint16_t status = 0; // Refused only
  std::string display() const;

  static DaemonError not_answering(std::string t) { return {Kind::NotAnswering, std::move(t), 0}; }
  static DaemonError refused(std::uint16_t s, std::string m) { return {Kind::Refused, std::move(m), s}; }
  static DaemonError unexpected(std::string t) { return {Kind::Unexpected, std::move(t), 0}; }
  static DaemonError not_ours(std::string t) { return {Kind::NotOurs, std::move(t), 0}; }
};

struct ProofEntry {
  std::string key;  // hex SHA-256 of the admin token, never the token itself
  std::chrono::steady_clock::time_point passed_at;
  // Where a request carrying that token connects: the address that passed
  // ("127.0.0.1:8825", "[::1]:8825") when the base names its host, so the
  // token goes to no other listener than the one that answered; empty when
  // the base's host is that address already.
  std::string address{};
};

struct DaemonClient {
  // Without trailing "/", and as our URL parser writes it when it parses:
  // the proof judges this text, and requests go exactly where it says.
  std::string base;
  http::Pool agent;
  NamedMutex<std::optional<ProofEntry>> proof_cache{
      "the proof cache lock is never poisoned: no code panics while holding it"};
  bool verify_local = true;

  explicit DaemonClient(std::string b) : base(std::move(b)) {}
};

using ClientHandle = std::shared_ptr<DaemonClient>;

ClientHandle daemon_client_new(std::string_view base);

using Method = http::Method;
using Headers = http::Headers;

struct HttpReply {
  std::uint16_t status = 0;
  std::string body;
  std::optional<std::string> body_error;  // the body could not be read as text
};

// The largest admin-token file the client reads. The diagnostics mask a
// token up to this size too, so no token in use escapes the masking.
inline constexpr std::size_t kMaxTokenFile = 1024 * 1024;

// One request through the client's agent; a transport failure answers its
// one-line description (naming the URL and the cause).
std::expected<HttpReply, std::string> client_send(DaemonClient& client, Method method, std::string_view path,
                                                  const Headers& headers = {});

struct SendFailure {
  std::string text;            // as client_send words it
  bool not_listening = false;  // nothing took the connection (refused, no route)
  // Nothing was sent: another user's socket (or one nobody can vouch for)
  // answered on this machine. `text` is then the problem alone.
  bool foreign = false;

  // NotOurs for a foreign socket, else NotAnswering.
  DaemonError error() const;
};

// client_send connecting to `address` ("{IP}:{port}", see ProofEntry) in
// place of the base's host, which the URL and its Host header keep; an empty
// address connects where the base says. `fresh`: over a connection opened for
// it, never one kept from an earlier request (it may reach a socket that has
// since left the port to someone else).
std::expected<HttpReply, SendFailure> client_send_to(DaemonClient& client, Method method, std::string_view path,
                                                     const Headers& headers, const std::string& address,
                                                     bool fresh = false);

// Status 400 or more: the body's JSON "error" string, else the trimmed body cut to 200 characters.
DaemonError refused_from_reply(const HttpReply& reply);

// GET without any token; 400+ is Refused, transport failures NotAnswering
// (emptying the proof cache), a socket of another user NotOurs.
std::expected<HttpReply, DaemonError> client_get(DaemonClient& client, std::string_view path);

// Empties the proof cache: the next call that needs the proof challenges
// again. The cache is the client's, so this lives here; the proof module
// offers it under the same name.
void forget_local_proof(DaemonClient& client);

// X-Fernwick-Request and the bearer token, in that order. A token holding a
// control character is refused: it is never part of a real token and would
// let the token write header lines of its own.
std::expected<Headers, DaemonError> token_headers(std::string_view token);

std::expected<std::string, DaemonError> get_status_body(DaemonClient& client);

// The token in the admin-token file, after its ownership, mode and length checks.
std::expected<std::string, std::string> read_local_admin_token(const std::string& path);

}  // namespace fernwick_desktop::daemon_client
