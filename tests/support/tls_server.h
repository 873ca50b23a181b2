// A small HTTPS server on loopback for tests of clients that must speak TLS:
// a certificate made for the test, scripted answers by path, and a log of
// the requests it served, bodies included.
//
//   auto cert = make_test_cert(dir.path());
//   TlsServer server({.cert_file = cert->cert, .key_file = cert->key});
//   server.set_reply("/install.sh", {.status = 200, .body = "echo hi\n"});
//   ... trust cert->cert in the client, fetch server.base() + "/install.sh" ...
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_daemon.h"

namespace fernwick_desktop::testing {

struct TestCert {
  std::string cert;  // PEM; also the CA file a client trusts
  std::string key;
};

// A self-signed certificate (and its key) in `dir`, made with the openssl
// tool, for the subject alternative names given in openssl's form.
std::optional<TestCert> make_test_cert(const std::string& dir, const std::string& names = "IP:127.0.0.1,DNS:localhost");

struct TlsServerOptions {
  std::string cert_file;
  std::string key_file;
  // Highest protocol version offered (an OpenSSL TLS1_x_VERSION value); 0: no limit.
  // A limit below TLS 1.2 also lowers the server's security level so it can speak it.
  int max_version = 0;
  // Where to listen: an IPv4 loopback address and a port (0: any free port).
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;
};

class TlsServer {
 public:
  explicit TlsServer(TlsServerOptions options);
  ~TlsServer();  // stops and joins the serving thread
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  const std::string& error() const { return error_; }
  std::uint16_t port() const { return port_; }
  std::string base() const;  // "https://{address}:PORT"

  // The answer for a path (the target without its query); others get 404.
  void set_reply(std::string path, Reply reply);
  // Targets of the requests that completed a handshake, in order.
  std::vector<std::string> targets() const;
  // Those requests whole (a body as its Content-Length says), in order.
  std::vector<Request> requests() const;
  // Connections whose TLS handshake failed.
  int failed_handshakes() const;

 private:
  void serve_loop();
  void serve(int fd);

  TlsServerOptions options_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::string error_;

  mutable std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::vector<Request> requests_;
  int failed_handshakes_ = 0;
  std::thread thread_;
};

}  // namespace fernwick_desktop::testing
