/*
 * Exercises the dashboard relay, a SOCKS5 server on loopback that carries a client's CONNECT to an
 * upstream chosen by a Router. Each test starts a relay through start_with with a router lambda, a
 * RelayLines that collects the lines the relay tells, and optional Limits, then drives it with raw
 * sockets and the small SOCKS5 client open_through. Loopback listeners stand in for destinations,
 * so a test can check the reply bytes, what each destination received or whether it was connected
 * at all, and the lines told. Tests that need a second user fork a NobodyChild, pass ports and
 * readiness over pipes, and skip without root. Limits supplies the connection cap, the handshake
 * deadline and a before_owner_check hook that lets a test pause a connection at that step.
 */
#include "dashboard_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dashboard_relay_internal.h"
#include "fileio.h"
#include "support/fake_daemon.h"
#include "support/relay_client.h"
#include "support/test_util.h"

namespace fernwick_desktop::dashboard_relay {
namespace {

using namespace std::chrono_literals;
using fileio::UniqueFd;
using port_owners::Endpoint;
using port_owners::to_sockaddr;
using testing::accept_from;
using testing::connect_to;
using testing::kSocksChosen;
using testing::kSocksGreeting;
using testing::readable_within;
using testing::receive;
using testing::receive_to_end;
using testing::RelayLines;
using testing::send_text;
using testing::socks_address_request;
using testing::socks_name_request;
using testing::socks_refusal;

// How long what must happen may take; never waited out when it happens.
constexpr auto kPatience = 10s;

// --- Plain sockets on loopback -------------------------------------------

Endpoint loopback(int family, std::uint16_t port) {
  return *port_owners::endpoint_from_text(family == AF_INET ? "127.0.0.1" : "::1", port);
}

// A socket bound to the loopback address of `family`; listening unless told
// otherwise. Not valid when the port is taken.
UniqueFd bound_to(int family, std::uint16_t port, bool listening = true) {
  // Port 0 lets the kernel choose a free port; port_of reads back which one.
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  if (family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  sockaddr_storage at;
  socklen_t length = to_sockaddr(loopback(family, port), at);
  // A failed socket call leaves fd invalid, so bind fails too and the empty fd is returned.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), length) != 0) return {};
  if (listening && ::listen(fd.get(), 16) != 0) return {};
  return fd;
}

// Reads the far end of the socket when `peer` is set, its local end otherwise; nullopt when the
// kernel call fails.
std::optional<Endpoint> address_of(int fd, bool peer) {
  sockaddr_storage at{};
  socklen_t length = sizeof at;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&at), &length)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
  if (rc != 0) return std::nullopt;
  return port_owners::endpoint_from_sockaddr(reinterpret_cast<sockaddr*>(&at), length);
}

// For a socket bound to port 0 this is the port the kernel assigned.
std::uint16_t port_of(int fd) { return address_of(fd, false).value_or(Endpoint{}).port; }

// A listener polls readable only while a connection waits to be accepted, so a zero wait tells
// whether anything has connected since the last accept.
bool has_pending_connection(int listener) { return readable_within(listener, 0ms); }

// --- A SOCKS5 client -------------------------------------------------------

struct Reply {
  // Two bytes: the SOCKS version and the method the relay picked, compared whole against
  // kSocksChosen.
  std::string method;  // the relay's choice of method
  // Stays -1 when no four-byte reply head arrived, as when the relay closes instead of answering.
  int code = -1;
  // Set only when the whole address and port of the reply arrived.
  std::optional<Endpoint> bound;
};

struct Opened {
  UniqueFd fd;
  Reply reply;
};

// Asks the relay for `request` as GLib does, greeting and request each
// waiting for its answer; `pipelined` sends both at once, and `after` right
// behind them.
Opened open_through(const Relay& relay, const std::string& request, bool pipelined = false,
                    const std::string& after = "") {
  // The client always reaches the relay over IPv4, whatever the destination's family.
  Opened out{connect_to(loopback(AF_INET, port(relay))), {}};
  const int fd = out.fd.get();
  if (pipelined) {
    // Greeting, request and `after` leave in one write, so the relay must keep what it read past
    // the greeting and take the request from it.
    send_text(fd, kSocksGreeting + request + after);
    out.reply.method = receive(fd, 2);
  } else {
    // Unpipelined, the request goes only once the method reply is read.
    send_text(fd, kSocksGreeting);
    out.reply.method = receive(fd, 2);
    send_text(fd, request + after);
  }
  // The reply head is version, code, a reserved byte and the address type; type 4 is IPv6 with a
  // 16-byte address, any other type is read as a 4-byte IPv4 one, and either is followed by a
  // 2-byte port.
  std::string head = receive(fd, 4);
  if (head.size() < 4) return out;
  out.reply.code = static_cast<unsigned char>(head[1]);
  const bool v6 = head[3] == 4;
  std::string rest = receive(fd, v6 ? 18 : 6);
  if (rest.size() == (v6 ? 18u : 6u)) {
    Endpoint at{v6 ? AF_INET6 : AF_INET, {}, 0};
    std::memcpy(at.address.data(), rest.data(), v6 ? 16 : 4);
    // The port is big-endian: bytes 0x1f and 0x90 give 0x1f90 = 8080.
    at.port = static_cast<std::uint16_t>(static_cast<unsigned char>(rest[v6 ? 16 : 4]) << 8 |
                                         static_cast<unsigned char>(rest[v6 ? 17 : 5]));
    out.reply.bound = at;
  }
  return out;
}

// --- The relay's side ------------------------------------------------------

// Every destination goes to `to`, as the router of a dashboard would send it.
Router always_to(const Endpoint& to) {
  // The name and port asked for are ignored; the Upstream lists only `to`.
  return [to](std::string_view, std::uint16_t) -> std::expected<Upstream, std::string> { return Upstream{{to}}; };
}

std::shared_ptr<Relay> start_relay(Router router, RelayLines& lines, Limits limits = {}) {
  // A failed start is recorded with the relay's message and yields nullptr, so callers follow with
  // ASSERT_TRUE.
  auto relay = start_with(std::move(router), lines.teller(), std::move(limits));
  EXPECT_TRUE(relay) << relay.error();
  return relay ? *relay : nullptr;
}

// The relay's threads alive in this process, by the names it gives them.
int relay_threads() {
  int count = 0;
  // Each /proc/self/task entry is one thread of this process, and its comm file holds that
  // thread's name.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    auto name = testing::read_file(task.path() / "comm");
    // Matched by prefix, so the newline ending a comm file does not matter.
    if (name && (name->starts_with("fernwick-relay") || name->starts_with("fernwick-socks"))) ++count;
  }
  return count;
}

std::string pattern(std::size_t size, char seed) {
  std::string out(size, '\0');
  // The % binds before the +: byte i is seed plus (i * 7) mod 251, so i = 40 gives seed + 29,
  // since 280 mod 251 = 29.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + i * 7 % 251);
  return out;
}

// --- Who may use the relay, and where it goes -------------------------------

TEST(DashboardRelay, ServesOnlyClientsOfThisUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  int to_child[2];
  // The pipe carries the relay's port to the child, which is forked before the relay exists.
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  const std::string hello = kSocksGreeting + socks_name_request("localhost", 8825);
  // Forked before the relay starts its threads.
  testing::NobodyChild other([&] {
    std::uint16_t relay_port = 0;
    // The exit code tells the parent where the child stopped: 10 no port, 11 no connection, 12 no
    // close in time, 13 an answer.
    if (::read(to_child[0], &relay_port, sizeof relay_port) != sizeof relay_port) return 10;
    UniqueFd fd = connect_to(loopback(AF_INET, relay_port));
    if (!fd.valid()) return 11;
    send_text(fd.get(), hello);
    if (!readable_within(fd.get(), kPatience)) return 12;
    char c;
    ssize_t n = ::recv(fd.get(), &c, 1, 0);
    // Success for the child is EOF or a reset without a single byte of answer.
    return n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 13;
  });
  ::close(to_child[0]);
  UniqueFd server = bound_to(AF_INET, 0);
  std::atomic<int> routed{0};
  RelayLines lines;
  auto relay = start_relay(
      [&, to = loopback(AF_INET, port_of(server.get()))](std::string_view, std::uint16_t) {
        ++routed;
        return std::expected<Upstream, std::string>(Upstream{{to}});
      },
      lines);
  ASSERT_TRUE(relay);
  const std::uint16_t relay_port = port(*relay);
  // The child blocks in its read until this port arrives.
  EXPECT_EQ(::write(to_child[1], &relay_port, sizeof relay_port), static_cast<ssize_t>(sizeof relay_port));
  ::close(to_child[1]);
  // go() waits for the child and gives its exit status, or nothing when the other user cannot be
  // run here.
  auto status = other.go();
  if (!status) GTEST_SKIP() << "uid 65534 is out of reach here";
  EXPECT_EQ(*status, 0) << "13: the other user's client got an answer; 12: it was not closed";
  EXPECT_EQ(routed.load(), 0);
  // Exactly one line is told, naming the other client's uid.
  EXPECT_EQ(lines.take(), std::vector<std::string>{"refused a client: a client of another user (uid 65534)"});

  // This user's client, on the same relay, is served.
  auto own = open_through(*relay, socks_name_request("localhost", 8825));
  EXPECT_EQ(own.reply.code, 0);
  EXPECT_TRUE(accept_from(server.get()).valid());
}

// Another user's socket answers a port of this machine: while its listener
// is open, and after it closed with the accepted connection kept. The client
// sends its request with the token right behind it; none of it may arrive,
// whether the router names the address (the dashboard's) or the relay reads
// the one the client names (a page of a former dashboard origin still
// polling it, say).
TEST(DashboardRelay, ADestinationHeldByAnotherUserGetsNotOneByte) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  struct Case {
    const char* what;
    bool close_listener;
    bool routed;
  };
  // Two ways the destination is chosen, each with the other user's listener open or closed behind
  // an accepted connection.
  for (const Case c : {Case{"routed, its listener open", false, true},
                       Case{"routed, its listener closed, the connection kept", true, true},
                       Case{"as the client names it, its listener open", false, false},
                       Case{"as the client names it, its listener closed, the connection kept", true, false}}) {
    SCOPED_TRACE(c.what);
    int port_pipe[2], ready_pipe[2];
    ASSERT_EQ(::pipe2(port_pipe, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(ready_pipe, O_CLOEXEC), 0);
    // Each pipe end is owned by a UniqueFd, so it closes on every way out of the iteration.
    UniqueFd port_in(port_pipe[0]), port_out(port_pipe[1]), ready_in(ready_pipe[0]), ready_out(ready_pipe[1]);
    testing::NobodyChild other([&] {
      // The child listens as the other user on a kernel-chosen port and reports that port.
      UniqueFd listener = bound_to(AF_INET, 0);
      const std::uint16_t their_port = port_of(listener.get());
      if (::write(port_out.get(), &their_port, sizeof their_port) != sizeof their_port) return 10;
      UniqueFd connection = accept_from(listener.get());
      if (!connection.valid()) return 11;
      // With the listener closed, only the accepted connection still holds the port for the other
      // user.
      if (c.close_listener) listener.reset();
      if (::write(ready_out.get(), "r", 1) != 1) return 10;
      // Counts what arrives until the relay closes its end.
      auto got = receive_to_end(connection.get());
      if (!got) return 12;
      return got->empty() ? 0 : 13;
    });
    // With the parent's write ends gone, a child that exits early shows as EOF on the parent's
    // reads instead of a hang.
    port_out.reset();
    ready_out.reset();
    std::optional<int> status;
    // go() runs on its own thread because the child first blocks in accept until the relay
    // connects.
    std::thread waiter([&] { status = other.go(); });
    std::uint16_t their_port = 0;
    if (!readable_within(port_in.get(), kPatience) ||
        ::read(port_in.get(), &their_port, sizeof their_port) != sizeof their_port) {
      waiter.join();
      if (!status) GTEST_SKIP() << "uid 65534 is out of reach here";
      FAIL() << "the other user's listener did not start: " << *status;
    }

    Limits limits;
    // In the closing cases the owner check first waits for the child's ready byte, so it runs only
    // after the listener has gone.
    limits.before_owner_check = [&, close = c.close_listener] {
      char ready;
      if (close && readable_within(ready_in.get(), kPatience)) (void)!::read(ready_in.get(), &ready, 1);
    };
    RelayLines lines;
    {
      // Not routed, the relay reads the address the client names, as WebKit
      // would have connected it.
      const Endpoint theirs = loopback(AF_INET, their_port);
      // Routed, the router names the other user's port; otherwise it returns an empty Upstream and
      // the relay connects to the address in the request.
      Router router = c.routed ? always_to(theirs)
                                : Router([](std::string_view, std::uint16_t) -> std::expected<Upstream, std::string> {
                                    return Upstream{};
                                  });
      auto relay = start_relay(std::move(router), lines, std::move(limits));
      ASSERT_TRUE(relay);
      auto client = connect_to(loopback(AF_INET, port(*relay)));
      // Greeting, request and an HTTP request carrying a token go in one write, so the relay
      // already holds the token when it decides.
      send_text(client.get(), kSocksGreeting +
                                  (c.routed ? socks_name_request("localhost", 8825) : socks_address_request(theirs)) +
                                  "GET /api/status HTTP/1.1\r\nAuthorization: Bearer admin-token\r\n\r\n");
      // The client gets the method choice, a refusal with code 2, and the close, and nothing more.
      EXPECT_EQ(receive_to_end(client.get()), kSocksChosen + socks_refusal(2));
    }
    // The block above has ended, so the relay is gone before the child's result is read.
    waiter.join();
    EXPECT_EQ(status, 0) << "13: bytes reached the other user's socket; 12: the relay kept it open";
    // The line names the destination as the client asked for it: the name when routed, the literal
    // address otherwise.
    const std::string asked = c.routed ? "localhost:8825" : fmt::format("127.0.0.1:{}", their_port);
    EXPECT_EQ(lines.take(), std::vector<std::string>{fmt::format(
                                "{}: another user (uid 65534) holds port {} on this machine", asked, their_port)});
  }
}

// A listener on 127.0.0.1:`port` that may share the port with a held,
// idle socket (testing::hold_port); not valid when it cannot listen there.
UniqueFd reusable_listener(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage at;
  socklen_t length = to_sockaddr(loopback(AF_INET, port), at);
  // An empty fd is returned when binding or listening fails, so callers check valid().
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), length) != 0 || ::listen(fd.get(), 16) != 0) return {};
  return fd;
}

// The owner of the dashboard's destination is asked at each connection, not once
// for the destination: the first connection meets the user's own listener
// and is relayed; the port then passes to another user, and the next
// connection to the same destination, the token right behind its request,
// gets not one byte.
TEST(DashboardRelay, EachGuardedConnectionIsCheckedNotOnlyTheFirst) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  int port_pipe[2], ready_pipe[2];
  ASSERT_EQ(::pipe2(port_pipe, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(ready_pipe, O_CLOEXEC), 0);
  UniqueFd port_in(port_pipe[0]), port_out(port_pipe[1]), ready_in(ready_pipe[0]), ready_out(ready_pipe[1]);
  testing::NobodyChild other([&] {
    std::uint16_t port = 0;
    // The child learns the port only after the parent has served a first connection on it; EOF on
    // the pipe instead ends it with code 10.
    if (!readable_within(port_in.get(), kPatience) || ::read(port_in.get(), &port, sizeof port) != sizeof port)
      return 10;
    // Binds the port number the parent used, beside the idle socket that hold_port keeps on it.
    UniqueFd listener = reusable_listener(port);
    if (!listener.valid()) return 14;
    if (::write(ready_out.get(), "r", 1) != 1) return 10;
    UniqueFd connection = accept_from(listener.get());
    if (!connection.valid()) return 11;
    // The relay's close, or a byte of the request.
    if (!readable_within(connection.get(), kPatience)) return 12;
    char byte;
    // 13 when a byte of the request arrives, 0 when the relay closes first.
    return ::recv(connection.get(), &byte, 1, 0) > 0 ? 13 : 0;
  });
  port_in.reset();
  ready_out.reset();
  std::optional<int> status;
  std::thread waiter([&] { status = other.go(); });
  // The child's result once it ends; without its port it ends at once. Also
  // on the way out of a failed assertion.
  const auto child_result = [&] {
    port_out.reset();
    if (waiter.joinable()) waiter.join();
    return status;
  };
  // Ending is declared after waiter, so it is destroyed first and joins the thread before
  // std::thread's destructor could meet it still joinable; a later call to child_result skips the
  // join.
  struct Ending {
    const decltype(child_result)& end;
    ~Ending() { end(); }
  } ending{child_result};

  // Both this listener and the child's set SO_REUSEADDR, so the child can bind the number this one
  // frees.
  UniqueFd mine = reusable_listener(0);
  ASSERT_TRUE(mine.valid());
  const Endpoint dashboard = loopback(AF_INET, port_of(mine.get()));
  const std::string request = "GET /api/status HTTP/1.1\r\nAuthorization: Bearer admin-token\r\n\r\n";
  RelayLines lines;
  auto relay = start_relay(always_to(dashboard), lines);
  ASSERT_TRUE(relay);

  {
    // The first connection, its request pipelined, is relayed whole to this user's listener.
    auto first = open_through(*relay, socks_name_request("localhost", dashboard.port), true, request);
    EXPECT_EQ(first.reply.code, 0) << ::testing::PrintToString(lines.take());
    UniqueFd served = accept_from(mine.get());
    ASSERT_TRUE(served.valid());
    EXPECT_EQ(receive(served.get(), request.size()), request);
  }
  // The port is held from other tests while it changes hands.
  mine.reset();
  // hold_port keeps the number taken between this close and the child's bind.
  UniqueFd held = testing::hold_port(false, dashboard.port);
  ASSERT_TRUE(held.valid()) << "the port was taken by someone else";
  // Only now is the child told the port; it answers on ready_in once it listens.
  ASSERT_EQ(::write(port_out.get(), &dashboard.port, sizeof dashboard.port),
            static_cast<ssize_t>(sizeof dashboard.port));
  if (!readable_within(ready_in.get(), kPatience)) {
    auto result = child_result();
    if (!result) GTEST_SKIP() << "uid 65534 is out of reach here";
    FAIL() << "the other user's listener did not start: " << *result;
  }

  // Same destination, a new connection: it is refused with code 2 and not a byte of the request
  // reaches the child.
  auto client = connect_to(loopback(AF_INET, port(*relay)));
  send_text(client.get(), kSocksGreeting + socks_name_request("localhost", dashboard.port) + request);
  EXPECT_EQ(receive_to_end(client.get()), kSocksChosen + socks_refusal(2));
  // Dropping the relay closes anything it still has open, so the child's wait ends before its
  // result is read.
  relay.reset();
  EXPECT_EQ(child_result(), 0) << "13: bytes reached the other user's socket; 12: the relay kept it open";
  EXPECT_EQ(lines.take(), std::vector<std::string>{fmt::format(
                              "localhost:{0}: another user (uid 65534) holds port {0} on this machine", dashboard.port)});
}

// "localhost" has two loopback addresses; the router's choice is the only
// one reached, whichever it is.
TEST(DashboardRelay, ANameGoesOnlyWhereTheRouterSendsIt) {
  if (!testing::has_ipv6_loopback()) GTEST_SKIP() << "no ::1 here, so no second address to reach by mistake";
  UniqueFd v4, v6;
  // The kernel picks the IPv4 port and the IPv6 bind of the same number may fail, so up to 50
  // pairs are tried, each try replacing the last pair.
  for (int attempt = 0; attempt < 50 && !v6.valid(); ++attempt) {
    v4 = bound_to(AF_INET, 0);
    v6 = bound_to(AF_INET6, port_of(v4.get()));
  }
  ASSERT_TRUE(v6.valid()) << "no port free on both loopback addresses";
  const std::uint16_t shared_port = port_of(v4.get());
  for (int routed : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(routed == AF_INET ? "routed to 127.0.0.1" : "routed to ::1");
    const int target = routed == AF_INET ? v4.get() : v6.get();
    const int decoy = routed == AF_INET ? v6.get() : v4.get();
    RelayLines lines;
    auto relay = start_relay(
        [&](std::string_view host, std::uint16_t port) -> std::expected<Upstream, std::string> {
          // Anything but the dashboard's name and port is refused, so a connect that fell back on
          // the name would fail the test.
          if (host != "localhost" || port != shared_port) return std::unexpected("not the dashboard");
          return Upstream{{loopback(routed, port)}};
        },
        lines);
    ASSERT_TRUE(relay);
    auto opened = open_through(*relay, socks_name_request("localhost", shared_port));
    ASSERT_EQ(opened.reply.code, 0) << ::testing::PrintToString(lines.take());
    ASSERT_TRUE(opened.reply.bound);
    // The reply's address family shows which loopback address the relay connected.
    EXPECT_EQ(opened.reply.bound->family, routed);
    UniqueFd served = accept_from(target);
    ASSERT_TRUE(served.valid());
    send_text(opened.fd.get(), "ping");
    EXPECT_EQ(receive(served.get(), 4), "ping");
    // The other address's listener must have no connection waiting.
    EXPECT_FALSE(has_pending_connection(decoy));
  }
}

// --- Relaying ------------------------------------------------------------------

// A long-lived exchange both ways (a WebSocket's pattern), a megabyte each
// way, and a half-close: the client stops writing, the server still answers.
TEST(DashboardRelay, ALongTwoWayExchangeAndAHalfClosePass) {
  const bool has_v6 = testing::has_ipv6_loopback();
  UniqueFd v4 = bound_to(AF_INET, 0);
  UniqueFd v6 = has_v6 ? bound_to(AF_INET6, 0) : UniqueFd();
  const Endpoint at4 = loopback(AF_INET, port_of(v4.get()));
  struct Case {
    const char* what;
    std::string request;
    Upstream upstream;
    bool pipelined;
    int listener;
  };
  // An empty Upstream leaves the connect to the relay: to the literal address, or to the name it
  // resolves itself.
  std::vector<Case> cases = {
      {"an IPv4 address the relay connects itself", socks_address_request(at4), {}, false, v4.get()},
      {"a name sent to the proven address, the first message right behind the request",
       socks_name_request("localhost", at4.port), Upstream{{at4}}, true, v4.get()},
      {"a name the relay resolves itself", socks_name_request("localhost", at4.port), {}, false, v4.get()},
  };
  if (has_v6)
    cases.push_back({"an IPv6 address", socks_address_request(loopback(AF_INET6, port_of(v6.get()))), {}, false, v6.get()});
  const int rounds = 5;
  // Two different streams of 1 << 20 = 1048576 bytes, so a byte from the wrong side or out of
  // place shows in the comparison.
  const std::string from_client = pattern(1 << 20, 'c'), from_server = pattern(1 << 20, 's');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RelayLines lines;
    auto relay = start_relay([up = c.upstream](std::string_view, std::uint16_t) { return std::expected<Upstream, std::string>(up); },
                             lines);
    ASSERT_TRUE(relay);

    // The server's side: what it saw, checked once it is done.
    std::optional<Endpoint> client_seen;
    std::vector<std::string> questions;
    std::optional<std::string> rest;
    // The destination's side; its results are read only after join, which orders them after the
    // thread's writes.
    std::thread server([&] {
      UniqueFd fd = accept_from(c.listener);
      if (!fd.valid()) return;
      client_seen = address_of(fd.get(), true);
      for (int i = 0; i < rounds; ++i) {
        const std::string question = fmt::format("question {}", i);
        questions.push_back(receive(fd.get(), question.size()));
        send_text(fd.get(), fmt::format("answer {}", i));
      }
      // receive_to_end returns only once the client's half-close has come through the relay, and
      // only then does the server send its megabyte.
      rest = receive_to_end(fd.get());
      if (rest) send_text(fd.get(), from_server);
    });

    EXPECT_EQ(proxy_uri(*relay), fmt::format("socks5://127.0.0.1:{}", port(*relay)));
    // In the pipelined case the first question rides right behind the request, so the loop below
    // skips sending it.
    auto opened = open_through(*relay, c.request, c.pipelined, c.pipelined ? "question 0" : "");
    EXPECT_EQ(opened.reply.method, kSocksChosen);
    EXPECT_EQ(opened.reply.code, 0);
    const int fd = opened.fd.get();
    for (int i = 0; i < rounds; ++i) {
      if (i > 0 || !c.pipelined) send_text(fd, fmt::format("question {}", i));
      const std::string answer = fmt::format("answer {}", i);
      EXPECT_EQ(receive(fd, answer.size()), answer);
    }
    // The whole megabyte goes before the client reads; the server is reading it to the end
    // meanwhile.
    send_text(fd, from_client);
    ::shutdown(fd, SHUT_WR);
    // Reads until the server's close, which reaches the client only after all of the server's
    // data.
    auto answer = receive_to_end(fd);
    server.join();

    EXPECT_EQ(questions.size(), static_cast<std::size_t>(rounds));
    for (std::size_t i = 0; i < questions.size(); ++i) EXPECT_EQ(questions[i], fmt::format("question {}", i));
    ASSERT_TRUE(rest) << "the server never learnt that the client stopped writing";
    EXPECT_TRUE(*rest == from_client) << "the server got " << rest->size() << " bytes";
    ASSERT_TRUE(answer) << "the client never learnt that the server finished";
    EXPECT_TRUE(*answer == from_server) << "the client got " << answer->size() << " bytes";
    // The reply names the relay's end of the upstream connection.
    EXPECT_EQ(opened.reply.bound, client_seen);
    // A served connection tells no lines.
    EXPECT_EQ(lines.take(), std::vector<std::string>{});
  }
}

TEST(DashboardRelay, RefusesWhatItDoesNotServe) {
  UniqueFd server = bound_to(AF_INET, 0);
  // Connecting to a bound socket that does not listen is refused, which gives the last case below.
  UniqueFd closed = bound_to(AF_INET, 0, false);  // bound, so nobody else takes its port, and refusing
  const Endpoint own = loopback(AF_INET, port_of(server.get()));
  const Endpoint refusing = loopback(AF_INET, port_of(closed.get()));
  // The mutex guards `routed`, written from the router and read by the test.
  std::mutex mutex;
  std::vector<std::string> routed;
  RelayLines lines;
  auto relay = start_relay(
      [&](std::string_view host, std::uint16_t) -> std::expected<Upstream, std::string> {
        std::lock_guard lock(mutex);
        routed.emplace_back(host);
        if (host == "refused.example") return std::unexpected("refused.example is not for the web view");
        return Upstream{{host == "closed.example" ? refusing : own}};
      },
      lines);
  ASSERT_TRUE(relay);

  struct Case {
    const char* what;
    std::string sent;
    std::string answer;  // every byte before the relay closed the connection
    std::string line;    // told, if anything
  };
  const std::string not_a_host = "refused a client: it names a host that is not a host name";
  // All cases before the last two are refused before any router call, as the final check of
  // `routed` shows; a host name must be non-empty printable ASCII without a space, colon, slash or
  // percent sign.
  const Case cases[] = {
      {"a greeting without the method without authentication", std::string("\x05\x02\x01\x02", 4), "\x05\xff",
       "refused a client: it offers no method without authentication"},
      {"a greeting without methods", std::string("\x05\x00", 2), "\x05\xff",
       "refused a client: it offers no method without authentication"},
      {"a SOCKS4 request", std::string("\x04\x01\x00\x50\x7f\x00\x00\x01\x00", 9), "",
       "refused a client: it does not speak SOCKS version 5"},
      {"a request of another version", kSocksGreeting + std::string("\x04\x01\x00\x01", 4), kSocksChosen,
       "refused a client: it does not speak SOCKS version 5"},
      {"BIND", kSocksGreeting + socks_address_request(own, 2), kSocksChosen + socks_refusal(7),
       "refused a client: it asks for command 2, not CONNECT"},
      {"UDP ASSOCIATE", kSocksGreeting + socks_name_request("localhost", 53, 3), kSocksChosen + socks_refusal(7),
       "refused a client: it asks for command 3, not CONNECT"},
      {"an unknown address type", kSocksGreeting + std::string("\x05\x01\x00\x02", 4) + "abcdef", kSocksChosen + socks_refusal(8),
       "refused a client: it names an address of unknown type 2"},
      {"a reserved byte that is not zero", kSocksGreeting + std::string("\x05\x01\x01\x01\x7f\x00\x00\x01\x00\x50", 10),
       kSocksChosen + socks_refusal(1), "refused a client: its request has a reserved byte that is not zero"},
      {"an empty host", kSocksGreeting + socks_name_request("", 80), kSocksChosen + socks_refusal(4), not_a_host},
      {"a host with a space", kSocksGreeting + socks_name_request("local host", 80), kSocksChosen + socks_refusal(4), not_a_host},
      {"a host with a control byte", kSocksGreeting + socks_name_request("local\x1fhost", 80), kSocksChosen + socks_refusal(4), not_a_host},
      {"a host with a zero byte", kSocksGreeting + socks_name_request(std::string("local\0host", 10), 80), kSocksChosen + socks_refusal(4),
       not_a_host},
      {"a host with DEL", kSocksGreeting + socks_name_request("local\x7fhost", 80), kSocksChosen + socks_refusal(4), not_a_host},
      {"a host that is not ASCII", kSocksGreeting + socks_name_request("l\xc3\xa9.example", 80), kSocksChosen + socks_refusal(4), not_a_host},
      {"a host with a colon", kSocksGreeting + socks_name_request("localhost:8825", 80), kSocksChosen + socks_refusal(4), not_a_host},
      {"a host with a slash", kSocksGreeting + socks_name_request("localhost/x", 80), kSocksChosen + socks_refusal(4), not_a_host},
      {"a host with a percent sign", kSocksGreeting + socks_name_request("localhost%2e", 80), kSocksChosen + socks_refusal(4), not_a_host},
      {"a destination the router refuses", kSocksGreeting + socks_name_request("refused.example", 443), kSocksChosen + socks_refusal(2),
       "refused.example is not for the web view"},
      {"a destination that refuses the connection", kSocksGreeting + socks_name_request("closed.example", 80),
       kSocksChosen + socks_refusal(5), ""},
  };
  // Each case uses a new client; `answer` is compared with everything read until the relay closed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UniqueFd client = connect_to(loopback(AF_INET, port(*relay)));
    send_text(client.get(), c.sent);
    EXPECT_EQ(receive_to_end(client.get()), c.answer);
    // An empty `line` expects nothing told, as for an upstream that refuses the connection.
    EXPECT_EQ(lines.take(), c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
  }
  // Only the two requests with acceptable hosts reached the router, in order.
  EXPECT_EQ(routed, (std::vector<std::string>{"refused.example", "closed.example"}));
  // No case led to a connection to this user's server.
  EXPECT_FALSE(has_pending_connection(server.get()));
}

// Whether the client sends nothing, stops half-way, or trickles a byte at a
// time, the whole handshake has one deadline.
TEST(DashboardRelay, DropsAClientThatDoesNotFinishItsRequestInTime) {
  UniqueFd server = bound_to(AF_INET, 0);
  RelayLines lines;
  Limits limits;
  // A short deadline keeps the test quick; the expected line below reports it as 0.3 s.
  limits.handshake = 300ms;
  auto relay = start_relay(always_to(loopback(AF_INET, port_of(server.get()))), lines, limits);
  ASSERT_TRUE(relay);
  const std::string whole = kSocksGreeting + socks_name_request("localhost", 80);
  struct Case {
    const char* what;
    std::string sent;
    bool trickle;  // one byte every 100 ms
  };
  // Nothing, part of the greeting, the greeting with part of a request, and a whole request too
  // slow to finish in time.
  const Case cases[] = {
      {"nothing", "", false},
      {"half a greeting", "\x05", false},
      {"a greeting and half a request", kSocksGreeting + whole.substr(kSocksGreeting.size(), 5), false},
      {"a whole request a byte at a time", whole, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto started = std::chrono::steady_clock::now();
    UniqueFd client = connect_to(loopback(AF_INET, port(*relay)));
    std::string got;
    bool closed = false;
    if (c.trickle) {
      // Watching for the close between bytes: it comes well before the last.
      for (std::size_t i = 0; i < c.sent.size() && !closed; ++i) {
        send_text(client.get(), c.sent.substr(i, 1));
        // Without news within 100 ms the next byte goes; once the relay closes, `closed` ends the
        // loop.
        if (!readable_within(client.get(), 100ms)) continue;
        char buf[16];
        ssize_t n = ::recv(client.get(), buf, sizeof buf, 0);
        // A reset counts as a close, as does EOF.
        closed = n == 0 || (n < 0 && errno == ECONNRESET);
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      }
      ASSERT_TRUE(closed) << "the whole request went through a byte at a time";
    } else {
      send_text(client.get(), c.sent);
      auto rest = receive_to_end(client.get());
      ASSERT_TRUE(rest) << "the client was not dropped";
      got = *rest;
    }
    // The client must not be dropped before the deadline.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    // The relay answers the greeting once it is whole, so the cases that sent at least the
    // greeting see the method choice before the close.
    EXPECT_EQ(got, c.sent.size() >= kSocksGreeting.size() ? kSocksChosen : "");
    EXPECT_EQ(lines.take(), std::vector<std::string>{"dropped a client that sent no whole request within 0.3 s"});
  }
  // No case reached the upstream.
  EXPECT_FALSE(has_pending_connection(server.get()));
}

TEST(DashboardRelay, ServesABoundedNumberOfConnectionsAtOnce) {
  UniqueFd server = bound_to(AF_INET, 0);
  const Endpoint own = loopback(AF_INET, port_of(server.get()));
  RelayLines lines;
  Limits limits;
  // Once two connections are relayed, the next client is turned away.
  limits.connections = 2;
  auto relay = start_relay(always_to(own), lines, limits);
  ASSERT_TRUE(relay);
  std::vector<Opened> open;
  std::vector<UniqueFd> served;
  for (int i = 0; i < 2; ++i) {
    open.push_back(open_through(*relay, socks_address_request(own)));
    EXPECT_EQ(open.back().reply.code, 0);
    served.push_back(accept_from(server.get()));
  }
  UniqueFd over = connect_to(loopback(AF_INET, port(*relay)));
  send_text(over.get(), kSocksGreeting);
  // The third client is closed before even the method reply.
  EXPECT_EQ(receive_to_end(over.get()), "");
  EXPECT_EQ(lines.take(), std::vector<std::string>{"refused a client: 2 connections are relayed already"});

  // Once one ends, both its ends closed, its place is free again.
  open.erase(open.begin());
  // Dropping both fds closes the client's and the upstream's end of the first connection.
  served.erase(served.begin());
  // The relay notices the close after a moment, so new opens are retried; each attempt's Opened is
  // discarded at once, closing it again.
  EXPECT_TRUE(testing::eventually([&] { return open_through(*relay, socks_address_request(own)).reply.code == 0; }));
}

TEST(DashboardRelay, StoppingEndsLiveConnections) {
  UniqueFd server = bound_to(AF_INET, 0);
  const Endpoint own = loopback(AF_INET, port_of(server.get()));
  // A relay can end by an explicit stop() or by losing its last shared_ptr; both must end every
  // live connection.
  for (bool by_stop : {true, false}) {
    SCOPED_TRACE(by_stop ? "stop()" : "the last reference dropped");
    RelayLines lines;
    auto relay = start_relay(always_to(own), lines);
    ASSERT_TRUE(relay);
    const Endpoint relay_at = loopback(AF_INET, port(*relay));
    std::vector<Opened> clients;
    std::vector<UniqueFd> served;
    for (int i = 0; i < 2; ++i) {
      clients.push_back(open_through(*relay, socks_name_request("localhost", own.port)));
      ASSERT_EQ(clients.back().reply.code, 0);
      served.push_back(accept_from(server.get()));
      send_text(clients.back().fd.get(), "live");
      ASSERT_EQ(receive(served.back().get(), 4), "live");
    }
    // With two live connections the relay runs three named threads.
    EXPECT_EQ(relay_threads(), 3);
    if (by_stop) {
      stop(*relay);
      // After stop() the relay's port no longer accepts.
      EXPECT_FALSE(connect_to(relay_at).valid()) << "still listening";
    } else {
      relay.reset();
    }
    // Checked right after stop() or the reset, so both return only once every relay thread has
    // ended.
    EXPECT_EQ(relay_threads(), 0) << "threads left running";
    // Each side of each connection then sees EOF with no stray bytes.
    for (auto& client : clients) EXPECT_EQ(receive_to_end(client.fd.get()), "");
    for (auto& fd : served) EXPECT_EQ(receive_to_end(fd.get()), "");
  }
}

// Retiring the open connections: whatever a client sends from then on goes
// over an upstream connection whose connect began after it. A kept
// connection still brings back what its old upstream sends (an answer on its
// way); the client's next request then goes over a new upstream connection,
// and the old one gets not a byte more. So does the first request over one
// that has carried nothing yet (opened ahead of need), and the request of one
// caught between its connect and the owner check. One still in its router
// call connects afterwards anyway. A client still waiting for its answer
// that sends more is ended, its bytes unsent.
TEST(DashboardRelay, AfterARetirementRequestsGoOnlyOverUpstreamsConnectedSince) {
  UniqueFd server = bound_to(AF_INET, 0);
  const Endpoint own = loopback(AF_INET, port_of(server.get()));
  // Answered, Unused and Unanswered retire a connection already open, after a request and its
  // answer, before any request, or while a request waits for its answer; Routing and Checking
  // retire while a new connection sits in its router call or before its owner check.
  enum class Step { Answered, Unused, Unanswered, Routing, Checking };
  for (Step step : {Step::Answered, Step::Unused, Step::Unanswered, Step::Routing, Step::Checking}) {
    SCOPED_TRACE(static_cast<int>(step));
    std::promise<void> reached;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Only the first router call blocks, and only in the Routing step.
    std::atomic<bool> hold_route{step == Step::Routing};
    Limits limits;
    if (step == Step::Checking) {
      // Only the first owner check waits, signalling `reached` before it does, so the promise is
      // set once.
      limits.before_owner_check = [&, first = std::make_shared<std::atomic<bool>>(true)] {
        if (!first->exchange(false)) return;
        reached.set_value();
        released.wait();
      };
    }
    RelayLines lines;
    auto relay = start_relay(
        [&](std::string_view, std::uint16_t) -> std::expected<Upstream, std::string> {
          if (hold_route.exchange(false)) {
            reached.set_value();
            released.wait();
          }
          return Upstream{{own}};
        },
        lines, std::move(limits));
    ASSERT_TRUE(relay);

    UniqueFd client, stale;
    if (step == Step::Answered || step == Step::Unused || step == Step::Unanswered) {
      auto kept = open_through(*relay, socks_name_request("localhost", own.port));
      ASSERT_EQ(kept.reply.code, 0);
      client = std::move(kept.fd);
      stale = accept_from(server.get());
      if (step != Step::Unused) {
        send_text(client.get(), "first");
        ASSERT_EQ(receive(stale.get(), 5), "first");
      }
      retire_open_connections(*relay);
      if (step == Step::Answered) {
        send_text(stale.get(), "answer");
        // An answer already on its way over the old upstream still comes back.
        EXPECT_EQ(receive(client.get(), 6), "answer");
      }
      // In Unanswered the client is still waiting for its answer to `first` when it sends this, so
      // the relay ends it.
      send_text(client.get(), "second");
    } else {
      client = connect_to(loopback(AF_INET, port(*relay)));
      send_text(client.get(), kSocksGreeting + socks_name_request("localhost", own.port));
      EXPECT_EQ(receive(client.get(), 2), kSocksChosen);
      // The relay now sits in the router call or before the owner check of the new connection.
      ASSERT_EQ(reached.get_future().wait_for(kPatience), std::future_status::ready);
      retire_open_connections(*relay);
      release.set_value();
      // In the Checking step the upstream connect happened before retirement, so that connection
      // is accepted here as the stale one.
      if (step == Step::Checking) stale = accept_from(server.get());
      // A success reply for an IPv4 upstream is ten bytes; only the version and the zero code are
      // checked.
      EXPECT_EQ(receive(client.get(), 10).substr(0, 2), std::string("\x05\x00", 2));
      send_text(client.get(), "second");
    }
    // The old upstream gets nothing more.
    if (stale.valid()) {
      // The stale upstream sees only EOF: neither `second` nor anything after it.
      EXPECT_EQ(receive_to_end(stale.get()), "");
    }
    if (step == Step::Unanswered) {
      // The ended client gets nothing but EOF, and no new upstream connection is made.
      EXPECT_EQ(receive_to_end(client.get()), "");
      EXPECT_FALSE(has_pending_connection(server.get()));
    } else {
      // In every other step a new upstream connection carries `second`, and its reply comes back
      // to the same client.
      UniqueFd fresh = accept_from(server.get());
      ASSERT_TRUE(fresh.valid());
      EXPECT_EQ(receive(fresh.get(), 6), "second");
      send_text(fresh.get(), "reply");
      EXPECT_EQ(receive(client.get(), 5), "reply");
    }
  }
}

// A connection still inside its router call (which may be running the
// proof) holds stop() until the call returns: nothing of the relay runs on.
TEST(DashboardRelay, StoppingWaitsForARouterCall) {
  UniqueFd server = bound_to(AF_INET, 0);
  const Endpoint own = loopback(AF_INET, port_of(server.get()));
  std::atomic<bool> routing{false}, routed{false}, stopping{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  RelayLines lines;
  // The router call announces itself and then blocks until released.
  auto relay = start_relay(
      [&](std::string_view, std::uint16_t) -> std::expected<Upstream, std::string> {
        routing = true;
        released.wait();
        routed = true;
        return Upstream{{own}};
      },
      lines);
  ASSERT_TRUE(relay);
  UniqueFd client = connect_to(loopback(AF_INET, port(*relay)));
  send_text(client.get(), kSocksGreeting + socks_address_request(own));
  // Waits until a connection is inside the router call.
  ASSERT_TRUE(testing::eventually([&] { return routing.load(); }));
  bool routed_before_stop_returned = false;
  // stop() runs on its own thread because it must block while the router call is held.
  std::thread stopper([&] {
    stopping = true;
    stop(*relay);
    // Read as stop() returns: true only if the router call had finished first.
    routed_before_stop_returned = routed;
  });
  // The stopper has started before the router is released.
  EXPECT_TRUE(testing::eventually([&] { return stopping.load(); }));
  release.set_value();
  stopper.join();
  EXPECT_TRUE(routed_before_stop_returned) << "stop() returned while a connection was still in its router call";
  // No relay thread is left once stop() has returned.
  EXPECT_EQ(relay_threads(), 0);
}

}  // namespace
}  // namespace fernwick_desktop::dashboard_relay
