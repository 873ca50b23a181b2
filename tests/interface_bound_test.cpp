// Listeners bound to an interface (SO_BINDTODEVICE, which any user may set)
// at an address of this machine that is not loopback. The kernel's exact
// socket look-up finds a bound socket, and the connections its listener
// accepts, only when asked with that interface; asked without one it answers
// that there is no such socket, as it does for a far end on another machine.
// Another user's bound listener must still be named and sent nothing, by the
// program's own requests, by the web view's relay and end to end; the user's
// own bound daemon must still be reached.
//
// Each case runs in a network of its own (support/private_network.h), where
// 198.18.0.2, 198.18.1.2, fd00:18::2 and fd00:18:1::2 are this machine's
// interfaces' addresses, and every address of 2001:db8:66::/64 is delivered
// here through a local route on loopback. "Another user" is uid 65534.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon_client.h"
#include "dashboard_relay_internal.h"
#include "fileio.h"
#include "localproof.h"
#include "port_owners.h"
#include "support/fake_daemon.h"
#include "support/private_network.h"
#include "support/relay_client.h"
#include "support/test_util.h"

namespace fernwick_desktop {
namespace {

using namespace std::chrono_literals;
using daemon_client::DaemonError;
using fileio::UniqueFd;
using port_owners::Endpoint;
using testing::PrivateNetwork;
using testing::accept_from;
using testing::connect_to;
using testing::kSocksChosen;
using testing::kSocksGreeting;
using testing::readable_within;
using testing::receive;
using testing::receive_to_end;
using testing::RelayLines;
using testing::send_text;
using testing::socks_name_request;
using testing::socks_refusal;

const std::string kToken = "0123456789abcdef0123456789abcdef-token";
const std::string kOthersToken = "someone-elses-token-0123456789abcdef";
// How long what must happen may take; never waited out when it happens.
constexpr auto kPatience = 10s;

std::string held(std::uint16_t port) {
  return fmt::format("another user (uid 65534) holds port {} on this machine", port);
}

std::string no_answer(std::uint16_t port) {
  return fmt::format(
      "cannot tell who holds port {} on this machine: no socket of this machine answers that connection", port);
}

Endpoint at(const std::string& ip, std::uint16_t port) { return *port_owners::endpoint_from_text(ip, port); }

// An address as a URL's host is written.
std::string url_host(const std::string& ip) { return ip.find(':') == std::string::npos ? ip : "[" + ip + "]"; }

// The first end of the pair in each family the network has.
std::vector<PrivateNetwork::Address> first_ends(const PrivateNetwork& net) {
  std::vector<PrivateNetwork::Address> ends{net.addresses[0]};
  if (net.no_ipv6.empty()) ends.push_back(net.ipv6_addresses[0]);
  return ends;
}

std::string error_of(const std::expected<void, std::string>& result) { return result ? "(passed)" : result.error(); }

// --- Plain sockets ------------------------------------------------------------

// A listener at `where`, bound to `device` unless that is empty; not valid
// when it cannot be made.
UniqueFd listening(const Endpoint& where, const std::string& device) {
  UniqueFd fd(::socket(where.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  if (!device.empty() && ::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, device.data(),
                                      static_cast<socklen_t>(device.size())) != 0)
    return {};
  sockaddr_storage address;
  const socklen_t length = port_owners::to_sockaddr(where, address);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd.get(), 16) != 0) return {};
  return fd;
}

// --- The program's own requests -------------------------------------------------

// The status request and the challenge send nothing to another user's
// listener at an address of either family, bound to the address's interface
// or not, and the line names it; the user's own daemon bound the same way
// still gets its token.
TEST(InterfaceBound, TheProgramsRequestsGoToNoOtherUsersBoundListener) {
  auto skipped = testing::in_private_network({}, [](const PrivateNetwork& net) {
    for (const PrivateNetwork::Address& lan : first_ends(net)) {
      SCOPED_TRACE(lan.ip);
      for (const bool bound : {true, false}) {
        SCOPED_TRACE(bound ? "bound to " + lan.device : "bound to no interface");
        testing::SharedTempDir dir;
        std::vector<std::string> args{"--host", lan.ip, "--port", "0", "--token", kOthersToken, "--log", dir / "log"};
        if (bound) args.insert(args.end(), {"--bind-device", lan.device});
        testing::NobodyProcess other(FAKE_DAEMON_BINARY, args);
        if (!other.dropped()) GTEST_SKIP() << other.skip_reason();
        auto line = other.wait_line("listening on ", kPatience);
        ASSERT_TRUE(line) << "the other user's listener did not start";
        const auto port = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
        auto client = daemon_client::daemon_client_new(fmt::format("http://{}:{}", url_host(lan.ip), port));

        const auto refused = [&](const auto& outcome, const char* what) {
          if (outcome) {
            ADD_FAILURE() << what << " went through";
            return;
          }
          EXPECT_EQ(outcome.error().kind, DaemonError::Kind::NotOurs) << what;
          EXPECT_EQ(outcome.error().text, held(port)) << what;
        };
        refused(daemon_client::get_status_body(*client), "the status request");
        refused(localproof::client_post(*client, "/api/drain", kToken), "the drain request");
        EXPECT_EQ(testing::read_file(dir / "log").value_or(""), "") << "a request reached the other user's listener";
      }

      testing::FakeDaemon mine({.host = lan.ip, .bind_device = lan.device, .token = kToken});
      ASSERT_TRUE(mine.ok()) << mine.error();
      auto client = daemon_client::daemon_client_new(mine.base());
      EXPECT_TRUE(daemon_client::get_status_body(*client));
      auto posted = localproof::client_post(*client, "/api/drain", kToken);
      EXPECT_TRUE(posted) << posted.error().text;
      EXPECT_EQ(mine.count("GET", "/api/local/proof"), 1u) << "the token went without a challenge";
      EXPECT_EQ(mine.count("POST", "/api/drain"), 1u);
    }
    if (!net.no_ipv6.empty()) GTEST_SKIP() << "IPv4 only: " << net.no_ipv6;
  });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// --- The web view's relay ----------------------------------------------------------

std::shared_ptr<dashboard_relay::Relay> relay_to(const Endpoint& to, RelayLines& lines) {
  auto relay = dashboard_relay::start_with(
      [to](std::string_view, std::uint16_t) -> std::expected<dashboard_relay::Upstream, std::string> {
        return dashboard_relay::Upstream{{to}};
      },
      lines.teller(), {});
  EXPECT_TRUE(relay) << relay.error();
  return relay ? *relay : nullptr;
}

// The dashboard's destination held by another user's listener at
// an address of either family: the client's request with the token right
// behind it, and not one byte of it may arrive, whether the listener is
// bound to the address's interface or not. The user's own bound listener is
// reached.
TEST(InterfaceBound, TheRelaySendsNotOneByteToAnotherUsersBoundListener) {
  auto skipped = testing::in_private_network({}, [](const PrivateNetwork& net) {
    for (const PrivateNetwork::Address& lan : first_ends(net)) {
      SCOPED_TRACE(lan.ip);
      const std::string request = kSocksGreeting + socks_name_request("localhost", 8825) +
                                  "GET /api/status HTTP/1.1\r\nAuthorization: Bearer " + kToken + "\r\n\r\n";
      for (const bool bound : {true, false}) {
        SCOPED_TRACE(bound ? "bound to " + lan.device : "bound to no interface");
        int port_pipe[2];
        ASSERT_EQ(::pipe2(port_pipe, O_CLOEXEC), 0);
        UniqueFd port_in(port_pipe[0]), port_out(port_pipe[1]);
        // Forked before the relay starts its threads.
        testing::NobodyChild other([&] {
          UniqueFd listener = listening(at(lan.ip, 0), bound ? lan.device : "");
          const std::uint16_t their_port = testing::bound_port(listener.get());
          if (!listener.valid() || their_port == 0) return 10;
          if (::write(port_out.get(), &their_port, sizeof their_port) != sizeof their_port) return 10;
          UniqueFd connection = accept_from(listener.get());
          if (!connection.valid()) return 11;
          // Counts what arrives until the relay closes its end.
          auto got = receive_to_end(connection.get());
          if (!got) return 12;
          return got->empty() ? 0 : 13;
        });
        port_out.reset();
        std::optional<int> status;
        std::thread waiter([&] { status = other.go(); });
        std::uint16_t their_port = 0;
        if (!readable_within(port_in.get(), kPatience) ||
            ::read(port_in.get(), &their_port, sizeof their_port) != sizeof their_port) {
          waiter.join();
          if (!status) GTEST_SKIP() << "uid 65534 is out of reach here";
          FAIL() << "the other user's listener did not start: " << *status;
        }
        RelayLines lines;
        {
          auto relay = relay_to(at(lan.ip, their_port), lines);
          ASSERT_TRUE(relay);
          UniqueFd client = connect_to(at("127.0.0.1", dashboard_relay::port(*relay)));
          send_text(client.get(), request);
          EXPECT_EQ(receive_to_end(client.get()), kSocksChosen + socks_refusal(2));
        }
        waiter.join();
        EXPECT_EQ(status, 0) << "13: bytes reached the other user's socket; 12: the relay kept it open";
        EXPECT_EQ(lines.take(), std::vector<std::string>{"localhost:8825: " + held(their_port)});
      }

      UniqueFd mine = listening(at(lan.ip, 0), lan.device);
      ASSERT_TRUE(mine.valid());
      RelayLines lines;
      auto relay = relay_to(at(lan.ip, testing::bound_port(mine.get())), lines);
      ASSERT_TRUE(relay);
      UniqueFd client = connect_to(at("127.0.0.1", dashboard_relay::port(*relay)));
      send_text(client.get(), request);
      // The method chosen, then a success naming the relay's end of the
      // connection: an IPv4 or an IPv6 address and a port.
      const std::size_t bound_at = at(lan.ip, 0).family == AF_INET ? 4 + 2 : 16 + 2;
      const std::string reply = receive(client.get(), kSocksChosen.size() + 4 + bound_at);
      ASSERT_EQ(reply.substr(0, 5), kSocksChosen + std::string("\x05\x00\x00", 3))
          << "the relay refused: " << ::testing::PrintToString(lines.take());
      UniqueFd served = accept_from(mine.get());
      ASSERT_TRUE(served.valid());
      EXPECT_NE(testing::read_request_head(served.get()).find("Authorization: Bearer " + kToken), std::string::npos);
      EXPECT_EQ(lines.take(), std::vector<std::string>{});
    }
    if (!net.no_ipv6.empty()) GTEST_SKIP() << "IPv4 only: " << net.no_ipv6;
  });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// --- End to end: a host name that reaches two of this machine's addresses --------

// The daemon is configured at "fwhost:PORT", listens at the name's second
// address and signs its proof with the name as written. Another user
// listens at the name's first address and passes every request on to the
// daemon, so it answers the challenge as the daemon would. `--pause` must
// send the token through none of it; bound to the address's interface or
// not, the listener is named and the daemon gets no token through it. Once
// it is gone, the daemon, bound to its own address's interface, gets the
// token.
TEST(InterfaceBound, PauseByAHostNameSendsNoTokenThroughAnotherUsersForwarder) {
  const std::string name = "fwhost";
  auto skipped = testing::in_private_network({.host_name = name}, [&](const PrivateNetwork& net) {
    const auto address_of = [&](const std::string& ip) {
      for (const auto& a : net.addresses)
        if (a.ip == ip) return a;
      return PrivateNetwork::Address{};
    };
    // The program challenges the name's addresses in the resolver's order.
    const PrivateNetwork::Address first = address_of(net.resolved[0]), second = address_of(net.resolved[1]);
    testing::FakeDaemon daemon({.host = second.ip, .bind_device = second.device, .token = kToken, .machine_id = "abc"});
    ASSERT_TRUE(daemon.ok()) << daemon.error();
    const std::string port = std::to_string(daemon.port());
    daemon.set_proof_address(name + ":" + port);
    testing::TempDir home;
    testing::write_daemon_home(home.path(), daemon, kToken, "abc");
    testing::write_file(home / ".fernwick/config.json", R"({"listen": ")" + name + ":" + port + R"("})");
    const auto pause = [&] {
      return testing::run_program(testing::RunOptions{
          .args = {"--pause"}, .env = {{"HOME", home.path()}, {"PATH", home / "bin:/usr/bin:/bin"}}});
    };

    for (const bool bound : {true, false}) {
      SCOPED_TRACE(bound ? "bound to " + first.device : "bound to no interface");
      daemon.clear_requests();
      testing::SharedTempDir shared;
      std::vector<std::string> args{"--host", first.ip,  "--port", port, "--forward", second.ip + ":" + port,
                                    "--log",  shared / "log"};
      if (bound) args.insert(args.end(), {"--bind-device", first.device});
      testing::NobodyProcess forwarder(FAKE_DAEMON_BINARY, args);
      if (!forwarder.dropped()) GTEST_SKIP() << forwarder.skip_reason();
      ASSERT_TRUE(forwarder.wait_line("listening on ", kPatience)) << "the forwarder did not start";

      auto r = pause();
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_NE(r.err.find(held(daemon.port())), std::string::npos) << r.err;
      const std::string passed_on = testing::read_file(shared / "log").value_or("");
      EXPECT_EQ(passed_on.find(kToken), std::string::npos) << "the forwarder passed the token on";
      EXPECT_EQ(passed_on, "") << "the forwarder passed requests on";
      for (const auto& request : daemon.requests())
        EXPECT_FALSE(request.header("Authorization")) << request.method << " " << request.target;
      EXPECT_EQ(daemon.count("POST", "/api/drain"), 0u);
    }

    daemon.clear_requests();
    auto r = pause();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(daemon.count("GET", "/api/local/proof"), 1u);
    ASSERT_EQ(daemon.count("POST", "/api/drain"), 1u);
    for (const auto& request : daemon.requests()) {
      if (request.path == "/api/drain") {
        EXPECT_EQ(request.header("Authorization"), "Bearer " + kToken);
      }
    }
  });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// --- Addresses the kernel delivers here ---------------------------------------

// An address of this machine is one the kernel delivers here, whatever
// bind() accepts: an interface's own address of either family, IPv4-mapped
// or not, and any address of a prefix with a local route, which IPv6 bind()
// refuses. A connection to one of them whose socket cannot be found gets
// nothing; a neighbour's address, or one no route reaches, is another
// machine's and passes unseen.
TEST(InterfaceBound, AnAddressIsThisMachinesWhenTheKernelDeliversItHere) {
  auto skipped = testing::in_private_network({}, [](const PrivateNetwork& net) {
    struct Case {
      std::string ip;
      bool here;
    };
    std::vector<Case> cases{
        {net.addresses[0].ip, true},
        {net.addresses[1].ip, true},
        {"::ffff:" + net.addresses[1].ip, true},
        {"198.18.0.9", false},   // a neighbour on the pair's network
        {"203.0.113.7", false},  // no route reaches it
    };
    if (net.no_ipv6.empty()) {
      const std::vector<Case> ipv6{
          {net.ipv6_addresses[0].ip, true}, {net.ipv6_addresses[1].ip, true}, {net.delivered_here.ip, true},
          {"fd00:18::9", false},            {"2001:db8:77::1", false},
      };
      cases.insert(cases.end(), ipv6.begin(), ipv6.end());
    }
    // A port held on every address (of both families, where there is IPv6)
    // and listened on nowhere.
    const Endpoint everywhere = at(net.no_ipv6.empty() ? "::" : "0.0.0.0", 0);
    UniqueFd held_port(::socket(everywhere.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage storage;
    const socklen_t length = port_owners::to_sockaddr(everywhere, storage);
    ASSERT_EQ(::bind(held_port.get(), reinterpret_cast<sockaddr*>(&storage), length), 0) << std::strerror(errno);
    const std::uint16_t port = testing::bound_port(held_port.get());
    for (const auto& c : cases) {
      SCOPED_TRACE(c.ip);
      const Endpoint remote = at(c.ip, port);
      EXPECT_EQ(port_owners::is_own_address(remote), c.here);
      const Endpoint local = at(port_owners::unmapped(remote).family == AF_INET ? net.addresses[1].ip
                                                                                : net.ipv6_addresses[1].ip,
                                40000);
      EXPECT_EQ(error_of(port_owners::check_answering(local, remote)), c.here ? no_answer(port) : "(passed)");
    }
    if (!net.no_ipv6.empty()) GTEST_SKIP() << "IPv4 only: " << net.no_ipv6;
  });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// The daemon is configured at an address of a prefix routed here as a
// whole, which no interface holds, and listens on [::] bound to loopback,
// where connections to that prefix arrive. It gets the drain with the token.
// Once it stops, another user listens the same way on its port: `--pause`
// names it and sends it nothing.
TEST(InterfaceBound, PauseToAnAddressRoutedHereSendsNothingToAnotherUsersListener) {
  auto skipped = testing::in_private_network({}, [](const PrivateNetwork& net) {
    if (!net.no_ipv6.empty()) GTEST_SKIP() << net.no_ipv6;
    const PrivateNetwork::Address& routed = net.delivered_here;
    auto daemon = std::make_unique<testing::FakeDaemon>(testing::FakeDaemonOptions{
        .host = "::", .bind_device = routed.device, .token = kToken, .machine_id = "abc"});
    ASSERT_TRUE(daemon->ok()) << daemon->error();
    const std::uint16_t port = daemon->port();
    const std::string listen = fmt::format("[{}]:{}", routed.ip, port);
    daemon->set_proof_address(listen);
    testing::TempDir home;
    testing::write_daemon_home(home.path(), *daemon, kToken, "abc");
    testing::write_file(home / ".fernwick/config.json", R"({"listen": ")" + listen + R"("})");
    const auto pause = [&] {
      return testing::run_program(testing::RunOptions{
          .args = {"--pause"}, .env = {{"HOME", home.path()}, {"PATH", home / "bin:/usr/bin:/bin"}}});
    };

    auto r = pause();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(daemon->count("GET", "/api/local/proof"), 1u) << "the token went without a challenge";
    ASSERT_EQ(daemon->count("POST", "/api/drain"), 1u);
    for (const auto& request : daemon->requests())
      EXPECT_EQ(request.header("Authorization"),
                request.path == "/api/drain" ? std::optional<std::string>("Bearer " + kToken) : std::nullopt)
          << request.method << " " << request.target;
    daemon.reset();

    testing::SharedTempDir shared;
    // It answers to the daemon's machine id, which is no secret.
    testing::NobodyProcess other(FAKE_DAEMON_BINARY,
                                 {"--host", "::", "--port", std::to_string(port), "--bind-device", routed.device,
                                  "--token", kOthersToken, "--machine-id", "abc", "--log", shared / "log"});
    if (!other.dropped()) GTEST_SKIP() << other.skip_reason();
    ASSERT_TRUE(other.wait_line("listening on ", kPatience)) << "the other user's listener did not start";
    r = pause();
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(held(port)), std::string::npos) << r.err;
    EXPECT_EQ(testing::read_file(shared / "log").value_or(""), "") << "a request reached the other user's listener";
  });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace fernwick_desktop
