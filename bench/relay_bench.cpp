// What the dashboard relay adds to a poll of the dashboard: round trips of a
// small JSON answer from an HTTP/1.1 keep-alive server on 127.0.0.1, made
// directly (the reference) and through the relay, in the same run. Fresh
// connections count everything a new one costs (connect, for the relay also
// the SOCKS5 handshake, its owner look-ups and its connection thread); a
// kept connection counts one request and its answer. Direct and relayed
// samples take turns, each starting every other round, so neither gains
// from going first. The relay sends "localhost" to the server's address as
// the dashboard's destination, as the program does.
// Run: build/bench/relay_bench [rounds]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "dashboard_relay.h"

namespace {

using namespace fernwick_desktop;
using Clock = std::chrono::steady_clock;

const std::string kBody =
    R"({"version":"0.36.1","state":"running","uptime_seconds":86400,"peers":3,"last_sync":"2024-05-01T12:00:00Z"})";
const std::string kAnswer = fmt::format(
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nCache-Control: no-store\r\n\r\n{}",
    kBody.size(), kBody);
const std::string kRequest =
    "GET /api/status HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer admin-token\r\nAccept: */*\r\n\r\n";

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

void send_all(int fd, const std::string& data) {
  for (std::size_t sent = 0; sent < data.size();) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) fail("send");
    sent += static_cast<std::size_t>(n);
  }
}

void receive_exactly(int fd, std::size_t n) {
  char buf[4096];
  while (n > 0) {
    ssize_t got = ::recv(fd, buf, std::min(n, sizeof buf), 0);
    if (got <= 0) fail("recv");
    n -= static_cast<std::size_t>(got);
  }
}

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) fail("connect");
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// The HTTP server: one thread per connection, each request answered at
// once; requests have no body, so a request ends at its blank line.
class Server {
 public:
  Server() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener_, SOMAXCONN) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &length) != 0)
      fail("listen");
    port_ = ntohs(at.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;  // shut down
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::lock_guard lock(mutex_);
        served_.emplace_back([fd] { serve(fd); });
      }
    });
  }
  ~Server() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    for (auto& t : served_) t.join();  // each ends when its client closes
  }
  std::uint16_t port() const { return port_; }

 private:
  static void serve(int fd) {
    std::string pending;
    char buf[4096];
    for (;;) {
      std::size_t end;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
          ::close(fd);
          return;
        }
        pending.append(buf, static_cast<std::size_t>(n));
      }
      pending.erase(0, end + 4);
      send_all(fd, kAnswer);
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> served_;
};

void round_trip(int fd) {
  send_all(fd, kRequest);
  receive_exactly(fd, kAnswer.size());
}

// A connection through the relay, opened as GLib's SOCKS5 client does.
int open_relayed(std::uint16_t relay_port, std::uint16_t server_port) {
  int fd = connect_to(relay_port);
  send_all(fd, std::string("\x05\x01\x00", 3));
  receive_exactly(fd, 2);
  send_all(fd, std::string("\x05\x01\x00\x03\x09localhost", 14) +
                   std::string{static_cast<char>(server_port >> 8), static_cast<char>(server_port & 0xff)});
  char reply[10];
  for (std::size_t got = 0; got < sizeof reply;) {
    ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
    if (n <= 0) fail("the relay's reply");
    got += static_cast<std::size_t>(n);
  }
  if (reply[1] != 0) {
    std::fprintf(stderr, "the relay refused the connection (reply %d)\n", reply[1]);
    std::exit(1);
  }
  return fd;
}

double seconds_of(const auto& work) {
  auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Figures {
  std::vector<double> direct, relayed;
};

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

void print(const char* label, const Figures& f) {
  double d50 = quantile(f.direct, 0.5), r50 = quantile(f.relayed, 0.5);
  double d90 = quantile(f.direct, 0.9), r90 = quantile(f.relayed, 0.9);
  std::printf("  %-16s %9.1f us %9.1f us %+10.1f us   %9.1f us %9.1f us\n", label, d50 * 1e6, r50 * 1e6,
              (r50 - d50) * 1e6, d90 * 1e6, r90 * 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
  const int warm_up = 50;
  Server server;
  const std::uint16_t server_port = server.port();
  const auto to = *port_owners::endpoint_from_text("127.0.0.1", server_port);
  auto relay = dashboard_relay::start(
      [to](std::string_view host, std::uint16_t) -> std::expected<dashboard_relay::Upstream, std::string> {
        if (host != "localhost") return std::unexpected("not the dashboard");
        return dashboard_relay::Upstream{{to}};
      },
      [](std::string_view line) { std::fprintf(stderr, "relay: %.*s\n", static_cast<int>(line.size()), line.data()); });
  if (!relay) {
    std::fprintf(stderr, "%s\n", relay.error().c_str());
    return 1;
  }
  const std::uint16_t relay_port = dashboard_relay::port(**relay);

  auto fresh_direct = [&] {
    int fd = connect_to(server_port);
    round_trip(fd);
    ::close(fd);
  };
  auto fresh_relayed = [&] {
    int fd = open_relayed(relay_port, server_port);
    round_trip(fd);
    ::close(fd);
  };
  const int kept_direct = connect_to(server_port);
  const int kept_relayed = open_relayed(relay_port, server_port);

  Figures fresh, kept;
  for (int i = -warm_up; i < rounds; ++i) {
    double d, r;
    if (i % 2 == 0) {
      d = seconds_of(fresh_direct);
      r = seconds_of(fresh_relayed);
    } else {
      r = seconds_of(fresh_relayed);
      d = seconds_of(fresh_direct);
    }
    double kd, kr;
    if (i % 2 == 0) {
      kd = seconds_of([&] { round_trip(kept_direct); });
      kr = seconds_of([&] { round_trip(kept_relayed); });
    } else {
      kr = seconds_of([&] { round_trip(kept_relayed); });
      kd = seconds_of([&] { round_trip(kept_direct); });
    }
    if (i < 0) continue;
    fresh.direct.push_back(d);
    fresh.relayed.push_back(r);
    kept.direct.push_back(kd);
    kept.relayed.push_back(kr);
  }
  ::close(kept_direct);
  ::close(kept_relayed);
  dashboard_relay::stop(**relay);

  std::printf(
      "A %zu-byte JSON answer over HTTP/1.1 on 127.0.0.1, %d rounds, direct and relayed in turn:\n"
      "                   median: direct     relayed   difference      90th: direct     relayed\n",
      kBody.size(), rounds);
  print("fresh connection", fresh);
  print("kept connection", kept);
  std::printf("  (the relayed median should be under 1000 us more than the direct one)\n");
  return 0;
}
