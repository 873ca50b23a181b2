/*
 * Serves HTTPS on a thread of its own. The constructor loads the certificate and key into an
 * SSL_CTX, binds and listens, opens the wake pipe and only then starts serve_loop. The loop takes
 * connections one at a time and hands each to serve, which does the handshake, reads the head and
 * body, logs the request and writes the reply set for its path. The scripted replies, the request
 * log and the handshake failure count are shared with the test thread under mu_. The destructor
 * writes to the wake pipe and joins the thread before it closes anything the thread uses.
 */
#include "support/tls_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "runner.h"

namespace fernwick_desktop::testing {
namespace {

// ctx_ is kept as void* so the header needs no OpenSSL types; this casts it back.
SSL_CTX* as_ctx(void* p) { return static_cast<SSL_CTX*>(p); }

// Phrase for the status line; any status not listed here gets the generic phrase "Status".
std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    default: return "Status";
  }
}

// Sends at most 64 KiB per call so the int length SSL_write takes cannot overflow. For example,
// 150000 bytes go out as 65536, 65536 and 18928; any call that returns 0 or less makes the whole
// write false.
bool ssl_write_all(SSL* ssl, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    int n = SSL_write(ssl, data.data() + done, static_cast<int>(std::min<std::size_t>(data.size() - done, 1 << 16)));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<TestCert> make_test_cert(const std::string& dir, const std::string& names) {
  TestCert cert{dir + "/test-cert.pem", dir + "/test-key.pem"};
  // Makes a P-256 key with no passphrase (-nodes) and a self-signed certificate valid for two
  // days; when run_program reports failure there is no TestCert.
  auto made = runner::run_program("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                                              "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", cert.key, "-out",
                                              cert.cert, "-days", "2", "-subj", "/CN=fernwick test",
                                              "-addext", "subjectAltName=" + names});
  if (!made) return std::nullopt;
  return cert;
}

TlsServer::TlsServer(TlsServerOptions options) : options_(std::move(options)) {
  // A client that hangs up mid-answer must not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ctx_ = ctx;
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, options_.cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, options_.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    error_ = "cannot load the test certificate";
    return;
  }
  if (options_.max_version) {
    // A minimum of 0 lets OpenSSL accept its lowest supported version, so the maximum alone
    // decides the limit.
    SSL_CTX_set_min_proto_version(ctx, 0);
    SSL_CTX_set_max_proto_version(ctx, options_.max_version);
    if (options_.max_version < TLS1_2_VERSION) {
      // Below TLS 1.2 the ciphers those versions need are refused at the default security level,
      // so the level is dropped to 0.
      SSL_CTX_set_security_level(ctx, 0);
      SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
    }
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options_.port);
  socklen_t len = sizeof addr;
  // A fixed port must be free again at once for the next run.
  int one = 1;
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // getsockname reads back the port the kernel chose when options_.port is 0. On any failure
  // listen_fd_ stays -1, so ok() answers false.
  if (fd < 0 || ::inet_pton(AF_INET, options_.address.c_str(), &addr.sin_addr) != 1 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    error_ = std::string("cannot listen: ") + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return;
  }
  listen_fd_ = fd;
  port_ = ntohs(addr.sin_port);
  // Started last because serve_loop reads listen_fd_, wake_ and ctx_, which must all be set first.
  thread_ = std::thread([this] { serve_loop(); });
}

TlsServer::~TlsServer() {
  if (thread_.joinable()) {
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
  if (ctx_) SSL_CTX_free(as_ctx(ctx_));
}

std::string TlsServer::base() const { return "https://" + options_.address + ":" + std::to_string(port_); }

void TlsServer::set_reply(std::string path, Reply reply) {
  std::lock_guard lock(mu_);
  replies_[std::move(path)] = std::move(reply);
}

std::vector<std::string> TlsServer::targets() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& r : requests_) out.push_back(r.target);
  return out;
}

std::vector<Request> TlsServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int TlsServer::failed_handshakes() const {
  std::lock_guard lock(mu_);
  return failed_handshakes_;
}

void TlsServer::serve_loop() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // Waits with no timeout, retrying only when interrupted by a signal; any other poll error ends
    // the loop.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake pipe is checked before accept, so a shutdown wins even while a connection is
    // pending.
    if (fds[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // One connection at a time is all a test client needs; a stuck one gives up.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Serving happens on this thread, so later clients queue in the listen backlog of 16 until the
    // current one ends.
    serve(fd);
    ::close(fd);
  }
}

void TlsServer::serve(int fd) {
  SSL* ssl = SSL_new(as_ctx(ctx_));
  SSL_set_fd(ssl, fd);
  // A failed handshake is only counted; nothing goes into requests_.
  if (SSL_accept(ssl) != 1) {
    ERR_clear_error();
    SSL_free(ssl);
    std::lock_guard lock(mu_);
    ++failed_handshakes_;
    return;
  }
  std::string data;
  char buf[4096];
  auto read_more = [&] {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n > 0) data.append(buf, static_cast<std::size_t>(n));
    return n > 0;
  };
  // Reads until the blank line that ends the head, until 64 KiB have arrived, or until the peer
  // stops sending.
  while (data.find("\r\n\r\n") == std::string::npos && data.size() < 65536 && read_more()) {
  }
  const auto head_end = data.find("\r\n\r\n");
  auto sp1 = data.find(' ');
  auto sp2 = sp1 == std::string::npos ? sp1 : data.find(' ', sp1 + 1);
  // For example, "GET /a?b=1 HTTP/1.1" gives method GET, target /a?b=1, path /a and query b=1.
  // Without both spaces inside a complete head, the connection is dropped unlogged and unanswered.
  if (head_end == std::string::npos || sp2 == std::string::npos || sp2 > head_end) {
    SSL_free(ssl);
    return;
  }
  Request request;
  request.method = data.substr(0, sp1);
  request.target = data.substr(sp1 + 1, sp2 - sp1 - 1);
  const auto q = request.target.find('?');
  request.path = request.target.substr(0, q);
  request.query = q == std::string::npos ? "" : request.target.substr(q + 1);
  // Header lines start after the request line; a line without a colon is skipped, and only leading
  // blanks are trimmed from a value.
  for (std::size_t at = data.find("\r\n") + 2; at < head_end;) {
    const auto end = data.find("\r\n", at);
    const std::string line = data.substr(at, end - at);
    if (auto colon = line.find(':'); colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      request.headers.emplace_back(line.substr(0, colon), value);
    }
    at = end + 2;
  }
  // The body as Content-Length gives it; a client that waits for leave to
  // send it gets the interim answer first.
  const std::size_t length = std::strtoul(request.header("Content-Length").value_or("0").c_str(), nullptr, 10);
  if (length > 0 && request.header("Expect").value_or("") == "100-continue" &&
      !ssl_write_all(ssl, "HTTP/1.1 100 Continue\r\n\r\n")) {
    SSL_free(ssl);
    return;
  }
  // Total data is capped at 64 MiB; if fewer bytes arrive than Content-Length says, substr keeps
  // only what came.
  while (data.size() - head_end - 4 < length && data.size() < (64u << 20) && read_more()) {
  }
  request.body = data.substr(head_end + 4, length);
  // The request is logged before the reply is written, so a test sees it even when the write
  // fails.
  Reply reply{.status = 404, .body = "not found", .content_type = "text/plain"};
  {
    std::lock_guard lock(mu_);
    if (auto it = replies_.find(request.path); it != replies_.end()) reply = it->second;
    requests_.push_back(std::move(request));
  }
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  if (!reply.content_type.empty()) out += "Content-Type: " + reply.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  // Every reply closes the connection; the TLS close is sent only after both writes succeed.
  // Clearing the error queue keeps this connection's errors from showing up on the next one.
  if (ssl_write_all(ssl, out) && ssl_write_all(ssl, reply.body)) SSL_shutdown(ssl);
  ERR_clear_error();
  SSL_free(ssl);
}

}  // namespace fernwick_desktop::testing
