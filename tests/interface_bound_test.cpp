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
// 198.18.0.2 and 198.18.1.2 are this machine's addresses. "Another user" is
// uid 65534.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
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

Endpoint at(const std::string& ip, std::uint16_t port) { return *port_owners::endpoint_from_text(ip, port); }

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
// listener, bound to the address's interface or not, and the line names it;
// the user's own daemon bound the same way still gets its token.
TEST(InterfaceBound, TheProgramsRequestsGoToNoOtherUsersBoundListener) {
  auto skipped = testing::in_private_network({}, [](const PrivateNetwork& net) {
    const PrivateNetwork::Address& lan = net.addresses[0];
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
      auto client = daemon_client::daemon_client_new(fmt::format("http://{}:{}", lan.ip, port));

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
  });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// --- The web view's relay ----------------------------------------------------------

std::shared_ptr<dashboard_relay::Relay> guarded_relay_to(const Endpoint& to, RelayLines& lines) {
  auto relay = dashboard_relay::start_with(
      [to](std::string_view, std::uint16_t) -> std::expected<dashboard_relay::Upstream, std::string> {
        return dashboard_relay::Upstream{{to}, true};
      },
      lines.teller(), {});
  EXPECT_TRUE(relay) << relay.error();
  return relay ? *relay : nullptr;
}

// The dashboard's destination, guarded, held by another user's listener:
// the client's request with the token right behind it, and not one byte of
// it may arrive, whether the listener is bound to the address's interface
// or not. The user's own bound listener is reached.
TEST(InterfaceBound, TheRelaySendsNotOneByteToAnotherUsersBoundListener) {
  auto skipped = testing::in_private_network({}, [](const PrivateNetwork& net) {
    const PrivateNetwork::Address& lan = net.addresses[0];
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
        auto relay = guarded_relay_to(at(lan.ip, their_port), lines);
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
    auto relay = guarded_relay_to(at(lan.ip, testing::bound_port(mine.get())), lines);
    ASSERT_TRUE(relay);
    UniqueFd client = connect_to(at("127.0.0.1", dashboard_relay::port(*relay)));
    send_text(client.get(), request);
    // The method chosen, then a success naming the relay's end of an IPv4 connection.
    const std::string reply = receive(client.get(), kSocksChosen.size() + 10);
    ASSERT_EQ(reply.substr(0, 5), kSocksChosen + std::string("\x05\x00\x00", 3))
        << "the relay refused: " << ::testing::PrintToString(lines.take());
    UniqueFd served = accept_from(mine.get());
    ASSERT_TRUE(served.valid());
    EXPECT_NE(testing::read_request_head(served.get()).find("Authorization: Bearer " + kToken), std::string::npos);
    EXPECT_EQ(lines.take(), std::vector<std::string>{});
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

}  // namespace
}  // namespace fernwick_desktop
