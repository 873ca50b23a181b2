// The HTTP client for one daemon: short time-outs, no redirects, no proxy,
// the failure mapping users see, the authenticated POST, and the admin-token
// file with its ownership and permission checks.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "named_mutex.h"
#include "paths.h"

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
};

struct Agent;  // libcurl share handle: the connection pool of one client

struct DaemonClient {
  std::string base;  // without trailing "/"
  std::unique_ptr<Agent> agent;
  NamedMutex<std::optional<ProofEntry>> proof_cache{
      "the proof cache lock is never poisoned: no code panics while holding it"};
  bool verify_local = true;

  explicit DaemonClient(std::string b);
  ~DaemonClient();
};

using ClientHandle = std::shared_ptr<DaemonClient>;

ClientHandle daemon_client_new(std::string_view base);

enum class Method { Get, Post };

struct HttpReply {
  std::uint16_t status = 0;
  std::string body;
  std::optional<std::string> body_error;  // the body could not be read as text
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request through the client's agent; a transport failure answers its
// one-line description (naming the URL and the cause).
std::expected<HttpReply, std::string> client_send(DaemonClient& client, Method method, std::string_view path,
                                                  const Headers& headers = {});

// Status 400 or more: the body's JSON "error" string, else the trimmed body cut to 200 characters.
DaemonError refused_from_reply(const HttpReply& reply);

// GET without any token; 400+ is Refused, transport failures NotAnswering
// (emptying the proof cache).
std::expected<HttpReply, DaemonError> client_get(DaemonClient& client, std::string_view path);

// POST with X-Fernwick-Request and the bearer token, after the local proof.
std::expected<void, DaemonError> client_post(DaemonClient& client, std::string_view path, std::string_view token);

std::expected<std::string, DaemonError> get_status_body(DaemonClient& client);

std::expected<std::string, std::string> read_local_admin_token(const std::string& path);

}  // namespace fernwick_desktop::daemon_client
