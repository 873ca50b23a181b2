// A fake Fernwick daemon for tests: a small HTTP/1.1 server on loopback that
// speaks the daemon API the program uses, with scripted answers and a log of
// every request it received.
//
// In-process use:
//   FakeDaemon daemon({.token = token, .machine_id = "abc"});
//   ASSERT_TRUE(daemon.ok());
//   ... point the code under test at daemon.base() ...
//   daemon.set_reply("GET", "/api/status", {.status = 503, .body = R"({"error":"x"})"});
//   ASSERT_TRUE(daemon.wait_for("POST", "/api/drain", 1, 5s));
//   auto seen = daemon.requests();
//
// Built-in answers (a reply set with set_reply for the same method and path
// takes precedence; the query is not part of the match):
//   GET  /api/peer/identity   200 {"id": machine_id}
//   GET  /api/status          200 the status body (set_status_body), or the
//                             contents of the status file (set_status_file),
//                             read afresh for every request
//   GET  /api/local/proof?nonce=HEX
//                             per ProofMode, the proof being the lowercase hex
//                             HMAC-SHA256 keyed with the token over
//                             "fernwick-local-proof-v1\n{nonce}\n{proof_address}"
//   POST /api/drain, /api/resume
//                             200 {} with "Authorization: Bearer {token}" and
//                             "X-Fernwick-Request: 1", else 401
//   POST /api/slots/fernwick-desktop-check/recycle
//                             404 {"error":"no such slot"} with both headers
//                             as above, else 403 {"error":"forbidden"}
//   anything else             404 {"error":"not found"}
// An empty token never authorises anything.
//
// The same server runs as the standalone program `fake-daemon`
// (fake_daemon_main.cpp) for end-to-end tests.
#pragma once

#include "fileio.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace fernwick_desktop::testing {

// The daemon's side of the local proof must use the same tag as the program.
inline constexpr std::string_view kFakeLocalProofTag = "fernwick-local-proof-v1";

struct Request {
  std::string method;
  std::string target;  // path?query exactly as sent
  std::string path;    // target before the first "?"
  std::string query;   // target after the first "?" (empty when there is none)
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::chrono::steady_clock::time_point received{};           // when its head and body were in

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::string body{};
  std::string content_type = "application/json";  // empty: no Content-Type header
  std::vector<std::pair<std::string, std::string>> headers{};  // sent after the fixed ones
  int delay_ms = 0;   // wait this long before answering (cut short when the server stops)
  bool hang = false;  // read the request, never answer until the server stops
  bool hold = false;  // answer once release_held() is called after the request came (or never, at stop)
  bool drop = false;  // close the connection without any answer
};

enum class ProofMode {
  Right,        // the right proof, lowercase hex
  Wrong,        // a well-formed proof computed with another key
  Uppercase,    // the right proof in uppercase hex
  NotFound,     // 404 {"error":"not found"}
  NotJson,      // 200 hello
  NumberProof,  // 200 {"proof": 5}
};

struct FakeDaemonOptions {
  bool ipv6 = false;  // listen on [::1] instead of 127.0.0.1
  std::uint16_t port = 0;  // 0: any free port
  std::string host{};  // an address of this machine to listen on instead of 127.0.0.1 ("::", no brackets)
  // An interface the listener is bound to (SO_BINDTODEVICE), as any user may
  // bind one; its accepted connections keep that binding.
  std::string bind_device{};
  std::string token{};
  std::string machine_id{};
  // The listen address the daemon puts in its proof message; empty means
  // "127.0.0.1:{port}" or "[::1]:{port}". Also settable later, once the port is known.
  std::string proof_address{};
  // Called on the connection's thread for each request, after it is logged.
  std::function<void(const Request&)> on_request{};
  // Answers a request in place of the scripted and built-in answers when it
  // gives a reply (a squatter relaying to the daemon, say). Connection thread.
  std::function<std::optional<Reply>(const Request&)> respond{};
  // Closes the listening socket as soon as the first connection is accepted,
  // before that connection is served: from its first answer on, the port is
  // free for another listener and new connections are refused.
  bool close_listener_after_accept = false;
  // How long a chosen port that someone else listens on is tried again
  // (every 2 ms): a listener that takes the port the moment its holder lets
  // it go, with no gap another party could use.
  std::chrono::milliseconds wait_for_port{0};
};

// HMAC-SHA256 as lowercase hex, and the proof a daemon with `token` gives.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);
std::string local_proof(std::string_view token, std::string_view nonce, std::string_view address);
// A JSON string literal for `s` (quotes included).
std::string json_quote(std::string_view s);
// What the server at `address` ("127.0.0.1:PORT" or "[::1]:PORT") answers to
// the same method, target and body: how a relay passes a request on. A failed
// exchange answers 502.
Reply forward_request(const std::string& address, const Request& request);

class FakeDaemon {
 public:
  // Binds and starts serving at once. ok() is false when the socket could not
  // be bound (for instance no IPv6 loopback on this machine); error() says why.
  // On a loopback port the kernel picks, the other family's port is held
  // while the daemon lives (listen_holding_other_family).
  explicit FakeDaemon(FakeDaemonOptions options = {});
  ~FakeDaemon();  // stops: closes every connection, hung ones included, and joins all threads
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  bool ok() const { return started_; }
  const std::string& error() const { return error_; }
  std::uint16_t port() const { return port_; }
  std::string base() const;            // "http://127.0.0.1:PORT" or "http://[::1]:PORT"
  std::string listen_address() const;  // "127.0.0.1:PORT" or "[::1]:PORT"

  // Closes the listening socket and returns once it is closed: new
  // connections are refused and the port can be bound at once by another
  // socket that sets SO_REUSEADDR (as this one does; without it the kernel
  // refuses the port while a kept connection uses it). Connections accepted
  // before stay open and keep being served, keep-alive included, until they
  // end or the daemon is destroyed. Idempotent; safe from any thread.
  void stop_listening();

  void set_proof_mode(ProofMode mode);
  void set_proof_address(std::string address);  // empty: listen_address()
  void set_status_body(std::string body);
  void set_status_file(std::string path);  // empty: use the status body
  void set_token(std::string token);
  void set_machine_id(std::string id);
  void set_reply(std::string method, std::string path, Reply reply);
  void clear_reply(const std::string& method, const std::string& path);

  std::vector<Request> requests() const;
  void clear_requests();
  std::size_t count(std::string_view method, std::string_view path) const;
  // How many requests with this method and path have had their answer sent.
  std::size_t answered(std::string_view method, std::string_view path) const;
  // Lets every held request that came so far be answered.
  void release_held();
  // Waits until at least n requests with this method and path have been logged.
  bool wait_for(std::string_view method, std::string_view path, std::size_t n,
                std::chrono::milliseconds timeout) const;

 private:
  struct Connection {
    std::thread thread;
    int fd = -1;
    bool done = false;  // guarded by mu_
  };

  void accept_loop();
  void accept_connections();
  void serve(Connection* conn);
  Reply answer(const Request& request);
  Reply builtin_answer(const Request& request);
  void stop();

  FakeDaemonOptions options_;
  bool started_ = false;
  fileio::UniqueFd other_family_;  // the other loopback family's port, held
  int listen_fd_ = -1;      // owned by the acceptor thread, which closes it when it ends
  int wake_[2] = {-1, -1};  // written once at stop; readable from then on
  int unlisten_[2] = {-1, -1};  // written to end the acceptor alone
  std::uint16_t port_ = 0;
  std::string error_;
  std::mutex acceptor_mu_;  // joining the acceptor: stop_listening and stop may race

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  ProofMode proof_mode_ = ProofMode::Right;
  std::string status_body_;
  std::string status_file_;
  std::map<std::pair<std::string, std::string>, Reply> replies_;
  std::vector<Request> log_;
  std::vector<std::pair<std::string, std::string>> answered_;  // method and path of each answer sent
  std::uint64_t releases_ = 0;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::thread acceptor_;
};

// Where a name such as localhost reaches both loopback families: one port,
// and on 127.0.0.1 and on [::1] a listener in one of these roles.
enum class Role {
  Nothing,   // nothing listens there: connections are refused
  Daemon,    // the user's daemon: knows the token and signs its own address
  Squatter,  // another user's listener: answers like a daemon but does not know the token
  Relay,     // a squatter that passes the proof challenge on to the other family's listener
};

struct LoopbackPair {
  std::uint16_t port = 0;
  std::unique_ptr<FakeDaemon> v4, v6;  // null for Role::Nothing
  // For Role::Nothing, the port held there (hold_port): a test may still put
  // a listener there later.
  fileio::UniqueFd held_v4, held_v6;
};

// One listener in its role; every role answers the identity `machine_id`,
// which is no secret.
std::unique_ptr<FakeDaemon> loopback_listener(Role role, bool ipv6, std::uint16_t port, const std::string& token,
                                              const std::string& machine_id);
// The loopback address of one family at `port`, bound with SO_REUSEADDR and
// not listening: connections there are refused, the kernel hands the port to
// no bind of port 0 (a concurrent test's listener) while this is held, and a
// listener that sets SO_REUSEADDR, as FakeDaemon does, may still take it.
// Invalid (errno EADDRINUSE) when someone listens there already; a port may
// be held twice.
fileio::UniqueFd hold_port(bool ipv6, std::uint16_t port);
// A listener on a loopback port the kernel picks, made by `listen` (its fd,
// or -1), with that port held on the other family in `held`, so "localhost"
// reaches no other test's listener. Ports taken on the other family are
// turned down; with no IPv6 loopback, or none found in 100 tries, the last
// listener comes without a hold.
int listen_holding_other_family(bool ipv6, const std::function<int()>& listen, fileio::UniqueFd& held);
// The local port a socket is bound to; 0 when it cannot be told.
std::uint16_t bound_port(int fd);
// Both families on one port; nullopt when this machine has no IPv6 loopback.
std::optional<LoopbackPair> loopback_pair(Role v4, Role v6, const std::string& token, const std::string& machine_id);

// Lays out a private HOME whose daemon files point at `daemon`: config.json
// listening on its address, machine-id, local-admin.token (0600), and an
// executable bin/fernwick so the daemon counts as installed.
void write_daemon_home(const std::string& home, const FakeDaemon& daemon, const std::string& token,
                       const std::string& machine_id);

}  // namespace fernwick_desktop::testing
