// The SOCKS5 relay (RFC 1928, CONNECT without authentication): a listener
// on 127.0.0.1, one thread per relayed connection, and one eventfd that
// stop() makes readable for good, in every poll set, to end them all.
#include "dashboard_relay.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "dashboard_relay_internal.h"
#include "fileio.h"

namespace fernwick_desktop::dashboard_relay {

using Clock = std::chrono::steady_clock;
using fileio::UniqueFd;
using port_owners::Endpoint;
using port_owners::to_sockaddr;

class Relay {
 public:
  Router router;
  Teller teller;
  Limits limits;
  UniqueFd listener;
  UniqueFd wake;  // written once by stop() and never read: readable from then on
  std::uint16_t port = 0;
  std::thread acceptor;
  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Connection> connections;  // the acceptor's alone while it runs
  std::once_flag stopped;
  std::mutex tell_mutex;

  // Bumped by retire_open_connections. An upstream connection counts as
  // opened after a retirement only when its connect began after it.
  std::atomic<std::uint64_t> retirements{0};

  ~Relay() { stop(*this); }
  // Connection threads tell at the same time; the Teller need not care.
  void tell(std::string_view line) {
    if (!teller) return;
    std::lock_guard lock(tell_mutex);
    teller(line);
  }
};

namespace {

constexpr std::size_t kBuffer = 64 * 1024;

// SOCKS5 reply codes.
constexpr unsigned char kSucceeded = 0x00, kGeneralFailure = 0x01, kNotAllowed = 0x02, kNetworkUnreachable = 0x03,
                        kHostUnreachable = 0x04, kRefused = 0x05, kCommandNotSupported = 0x07,
                        kAddressTypeNotSupported = 0x08;

enum class Io { done, closed, timed_out, woken };

// Waits until `fd` has `events`, stop() is called, or `deadline` passes.
Io wait_for(int fd, short events, int wake, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Io::timed_out;
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 60'000)));
    if (n < 0 && errno != EINTR) return Io::closed;
    if (fds[1].revents) return Io::woken;
    if (n > 0) return Io::done;
  }
}

// Exactly `n` bytes and not one more: what the client sends after its
// request stays in the socket for the upstream.
Io read_exact(int fd, unsigned char* out, std::size_t n, int wake, Clock::time_point deadline) {
  for (std::size_t got = 0; got < n;) {
    ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
      continue;
    }
    if (r == 0) return Io::closed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Io::closed;
    if (Io w = wait_for(fd, POLLIN, wake, deadline); w != Io::done) return w;
  }
  return Io::done;
}

Io send_all(int fd, const unsigned char* data, std::size_t n, int wake, Clock::time_point deadline) {
  for (std::size_t sent = 0; sent < n;) {
    ssize_t r = ::send(fd, data + sent, n - sent, MSG_NOSIGNAL);
    if (r >= 0) {
      sent += static_cast<std::size_t>(r);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Io::closed;
    if (Io w = wait_for(fd, POLLOUT, wake, deadline); w != Io::done) return w;
  }
  return Io::done;
}

// A reply with the bound address `at` (zeros when there is none).
void reply(int client, unsigned char code, const std::optional<Endpoint>& at, int wake, Clock::time_point deadline) {
  unsigned char out[22] = {0x05, code, 0x00, 0x01};
  std::size_t length = 10;
  if (at && at->family == AF_INET6) {
    out[3] = 0x04;
    std::memcpy(out + 4, at->address.data(), 16);
    length = 22;
  } else if (at) {
    std::memcpy(out + 4, at->address.data(), 4);
  }
  std::uint16_t port = at ? at->port : 0;
  out[length - 2] = static_cast<unsigned char>(port >> 8);
  out[length - 1] = static_cast<unsigned char>(port & 0xff);
  send_all(client, out, length, wake, deadline);
}

// Letters, digits, '-', '.', '_': nothing else is in a host name, and a
// client that sends anything else is not the web view.
bool is_host_name(std::string_view host) {
  if (host.empty()) return false;
  for (unsigned char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string seconds_text(std::chrono::milliseconds d) { return fmt::format("{:g} s", d.count() / 1000.0); }

struct Request {
  std::string host;
  std::uint16_t port = 0;
};

// The greeting and the CONNECT request. Nothing: the client was answered if
// it could be, told about if it was refused, and is to be closed.
std::optional<Request> handshake(Relay& relay, int client, Clock::time_point deadline) {
  const int wake = relay.wake.get();
  unsigned char buf[256];
  auto read = [&](std::size_t n) {
    Io got = read_exact(client, buf, n, wake, deadline);
    if (got == Io::timed_out)
      relay.tell("dropped a client that sent no whole request within " + seconds_text(relay.limits.handshake));
    return got == Io::done;
  };
  auto refuse = [&](unsigned char code, std::string_view why) {
    reply(client, code, std::nullopt, wake, deadline);
    relay.tell(fmt::format("refused a client: {}", why));
  };

  if (!read(2)) return std::nullopt;
  if (buf[0] != 0x05) {
    relay.tell("refused a client: it does not speak SOCKS version 5");
    return std::nullopt;
  }
  std::size_t methods = buf[1];
  if (!read(methods)) return std::nullopt;
  if (std::memchr(buf, 0x00, methods) == nullptr) {
    const unsigned char none[2] = {0x05, 0xff};
    send_all(client, none, 2, wake, deadline);
    relay.tell("refused a client: it offers no method without authentication");
    return std::nullopt;
  }
  const unsigned char chosen[2] = {0x05, 0x00};
  if (send_all(client, chosen, 2, wake, deadline) != Io::done) return std::nullopt;

  if (!read(4)) return std::nullopt;
  const unsigned char version = buf[0], command = buf[1], reserved = buf[2], type = buf[3];
  if (version != 0x05) {
    relay.tell("refused a client: it does not speak SOCKS version 5");
    return std::nullopt;
  }
  Request request;
  if (type == 0x01 || type == 0x04) {
    const int family = type == 0x01 ? AF_INET : AF_INET6;
    const std::size_t size = type == 0x01 ? 4 : 16;
    if (!read(size + 2)) return std::nullopt;
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family, buf, text, sizeof text);
    request.host = text;
    request.port = static_cast<std::uint16_t>(buf[size] << 8 | buf[size + 1]);
  } else if (type == 0x03) {
    if (!read(1)) return std::nullopt;
    const std::size_t size = buf[0];
    if (!read(size + 2)) return std::nullopt;
    request.host.assign(reinterpret_cast<const char*>(buf), size);
    request.port = static_cast<std::uint16_t>(buf[size] << 8 | buf[size + 1]);
    if (!is_host_name(request.host)) {
      refuse(kHostUnreachable, "it names a host that is not a host name");
      return std::nullopt;
    }
  } else {
    refuse(kAddressTypeNotSupported, fmt::format("it names an address of unknown type {}", type));
    return std::nullopt;
  }
  if (command != 0x01) {
    refuse(kCommandNotSupported, fmt::format("it asks for command {}, not CONNECT", command));
    return std::nullopt;
  }
  if (reserved != 0x00) {
    refuse(kGeneralFailure, "its request has a reserved byte that is not zero");
    return std::nullopt;
  }
  return request;
}

std::optional<Endpoint> local_endpoint(int fd) {
  sockaddr_storage at{};
  socklen_t length = sizeof at;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) != 0) return std::nullopt;
  return port_owners::endpoint_from_sockaddr(reinterpret_cast<sockaddr*>(&at), length);
}

// The addresses of a destination the router leaves to us: an address as
// itself, a name as the system resolves it (as WebKit would have).
std::vector<Endpoint> addresses_of(const Request& request) {
  if (auto literal = port_owners::endpoint_from_text(request.host, request.port)) return {*literal};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  if (::getaddrinfo(request.host.c_str(), nullptr, &hints, &found) != 0) return {};
  std::vector<Endpoint> out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    auto at = port_owners::endpoint_from_sockaddr(a->ai_addr, a->ai_addrlen);
    if (!at) continue;
    at->port = request.port;
    out.push_back(*at);
  }
  ::freeaddrinfo(found);
  return out;
}

struct Connected {
  UniqueFd fd;
  int error = EHOSTUNREACH;  // of the last address tried, when none connected
  bool woken = false;
};

// The first address that takes a connection, each tried for `limit`.
Connected connect_first(const std::vector<Endpoint>& addresses, std::chrono::milliseconds limit, int wake) {
  Connected out;
  for (const Endpoint& to : addresses) {
    UniqueFd fd(::socket(to.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) {
      out.error = errno;
      continue;
    }
    sockaddr_storage at;
    socklen_t length = to_sockaddr(to, at);
    int rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&at), length);
    if (rc != 0 && errno != EINPROGRESS) {
      out.error = errno;
      continue;
    }
    if (rc != 0) {
      Io w = wait_for(fd.get(), POLLOUT, wake, Clock::now() + limit);
      if (w == Io::woken) {
        out.woken = true;
        return out;
      }
      if (w == Io::timed_out) {
        out.error = ETIMEDOUT;
        continue;
      }
      int error = 0;
      socklen_t size = sizeof error;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
      if (error != 0) {
        out.error = error;
        continue;
      }
    }
    out.fd = std::move(fd);
    return out;
  }
  return out;
}

unsigned char reply_for(int error) {
  switch (error) {
    case ECONNREFUSED: return kRefused;
    case ENETUNREACH: return kNetworkUnreachable;
    case EHOSTUNREACH:
    case ETIMEDOUT: return kHostUnreachable;
    default: return kGeneralFailure;
  }
}

// One direction of the relay: bytes read from `from` wait in `buffer` until
// `to` takes them.
struct Direction {
  int from;
  int to;
  std::unique_ptr<unsigned char[]> buffer = std::make_unique<unsigned char[]>(kBuffer);
  std::size_t head = 0, tail = 0;
  std::uint64_t sent = 0;  // bytes that went to `to`
  bool eof = false;   // `from` has no more to send
  bool done = false;  // and all of it went to `to`, whose writing side is shut
  bool pending() const { return head < tail; }
  bool wants_read() const { return !eof && !pending(); }
};

enum class Moved { ok, failed, retired };

// Moves what can move without blocking. `failed` on an error that ends the
// connection; `retired` when bytes came from the client of a connection
// whose upstream was opened before the last retirement (`opened_after` the
// count then), left in the buffer unsent.
Moved step(Direction& d, bool readable, const Relay* relay = nullptr, std::uint64_t opened_after = 0) {
  if (readable && d.wants_read()) {
    ssize_t n = ::recv(d.from, d.buffer.get(), kBuffer, 0);
    if (n > 0) {
      d.head = 0;
      d.tail = static_cast<std::size_t>(n);
      if (relay && relay->retirements.load() != opened_after) return Moved::retired;
    } else if (n == 0) {
      d.eof = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return Moved::failed;
    }
  }
  // Sent at once: most of the time the other side can take it, which saves
  // a poll round per chunk.
  while (d.pending()) {
    ssize_t n = ::send(d.to, d.buffer.get() + d.head, d.tail - d.head, MSG_NOSIGNAL);
    if (n > 0) {
      d.head += static_cast<std::size_t>(n);
      d.sent += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return Moved::failed;
  }
  if (d.eof && !d.pending() && !d.done) {
    // Half-close: the other side learns that no more is coming, and may
    // still answer.
    ::shutdown(d.to, SHUT_WR);
    d.done = true;
  }
  return Moved::ok;
}

enum class Pumped { ended, retired };

// Relays both ways until both directions are done, either side fails, or
// stop() is called (`ended`); or until the client sends bytes over an
// upstream opened before the last retirement (`retired`: they wait in
// `up`'s buffer). What the upstream sends back always arrives. `answered`:
// whether the upstream has sent something since the client last did.
Pumped pump(Relay& relay, Direction& up, Direction& down, std::uint64_t opened_after, bool& answered) {
  const int wake = relay.wake.get();
  // A socket both of whose directions are shut reports POLLHUP for good;
  // while nothing is wanted of it, it stays out of the poll set.
  bool hung_up[2] = {false, false};
  while (!(up.done && down.done)) {
    const int fds[2] = {up.from, down.from};
    pollfd set[3];
    for (int i = 0; i < 2; ++i) {
      const Direction& in = i == 0 ? up : down;    // reads from fds[i]
      const Direction& out = i == 0 ? down : up;   // writes to fds[i]
      short events = static_cast<short>((in.wants_read() ? POLLIN : 0) | (out.pending() ? POLLOUT : 0));
      set[i] = {events == 0 && hung_up[i] ? -1 : fds[i], events, 0};
    }
    set[2] = {wake, POLLIN, 0};
    if (::poll(set, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return Pumped::ended;
    }
    if (set[2].revents) return Pumped::ended;
    for (int i = 0; i < 2; ++i) {
      if (set[i].revents & (POLLERR | POLLNVAL)) return Pumped::ended;
      if ((set[i].revents & POLLHUP) && set[i].events == 0) hung_up[i] = true;
    }
    const bool client_readable = set[0].revents & (POLLIN | POLLHUP);
    const bool upstream_readable = set[1].revents & (POLLIN | POLLHUP);
    const std::uint64_t asked = up.sent, told = down.sent;
    Moved moved = step(up, client_readable, &relay, opened_after);
    if (moved == Moved::retired) return Pumped::retired;
    if (moved == Moved::failed || step(down, upstream_readable) == Moved::failed) return Pumped::ended;
    if (up.sent != asked) answered = false;
    if (down.sent != told) answered = true;
  }
  return Pumped::ended;
}

std::string destination_text(const Request& request) {
  if (request.host.find(':') != std::string::npos) return fmt::format("[{}]:{}", request.host, request.port);
  return fmt::format("{}:{}", request.host, request.port);
}

void no_delay(int fd) {
  // The relay passes on each chunk as it comes; the sender already chose
  // how to batch its bytes.
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// An upstream connection for `request`, its answering socket checked, and the count of retirements before its connect began
// (`opened_after`); or the reply code the client gets, the refusal told.
std::expected<UniqueFd, unsigned char> open_upstream(Relay& relay, const Request& request,
                                                     std::uint64_t& opened_after) {
  auto route = relay.router(request.host, request.port);
  if (!route) {
    relay.tell(route.error());
    return std::unexpected(kNotAllowed);
  }
  opened_after = relay.retirements.load();
  std::vector<Endpoint> addresses = route->addresses.empty() ? addresses_of(request) : route->addresses;
  Connected upstream = connect_first(addresses, relay.limits.connect, relay.wake.get());
  if (upstream.woken) return std::unexpected(kGeneralFailure);
  if (!upstream.fd.valid()) return std::unexpected(reply_for(upstream.error));
  // Another machine's socket passes unseen; one of this machine is vouched
  // for, whatever the destination.
  if (relay.limits.before_owner_check) relay.limits.before_owner_check();
  if (auto owner = port_owners::check_answering_fd(upstream.fd.get()); !owner) {
    relay.tell(fmt::format("{}: {}", destination_text(request), owner.error()));
    return std::unexpected(kNotAllowed);
  }
  no_delay(upstream.fd.get());
  return std::move(upstream.fd);
}

void serve(Relay& relay, UniqueFd client) {
  const int wake = relay.wake.get();
  const auto deadline = Clock::now() + relay.limits.handshake;
  auto request = handshake(relay, client.get(), deadline);
  if (!request) return;

  std::uint64_t opened_after = 0;
  auto upstream = open_upstream(relay, *request, opened_after);
  if (!upstream) {
    // The handshake's deadline may be long past after a slow connect; the
    // reply is a few bytes into an empty socket buffer.
    reply(client.get(), upstream.error(), std::nullopt, wake, Clock::now() + relay.limits.handshake);
    return;
  }
  no_delay(client.get());
  reply(client.get(), kSucceeded, local_endpoint(upstream->get()), wake, Clock::now() + relay.limits.handshake);
  Direction up{client.get(), upstream->get()}, down{upstream->get(), client.get()};
  bool answered = true;
  while (pump(relay, up, down, opened_after, answered) == Pumped::retired) {
    // The client sends its next request over a connection opened before a
    // proof made since: it goes over a new upstream connection, opened after
    // it, when the old one has answered what it was sent and has nothing
    // more on its way (as between two HTTP exchanges); otherwise the
    // connection ends, the request unsent.
    if (!answered || down.pending() || down.eof || up.eof) return;
    upstream->reset();
    upstream = open_upstream(relay, *request, opened_after);
    if (!upstream) return;
    up.to = upstream->get();
    down.from = upstream->get();
  }
}

// std::thread throws when the system cannot start one; that ends here.
template <class Body>
std::optional<std::thread> start_thread(const char* name, Body body) {
  try {
    return std::thread([name, body = std::move(body)]() mutable {
      ::pthread_setname_np(::pthread_self(), name);
      body();
    });
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

// Joins the connection threads that have ended.
void reap(Relay& relay) {
  auto& all = relay.connections;
  for (auto it = all.begin(); it != all.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = all.erase(it);
    } else {
      ++it;
    }
  }
}

void take(Relay& relay, UniqueFd client) {
  if (auto owner = port_owners::check_client_fd(client.get()); !owner) {
    relay.tell("refused a client: " + owner.error());
    return;
  }
  reap(relay);
  if (relay.connections.size() >= relay.limits.connections) {
    relay.tell(fmt::format("refused a client: {} connections are relayed already", relay.connections.size()));
    return;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto thread = start_thread("fernwick-socks", [&relay, client = std::move(client), done]() mutable {
    serve(relay, std::move(client));
    done->store(true);
  });
  if (!thread) {
    relay.tell("refused a client: no thread could be started for it");
    return;
  }
  relay.connections.push_back({std::move(*thread), std::move(done)});
}

void accept_loop(Relay& relay) {
  const int wake = relay.wake.get();
  for (;;) {
    pollfd set[2] = {{relay.listener.get(), POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(set, 2, -1) < 0 && errno != EINTR) return;
    if (set[1].revents) return;
    if (!(set[0].revents & POLLIN)) continue;
    int fd = ::accept4(relay.listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      take(relay, UniqueFd(fd));
    } else if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN && errno != EWOULDBLOCK) {
      // Out of descriptors or memory: back off a little rather than spin.
      pollfd w = {wake, POLLIN, 0};
      ::poll(&w, 1, 100);
    }
  }
}

}  // namespace

std::expected<std::shared_ptr<Relay>, std::string> start_with(Router router, Teller tell, Limits limits) {
  auto relay = std::make_shared<Relay>();
  relay->router = std::move(router);
  relay->teller = std::move(tell);
  relay->limits = std::move(limits);

  relay->listener = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!relay->listener.valid()) return std::unexpected("cannot open the relay's socket: " + fileio::os_error(errno));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof at;
  if (::bind(relay->listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(relay->listener.get(), SOMAXCONN) != 0 ||
      ::getsockname(relay->listener.get(), reinterpret_cast<sockaddr*>(&at), &length) != 0)
    return std::unexpected("cannot listen on 127.0.0.1: " + fileio::os_error(errno));
  relay->port = ntohs(at.sin_port);

  relay->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC));
  if (!relay->wake.valid()) return std::unexpected("cannot make the relay's wake-up: " + fileio::os_error(errno));
  auto acceptor = start_thread("fernwick-relay", [raw = relay.get()] { accept_loop(*raw); });
  if (!acceptor) return std::unexpected("cannot start the relay's thread");
  relay->acceptor = std::move(*acceptor);
  return relay;
}

std::expected<std::shared_ptr<Relay>, std::string> start(Router router, Teller tell) {
  return start_with(std::move(router), std::move(tell), Limits{});
}

std::uint16_t port(const Relay& relay) { return relay.port; }

std::string proxy_uri(const Relay& relay) { return fmt::format("socks5://127.0.0.1:{}", relay.port); }

void retire_open_connections(Relay& relay) { relay.retirements.fetch_add(1); }

// Not from one of the relay's own threads (the router, the teller): it
// waits for them. A connection in its router call or resolving a name ends
// once that returns.
void stop(Relay& relay) {
  std::call_once(relay.stopped, [&relay] {
    if (relay.wake.valid()) {
      const std::uint64_t one = 1;
      (void)!::write(relay.wake.get(), &one, sizeof one);
    }
    if (relay.acceptor.joinable()) relay.acceptor.join();
    // The acceptor has ended: its list is ours now.
    for (auto& connection : relay.connections) connection.thread.join();
    relay.connections.clear();
    relay.listener.reset();
  });
}

}  // namespace fernwick_desktop::dashboard_relay
