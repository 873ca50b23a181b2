// The daemon client checks the socket that answers each of its connections:
// a port that changes hands after a check, or after a proof, gets nothing.
// "Another user" is the standalone fake daemon run as uid 65534.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon_client.h"
#include "localproof.h"
#include "support/fake_daemon.h"
#include "support/test_util.h"

namespace fernwick_desktop {
namespace {

using namespace std::chrono_literals;
using daemon_client::DaemonError;

const std::string kToken = "0123456789abcdef0123456789abcdef-token";

// Another user's listener on `port` (0: any) at `host`, logging every request.
struct OtherUser {
  testing::SharedTempDir dir;
  std::optional<testing::NobodyProcess> process;
  std::uint16_t port = 0;

  // False when it cannot run as another user here (the caller skips).
  bool start(std::uint16_t wanted, const std::string& host = "") {
    std::vector<std::string> args{"--port", std::to_string(wanted), "--token", "someone-elses-token-0123456789abcdef",
                                  "--log", dir / "log"};
    if (!host.empty()) args.insert(args.end(), {"--host", host});
    process.emplace(FAKE_DAEMON_BINARY, args);
    if (!process->dropped()) return false;
    auto line = process->wait_line("listening on ", 10s);
    if (!line) {
      ADD_FAILURE() << "the other user's listener did not start";
      return false;
    }
    port = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
    return true;
  }
  std::string log() const { return testing::read_file(dir / "log").value_or(""); }
};

std::string held(std::uint16_t port) {
  return "another user (uid 65534) holds port " + std::to_string(port) + " on this machine";
}

// Every request the client makes checks its own connection: the status
// request and the challenge send nothing to another user's listener, and the
// line names it.
TEST(AnsweringSocket, NothingIsSentToAnotherUsersListener) {
  OtherUser other;
  if (!other.start(0)) GTEST_SKIP() << other.process->skip_reason();
  auto client = daemon_client::daemon_client_new("http://127.0.0.1:" + std::to_string(other.port));

  auto status = daemon_client::get_status_body(*client);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind, DaemonError::Kind::NotOurs);
  EXPECT_EQ(status.error().text, held(other.port));

  auto posted = localproof::client_post(*client, "/api/drain", kToken);
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error().kind, DaemonError::Kind::NotOurs);
  EXPECT_EQ(posted.error().text, held(other.port));
  EXPECT_EQ(other.log(), "") << "a request reached the other user's listener";
}

// A proof passed against the user's daemon; the daemon goes and another user
// takes its port within the proof's 10 s: the token request that relies on
// the remembered proof checks its own connection and sends nothing.
TEST(AnsweringSocket, ARememberedProofDoesNotCoverALaterConnection) {
  auto mine = std::make_unique<testing::FakeDaemon>(testing::FakeDaemonOptions{.token = kToken});
  ASSERT_TRUE(mine->ok()) << mine->error();
  const std::uint16_t port = mine->port();
  auto client = daemon_client::daemon_client_new(mine->base());
  ASSERT_TRUE(localproof::client_post(*client, "/api/drain", kToken));
  ASSERT_EQ(mine->count("GET", "/api/local/proof"), 1u);
  mine.reset();

  OtherUser other;
  if (!other.start(port)) GTEST_SKIP() << (other.process->dropped() ? "port taken" : other.process->skip_reason());
  auto posted = localproof::client_post(*client, "/api/resume", kToken);
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error().text, held(port));
  EXPECT_EQ(other.log(), "") << "a request reached the other user's listener";
}

// A daemon of this machine at one of its LAN addresses is challenged and
// checked like one on loopback.
TEST(AnsweringSocket, ADaemonAtAnAddressOfThisMachineIsChallengedAndChecked) {
  auto lan = testing::lan_address();
  if (!lan) GTEST_SKIP() << "this machine has no address besides loopback";
  testing::FakeDaemon mine({.host = *lan, .token = kToken});
  ASSERT_TRUE(mine.ok()) << mine.error();
  auto client = daemon_client::daemon_client_new(mine.base());
  ASSERT_TRUE(localproof::client_post(*client, "/api/drain", kToken));
  EXPECT_EQ(mine.count("GET", "/api/local/proof"), 1u) << "the token went without a challenge";

  OtherUser other;
  if (!other.start(0, *lan)) GTEST_SKIP() << other.process->skip_reason();
  auto theirs = daemon_client::daemon_client_new("http://" + *lan + ":" + std::to_string(other.port));
  auto posted = localproof::client_post(*theirs, "/api/drain", kToken);
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error().text, held(other.port));
  EXPECT_EQ(other.log(), "");
}

// Where the program's connections to a base land, for the port check and
// the web relay; a machine elsewhere lands nowhere of ours.
TEST(AnsweringSocket, WhereConnectionsToABaseLand) {
  struct Case {
    std::string base;
    std::vector<std::string> landing;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8825", {"127.0.0.1:8825"}},
      {"http://127.0.0.2:8825", {"127.0.0.2:8825"}},
      {"http://0.0.0.0:8825", {"127.0.0.1:8825"}},
      {"http://[::]:8825", {"[::1]:8825"}},
      {"http://[::1]:8825", {"[::1]:8825"}},
      {"http://[::ffff:127.0.0.1]:8825", {"127.0.0.1:8825"}},
      {"http://localhost:8825", {"127.0.0.1:8825", "[::1]:8825"}},
      {"http://LocalHost", {"127.0.0.1:80", "[::1]:80"}},
      {"http://192.0.2.200:8825", {}},
      {"https://example.invalid:8825", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& e : localproof::connect_endpoints(c.base)) got.push_back(port_owners::endpoint_text(e));
    EXPECT_EQ(got, c.landing) << c.base;
  }
}

// This machine's addresses that `host` reaches, found without the code under
// test: the resolver's answers (in its order, once each) that are loopback
// or an address of one of this machine's interfaces.
std::vector<std::string> own_addresses(const std::string& host, std::uint16_t port) {
  std::vector<std::string> interfaces;
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) == 0) {
    for (ifaddrs* i = all; i; i = i->ifa_next) {
      if (!i->ifa_addr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6)) continue;
      char text[INET6_ADDRSTRLEN] = {};
      const void* raw = i->ifa_addr->sa_family == AF_INET
                            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr)
                            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr);
      if (::inet_ntop(i->ifa_addr->sa_family, raw, text, sizeof text)) interfaces.emplace_back(text);
    }
    ::freeifaddrs(all);
  }
  std::vector<std::string> out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const bool v4 = a->ai_family == AF_INET;
    const void* raw = v4 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                         : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if (!::inet_ntop(a->ai_family, raw, text, sizeof text)) continue;
    const std::string address = text;
    const bool own = (v4 && address.starts_with("127.")) || address == "::1" ||
                     std::find(interfaces.begin(), interfaces.end(), address) != interfaces.end();
    const std::string at = (v4 ? address : "[" + address + "]") + ":" + std::to_string(port);
    if (own && std::find(out.begin(), out.end(), at) == out.end()) out.push_back(at);
  }
  ::freeaddrinfo(found);
  return out;
}

// This machine's host name (and any name that reaches one of its addresses)
// is challenged address by address; the daemon may sign with the name as
// written or with the address. (LocalMachine's tests do the same for a name
// whose addresses they set themselves, IPv6 among them.)
TEST(AnsweringSocket, ThisMachinesHostNameIsChallengedAtEachOfItsAddresses) {
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  std::string host = name;
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto addresses = own_addresses(host, 8825);
  if (addresses.empty()) GTEST_SKIP() << "the host name " << host << " does not resolve to this machine here";
  auto targets = localproof::proof_targets("http://" + host + ":8825");
  ASSERT_TRUE(targets);
  std::vector<std::string> challenged;
  for (const auto& t : *targets) {
    challenged.push_back(t.address);
    EXPECT_EQ(t.candidates, (std::vector<std::string>{host + ":8825", t.address}));
  }
  EXPECT_EQ(challenged, addresses);
  EXPECT_TRUE(localproof::loopback_port("http://" + host + ":8825"));
}

}  // namespace
}  // namespace fernwick_desktop
