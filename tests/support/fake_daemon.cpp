/*
 * An HTTP/1.1 server on loopback that stands in for the daemon in tests. An acceptor thread takes
 * connections and starts one thread per connection; each request is logged under mu_, and cv_
 * wakes waiters. The answer comes from options.respond first, then from replies set with
 * set_reply, then from builtin_answer. Reply flags can drop, hang, hold or delay an answer. stop()
 * sets stopping_, writes to the wake pipe so every poll returns, shuts the open sockets down and
 * joins every thread. Helpers build proofs, relay requests, and bind paired IPv4/IPv6 ports.
 */
#include "support/fake_daemon.h"

#include "support/test_util.h"

#include "port_owners.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace fernwick_desktop::testing {
namespace {

// A head still lacking its blank line after 64 KiB is answered with 431 and the connection closed.
constexpr std::size_t kMaxHead = 64 * 1024;
// A declared body over 16 MiB is answered with 413 before any of it is read.
constexpr std::size_t kMaxBody = 16 * 1024 * 1024;

// Served for GET /api/status until set_status_body or set_status_file replaces it.
constexpr const char* kDefaultStatus =
    R"({"host":"fakehost","version":"1.2.3","mode":"active",)"
    R"("summary":{"slots":2,"idle":1,"busy":1,"starting":0,"unhealthy":0,"queuedJobs":0},)"
    R"("namePrefix":"fw","slots":[],"events":[],"updates":{"channel":"stable"}})";

// ASCII only, independent of locale, which is all that header names and tokens need.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Only spaces and tabs are trimmed, the whitespace allowed around header values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The phrase is only cosmetic; any code not listed still goes out with its number and the phrase
// "Status".
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Sets only the status and body; every other Reply field keeps its default.
Reply json_reply(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply error_reply(int status, std::string_view message) {
  return json_reply(status, "{\"error\":" + json_quote(message) + "}");
}

// send may take part of the data, so it loops. MSG_NOSIGNAL turns a peer that has gone into an
// error instead of SIGPIPE, and a zero return counts as failure so the loop cannot spin.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool send_reply(int fd, const Reply& reply, bool keep_alive) {
  // Content-Length is always sent, even 0 for a 204, so a keep-alive client can find where each
  // reply ends; reply.headers are appended after the built-in ones without any check for
  // duplicates.
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  if (!reply.content_type.empty()) out += "Content-Type: " + reply.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  if (!keep_alive) out += "Connection: close\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  out += reply.body;
  return send_all(fd, out);
}

// Appends what the peer sent next; false at end of stream, on error, or when
// the server stops (the wake descriptor turns readable).
bool read_more(int fd, int wake, std::string& buf) {
  // Polling the wake pipe too lets stop() free a thread blocked waiting for a slow or silent peer.
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  for (;;) {
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // Any event on the wake pipe ends the read, even when the peer has sent data.
    if (r < 0 || fds[1].revents != 0) return false;
    char chunk[16384];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

// Splits the head (request line and header lines, without the blank line).
bool parse_head(std::string_view head, Request& req, std::string& version) {
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  // The method runs up to the first space and the version starts after the last, so "GET /a b
  // HTTP/1.1" gives the target "/a b"; a line with one space fails because both finds agree.
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  version = std::string(line.substr(sp2 + 1));
  // The path and query split at the first '?': "/x?a=1?b" gives path "/x" and query "a=1?b".
  auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  req.query = q == std::string::npos ? std::string{} : req.target.substr(q + 1);
  std::string_view rest = line_end == std::string_view::npos ? std::string_view{}
                                                             : head.substr(line_end + 2);
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    std::string_view h = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    auto colon = h.find(':');
    // A header line with no colon, or with nothing before it, fails the whole request, which serve
    // answers with 400.
    if (colon == std::string_view::npos || colon == 0) return false;
    req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(trim(h.substr(colon + 1))));
  }
  return true;
}

// Case-insensitive search of a comma-separated list: "keep-alive, Upgrade" holds "upgrade".
bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    if (iequals(trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Two lowercase digits per byte, so a 32-byte SHA-256 MAC becomes 64 characters.
std::string to_hex(const unsigned char* data, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

}  // namespace

std::string json_quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// The first header with this name wins, compared without case; later ones of the same name are
// ignored.
std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ::HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &len);
  return to_hex(mac, len);
}

// The token is the HMAC key and the message is the tag, nonce and address joined by newlines, so a
// proof made for one nonce or address does not match another.
std::string local_proof(std::string_view token, std::string_view nonce, std::string_view address) {
  std::string message(kFakeLocalProofTag);
  message += '\n';
  message += nonce;
  message += '\n';
  message += address;
  return hmac_sha256_hex(token, message);
}

// Accepts "host:port" or "[v6]:port": for "[::1]:8080" the last colon is at index 5, so host is
// "::1" and port 8080. Only the method, target and body are sent on; the request's own headers are
// not.
Reply forward_request(const std::string& address, const Request& request) {
  const bool v6 = address.starts_with('[');
  const auto colon = address.rfind(':');
  const std::string host = v6 ? address.substr(1, colon - 2) : address.substr(0, colon);
  const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1)));
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (v6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(port);
    ::inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr);
    len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &a4->sin_addr);
    len = sizeof *a4;
  }
  // Every failure (no socket, no connection, no valid status line) gives this same 502.
  Reply failed = error_reply(502, "relay to " + address + " failed");
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed;
  std::string out = request.method + " " + request.target + " HTTP/1.1\r\nHost: " + address +
                    "\r\nConnection: close\r\nContent-Length: " + std::to_string(request.body.size()) + "\r\n\r\n" +
                    request.body;
  std::string in;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && send_all(fd, out)) {
    char chunk[16384];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // Reading ends when the peer closes or stays silent for 5 seconds.
      if (::poll(&p, 1, 5000) <= 0) break;
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      in.append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  // The fake daemon answers with a Content-Length and closes: the body is the rest.
  auto head_end = in.find("\r\n\r\n");
  if (!in.starts_with("HTTP/1.1 ") || head_end == std::string::npos) return failed;
  // atoi reads the digits after "HTTP/1.1 ": "HTTP/1.1 404 Not Found" gives 404.
  Reply reply = json_reply(std::atoi(in.c_str() + 9), in.substr(head_end + 4));
  reply.content_type.clear();
  // Of the relayed headers only Content-Type is kept; the reply carries none when the upstream
  // sent none.
  for (std::string_view head(in.data(), head_end); !head.empty();) {
    auto end = head.find("\r\n");
    std::string_view line = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view{} : head.substr(end + 2);
    if (line.size() > 13 && iequals(line.substr(0, 13), "content-type:")) reply.content_type = trim(line.substr(13));
  }
  return reply;
}

namespace {

// A listening socket at the options' address and port; -1 with `error` set.
int bind_listener(const FakeDaemonOptions& options, std::string& error) {
  // The ipv6 option overrides host with ::1, and an empty host means 127.0.0.1.
  const std::string host = options.ipv6 ? "::1" : options.host.empty() ? "127.0.0.1" : options.host;
  const auto at = port_owners::endpoint_from_text(host, options.port);
  if (!at) {
    error = "not an IP address: " + options.host;
    return -1;
  }
  int fd = ::socket(at->family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Keeps an IPv6 listener off the IPv4 side of the port, which may belong to another listener.
  if (options.ipv6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (!options.bind_device.empty() &&
      ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, options.bind_device.data(),
                   static_cast<socklen_t>(options.bind_device.size())) != 0) {
    const int err = errno;
    error = "bind to device " + options.bind_device + ": " + std::strerror(err);
    ::close(fd);
    // errno is restored after close so the caller can still test for EADDRINUSE.
    errno = err;
    return -1;
  }
  sockaddr_storage addr;
  const socklen_t addr_len = port_owners::to_sockaddr(*at, addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0 || ::listen(fd, 64) != 0) {
    const int err = errno;  // the caller tells a taken port from other faults
    error = "bind " + port_owners::endpoint_text(*at) + ": " + std::strerror(err);
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

// Gives 0 when the socket's address cannot be read back as an endpoint.
std::uint16_t bound_port(int fd) {
  sockaddr_storage addr{};
  socklen_t addr_len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addr_len);
  const auto at = port_owners::endpoint_from_sockaddr(reinterpret_cast<sockaddr*>(&addr), addr_len);
  return at ? at->port : 0;
}

FakeDaemon::FakeDaemon(FakeDaemonOptions options)
    : options_(std::move(options)), status_body_(kDefaultStatus) {
  // Retries every 2 ms while the port is taken, until wait_for_port runs out; any other error
  // returns at once.
  const auto listen = [&] {
    const auto until = std::chrono::steady_clock::now() + options_.wait_for_port;
    for (;;) {
      const int fd = bind_listener(options_, error_);
      if (fd >= 0 || errno != EADDRINUSE || std::chrono::steady_clock::now() >= until) return fd;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  // A port the kernel picks is held on the other loopback family too, so a
  // name such as localhost never reaches another test's listener there.
  const int fd = options_.port == 0 && options_.host.empty()
                     ? listen_holding_other_family(options_.ipv6, listen, other_family_)
                     : listen();
  // On failure started_ stays false and error_ says why, so stop() and the destructor do nothing.
  if (fd < 0) return;
  port_ = bound_port(fd);
  // wake_ ends the acceptor and every connection's reads; unlisten_ ends the acceptor only.
  if (::pipe2(wake_, O_CLOEXEC) != 0 || ::pipe2(unlisten_, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    for (int end : {wake_[0], wake_[1]})
      if (end >= 0) ::close(end);
    ::close(fd);
    return;
  }
  listen_fd_ = fd;
  started_ = true;
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeDaemon::~FakeDaemon() { stop(); }

// A host holding a colon is an IPv6 literal and gets brackets: "fe80::1" on port 80 gives
// "[fe80::1]:80".
std::string FakeDaemon::listen_address() const {
  if (options_.ipv6) return "[::1]:" + std::to_string(port_);
  if (options_.host.empty()) return "127.0.0.1:" + std::to_string(port_);
  if (options_.host.find(':') != std::string::npos) return "[" + options_.host + "]:" + std::to_string(port_);
  return options_.host + ":" + std::to_string(port_);
}

std::string FakeDaemon::base() const { return "http://" + listen_address(); }

void FakeDaemon::stop_listening() {
  // acceptor_mu_ keeps this join and the one in stop() from racing; connections already accepted
  // go on being served.
  std::lock_guard lock(acceptor_mu_);
  if (!acceptor_.joinable()) return;
  const char byte = 'x';
  while (::write(unlisten_[1], &byte, 1) < 0 && errno == EINTR) {
  }
  // The acceptor closes the socket as it ends: once joined, the port is free.
  acceptor_.join();
}

// These setters lock mu_ because connection threads read the same fields in builtin_answer.
void FakeDaemon::set_proof_mode(ProofMode mode) {
  std::lock_guard lock(mu_);
  proof_mode_ = mode;
}

void FakeDaemon::set_proof_address(std::string address) {
  std::lock_guard lock(mu_);
  options_.proof_address = std::move(address);
}

void FakeDaemon::set_status_body(std::string body) {
  std::lock_guard lock(mu_);
  status_body_ = std::move(body);
}

void FakeDaemon::set_status_file(std::string path) {
  std::lock_guard lock(mu_);
  status_file_ = std::move(path);
}

void FakeDaemon::set_token(std::string token) {
  std::lock_guard lock(mu_);
  options_.token = std::move(token);
}

void FakeDaemon::set_machine_id(std::string id) {
  std::lock_guard lock(mu_);
  options_.machine_id = std::move(id);
}

// Keyed by method and path without the query; setting the same pair again replaces the earlier
// reply.
void FakeDaemon::set_reply(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(mu_);
  replies_[{std::move(method), std::move(path)}] = std::move(reply);
}

void FakeDaemon::clear_reply(const std::string& method, const std::string& path) {
  std::lock_guard lock(mu_);
  replies_.erase({method, path});
}

// Returns a copy, so the caller can inspect it while requests keep arriving.
std::vector<Request> FakeDaemon::requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

// Both lists are cleared, so count, answered and wait_for start again from zero.
void FakeDaemon::clear_requests() {
  std::lock_guard lock(mu_);
  log_.clear();
  answered_.clear();
}

std::size_t FakeDaemon::count(std::string_view method, std::string_view path) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& r : log_)
    if (r.method == method && r.path == path) ++n;
  return n;
}

// A request counts once its reply was sent or tried, after any hold or delay, whether or not the
// send succeeded.
std::size_t FakeDaemon::answered(std::string_view method, std::string_view path) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [m, p] : answered_)
    if (m == method && p == path) ++n;
  return n;
}

// Each held request waits for releases_ to move past the value it saw on arrival, so one call
// frees every request held at that moment and none that arrive later.
void FakeDaemon::release_held() {
  {
    std::lock_guard lock(mu_);
    ++releases_;
  }
  cv_.notify_all();
}

// cv_ is notified on each logged request, so the predicate is checked again as requests arrive; it
// returns false when the timeout passes first.
bool FakeDaemon::wait_for(std::string_view method, std::string_view path, std::size_t n,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    std::size_t seen = 0;
    for (const auto& r : log_)
      if (r.method == method && r.path == path) ++seen;
    return seen >= n;
  });
}

void FakeDaemon::accept_loop() {
  accept_connections();
  // Only this thread uses the listening socket, so closing it here cannot
  // pull it from under a poll or an accept.
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

void FakeDaemon::accept_connections() {
  for (;;) {
    pollfd fds[3] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}, {unlisten_[0], POLLIN, 0}};
    int r = ::poll(fds, 3, -1);
    if (r < 0 && errno == EINTR) continue;
    // A byte on either pipe ends accepting: wake_ from stop(), unlisten_ from stop_listening().
    if (r < 0 || fds[1].revents != 0 || fds[2].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // These errors are passing ones, so accepting simply goes on.
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      // Out of descriptors or similar: back off briefly (or stop) rather than spin.
      pollfd wake[2] = {{wake_[0], POLLIN, 0}, {unlisten_[0], POLLIN, 0}};
      // Waiting on the pipes for 50 ms avoids a busy loop while still noticing a stop.
      if (::poll(wake, 2, 50) > 0) return;
      continue;
    }
    // Closed before the connection is served, so whoever gets its first
    // answer knows the port is free already.
    const bool last = options_.close_listener_after_accept;
    if (last) {
      ::close(listen_fd_);
      listen_fd_ = -1;
    }
    // Join the threads of connections that have ended, so a long run does not
    // pile them up.
    std::vector<std::unique_ptr<Connection>> finished;
    auto conn = std::make_unique<Connection>();
    conn->fd = fd;
    // raw stays valid because connections_ owns the Connection until its thread has been joined.
    Connection* raw = conn.get();
    {
      std::lock_guard lock(mu_);
      for (auto it = connections_.begin(); it != connections_.end();) {
        if ((*it)->done) {
          finished.push_back(std::move(*it));
          it = connections_.erase(it);
        } else {
          ++it;
        }
      }
      connections_.push_back(std::move(conn));
      raw->thread = std::thread([this, raw] { serve(raw); });
    }
    // These threads have set done and are ending, so joining them outside mu_ waits only briefly.
    for (auto& f : finished) f->thread.join();
    if (last) return;
  }
}

void FakeDaemon::serve(Connection* conn) {
  const int fd = conn->fd;
  std::string buf;
  for (;;) {
    std::size_t head_end;
    bool closed = false;
    // Bytes left over from a previous request on this connection may already hold the next head.
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHead) {
        send_reply(fd, error_reply(431, "request head too large"), false);
        closed = true;
        break;
      }
      if (!read_more(fd, wake_[0], buf)) {
        closed = true;
        break;
      }
    }
    if (closed) break;

    Request req;
    std::string version;
    if (!parse_head(std::string_view(buf).substr(0, head_end), req, version)) {
      send_reply(fd, error_reply(400, "bad request"), false);
      break;
    }
    // Whatever follows this request's head stays in buf for its body and for any pipelined
    // request.
    buf.erase(0, head_end + 4);

    std::size_t length = 0;
    // A request with no Content-Length is taken to have no body.
    if (auto cl = req.header("Content-Length")) {
      char* end = nullptr;
      errno = 0;
      unsigned long long v = std::strtoull(cl->c_str(), &end, 10);
      // "12abc" leaves end on 'a' and gets 400; a value too large for strtoull sets ERANGE but
      // yields its maximum, which exceeds kMaxBody, so it gets 413.
      if (cl->empty() || *end != '\0' || errno != 0 || v > kMaxBody) {
        send_reply(fd, error_reply(v > kMaxBody ? 413 : 400, "bad Content-Length"), false);
        break;
      }
      length = static_cast<std::size_t>(v);
    }
    while (buf.size() < length && read_more(fd, wake_[0], buf)) {
    }
    // The peer closed or the server is stopping before the body was complete: the connection ends
    // with no reply.
    if (buf.size() < length) break;
    req.body = buf.substr(0, length);
    buf.erase(0, length);

    const auto connection = req.header("Connection").value_or("");
    // HTTP/1.1 stays open unless "close" is listed; any other version stays open only with
    // "keep-alive".
    const bool keep_alive = version == "HTTP/1.1" ? !has_token(connection, "close")
                                                  : has_token(connection, "keep-alive");
    std::uint64_t releases;
    {
      std::lock_guard lock(mu_);
      req.received = std::chrono::steady_clock::now();
      log_.push_back(req);
      releases = releases_;
    }
    cv_.notify_all();
    // on_request runs on this connection's thread without mu_ held, before the answer is chosen.
    if (options_.on_request) options_.on_request(req);

    Reply reply = answer(req);
    if (reply.drop) break;
    // hang waits for stop(), hold for a release or stop(), and a delay for delay_ms or stop(); a
    // stop during any of these closes the connection without a reply.
    if (reply.hang || reply.hold || reply.delay_ms > 0) {
      std::unique_lock lock(mu_);
      if (reply.hang) {
        cv_.wait(lock, [&] { return stopping_; });
      } else if (reply.hold) {
        cv_.wait(lock, [&] { return stopping_ || releases_ != releases; });
      } else {
        cv_.wait_for(lock, std::chrono::milliseconds(reply.delay_ms), [&] { return stopping_; });
      }
      if (stopping_) break;
    }
    bool sent = send_reply(fd, reply, keep_alive);
    {
      std::lock_guard lock(mu_);
      answered_.emplace_back(req.method, req.path);
    }
    if (!sent || !keep_alive) break;
  }
  // The fd is closed under mu_, so stop() cannot shut down a descriptor number that has been
  // closed and reused.
  std::lock_guard lock(mu_);
  ::close(fd);
  conn->fd = -1;
  conn->done = true;
}

// options.respond comes first and may decline with nothing; then a reply set for the method and
// path; then the built-in routes.
Reply FakeDaemon::answer(const Request& req) {
  if (options_.respond)
    if (auto reply = options_.respond(req)) return *reply;
  {
    std::lock_guard lock(mu_);
    auto it = replies_.find({req.method, req.path});
    if (it != replies_.end()) return it->second;
  }
  return builtin_answer(req);
}

Reply FakeDaemon::builtin_answer(const Request& req) {
  // Settings are copied under the lock and the answer is built without it, so a test may change
  // them meanwhile.
  std::string token, machine_id, proof_address, status_body, status_file;
  ProofMode mode;
  {
    std::lock_guard lock(mu_);
    token = options_.token;
    machine_id = options_.machine_id;
    proof_address = options_.proof_address.empty() ? listen_address() : options_.proof_address;
    status_body = status_body_;
    status_file = status_file_;
    mode = proof_mode_;
  }
  // An empty token never authorises; otherwise both headers must match exactly after trimming.
  const bool authorised = !token.empty() &&
                          req.header("Authorization") == "Bearer " + token &&
                          req.header("X-Fernwick-Request") == "1";

  if (req.method == "GET" && req.path == "/api/peer/identity")
    return json_reply(200, "{\"id\":" + json_quote(machine_id) + "}");

  if (req.method == "GET" && req.path == "/api/status") {
    if (status_file.empty()) return json_reply(200, status_body);
    // The file is read on each request, so a test can rewrite it between polls.
    std::ifstream in(status_file, std::ios::binary);
    if (!in) return error_reply(500, "cannot read status file " + status_file);
    std::ostringstream body;
    body << in.rdbuf();
    return json_reply(200, body.str());
  }

  if (req.method == "GET" && req.path == "/api/local/proof") {
    auto nonce = query_param(req.query, "nonce");
    if (!nonce) return error_reply(400, "missing nonce");
    switch (mode) {
      case ProofMode::Right:
        return json_reply(200, "{\"proof\":\"" + local_proof(token, *nonce, proof_address) + "\"}");
      // The proof is made with the wrong key, so it has the right form but never matches.
      case ProofMode::Wrong:
        return json_reply(200, "{\"proof\":\"" + local_proof("not-" + token, *nonce, proof_address) +
                                   "\"}");
      case ProofMode::Uppercase: {
        std::string proof = local_proof(token, *nonce, proof_address);
        for (char& c : proof)
          if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
        return json_reply(200, "{\"proof\":\"" + proof + "\"}");
      }
      case ProofMode::NotFound:
        return error_reply(404, "not found");
      case ProofMode::NotJson: {
        Reply r = json_reply(200, "hello");
        r.content_type = "text/plain";
        return r;
      }
      case ProofMode::NumberProof:
        // The proof is a JSON number instead of a string.
        return json_reply(200, R"({"proof": 5})");
    }
  }

  if (req.method == "POST" && (req.path == "/api/drain" || req.path == "/api/resume"))
    return authorised ? json_reply(200, "{}") : error_reply(401, "missing or bad admin token");

  // An authorised caller gets 404 for this slot name, an unauthorised one 403.
  if (req.method == "POST" && req.path == "/api/slots/fernwick-desktop-check/recycle")
    return authorised ? error_reply(404, "no such slot") : error_reply(403, "forbidden");

  return error_reply(404, "not found");
}

void FakeDaemon::stop() {
  if (!started_) return;
  {
    std::lock_guard lock(mu_);
    // stopping_ is set before waking the waiters, so every hang, hold and delay ends without
    // replying.
    stopping_ = true;
  }
  cv_.notify_all();
  const char byte = 'x';
  // The pipe is never drained, so it stays readable and ends every poll that starts later too.
  while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(acceptor_mu_);
    if (acceptor_.joinable()) acceptor_.join();
  }
  {
    // A thread blocked sending to a peer that does not read is freed here.
    std::lock_guard lock(mu_);
    // After the acceptor has ended no new connections appear, so this list is final.
    for (auto& c : connections_)
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
  }
  // Joined without mu_, because each serve() takes mu_ before it returns.
  for (auto& c : connections_) c->thread.join();
  connections_.clear();
  for (int end : {wake_[0], wake_[1], unlisten_[0], unlisten_[1]}) ::close(end);
  // The destructor's stop() does nothing after an explicit one.
  started_ = false;
}

std::unique_ptr<FakeDaemon> loopback_listener(Role role, bool ipv6, std::uint16_t port, const std::string& token,
                                              const std::string& machine_id) {
  if (role == Role::Nothing) return nullptr;
  FakeDaemonOptions options{.ipv6 = ipv6, .port = port, .machine_id = machine_id};
  if (role == Role::Daemon) options.token = token;
  if (role == Role::Relay) {
    std::string to = (ipv6 ? "127.0.0.1:" : "[::1]:") + std::to_string(port);
    options.respond = [to](const Request& r) -> std::optional<Reply> {
      if (r.path != "/api/local/proof") return std::nullopt;
      return forward_request(to, r);
    };
  }
  return std::make_unique<FakeDaemon>(std::move(options));
}

// Binds without listening, to keep a port from anyone else; an invalid fd means failure, with
// errno saying why.
fileio::UniqueFd hold_port(bool ipv6, std::uint16_t port) {
  fileio::UniqueFd fd(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ipv6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  const auto target = port_owners::endpoint_from_text(ipv6 ? "::1" : "127.0.0.1", port);
  sockaddr_storage at;
  const socklen_t length = port_owners::to_sockaddr(*target, at);
  const int bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), length);
  if (bound != 0) {
    const int err = errno;  // callers tell a taken port from a missing family
    fd.reset();
    errno = err;
    return fd;
  }
  // The kernel lets a socket with SO_REUSEADDR bind beside a listener that
  // set it before its own bind: whether someone listens there is asked apart.
  const auto listeners = port_owners::listeners_on(port);
  // When the listeners cannot be listed, the bound socket is kept.
  if (listeners &&
      std::ranges::any_of(*listeners, [&](const auto& l) { return port_owners::listener_takes(l, *target); })) {
    fd.reset();
    errno = EADDRINUSE;
  }
  return fd;
}

// Returns the listener's fd and puts a hold on the same port of the other family in held; after
// 100 refusals it returns the last listener without that hold.
int listen_holding_other_family(bool ipv6, const std::function<int()>& listen, fileio::UniqueFd& held) {
  // The kernel's picks for the two families run close together: several in
  // a row may be taken on the other, and a port turned down would be handed
  // back at once were it let go.
  std::vector<fileio::UniqueFd> turned_down;
  constexpr int kAttempts = 100;
  for (int attempt = 1;; ++attempt) {
    const int fd = listen();
    if (fd < 0) return fd;
    held = hold_port(!ipv6, bound_port(fd));
    if (held.valid() || errno != EADDRINUSE || attempt == kAttempts) return fd;
    // Refused listeners stay open in turned_down until the function returns, so the kernel cannot
    // pick their ports again.
    turned_down.emplace_back(fd);
  }
}

std::optional<LoopbackPair> loopback_pair(Role v4, Role v6, const std::string& token, const std::string& machine_id) {
  // A port just free on one family may be taken on the other: then another.
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::uint16_t port = 0;
    {
      // The probe binds with a port of the kernel's choice and holds it on IPv4 too, so the port
      // it reports was free on both; it is released at the end of this block.
      FakeDaemon probe({.ipv6 = true});
      if (!probe.ok()) return std::nullopt;
      port = probe.port();
    }
    LoopbackPair pair;
    pair.port = port;
    pair.v4 = loopback_listener(v4, false, port, token, machine_id);
    pair.v6 = loopback_listener(v6, true, port, token, machine_id);
    // A family with no listener still gets its port bound, so another test cannot take it.
    if (v4 == Role::Nothing) pair.held_v4 = hold_port(false, port);
    if (v6 == Role::Nothing) pair.held_v6 = hold_port(true, port);
    const auto ready = [](Role role, const std::unique_ptr<FakeDaemon>& l, const fileio::UniqueFd& held) {
      return role == Role::Nothing ? held.valid() : l->ok();
    };
    // When any side failed, this pair is dropped and a new port is tried, up to 50 times.
    if (ready(v4, pair.v4, pair.held_v4) && ready(v6, pair.v6, pair.held_v6)) return pair;
  }
  return std::nullopt;
}

void write_daemon_home(const std::string& home, const FakeDaemon& daemon, const std::string& token,
                       const std::string& machine_id) {
  // The config points at the daemon's listen address, the token file is written with mode 0600,
  // and the fernwick command is a script that exits 0.
  write_file(home + "/.fernwick/config.json", R"({"listen": ")" + daemon.listen_address() + R"("})");
  write_file(home + "/.fernwick/machine-id", machine_id + "\n");
  write_file(home + "/.fernwick/local-admin.token", token + "\n", 0600);
  write_script(home + "/bin/fernwick", "exit 0\n");
}

}  // namespace fernwick_desktop::testing
