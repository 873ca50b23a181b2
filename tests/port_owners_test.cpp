#include "port_owners.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include <string>
#include <vector>

#include "support/test_util.h"

namespace fernwick_desktop::port_owners {
namespace {

const std::string kHead4 =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
const std::string kHead6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n";

// One line as the kernel writes it on a little-endian machine (each address
// word printed as the integer it holds in memory).
std::string line4(const std::string& local, const std::string& remote, const std::string& state, unsigned uid) {
  return "   0: " + local + " " + remote + " " + state + " 00000000:00000000 00:00000000 00000000 " +
         std::to_string(uid) + "        0 1234 1 0000000000000000 100 0 0 10 0\n";
}

struct Case {
  const char* what;
  bool ipv6;
  std::string rows;
  std::vector<std::uint32_t> holders;  // of port 0x2279 (8825)
};

TEST(PortOwners, ReadsTheHoldersOfAPortOnLoopbackAndWildcardAddresses) {
  const std::string any6 = "00000000000000000000000000000000";
  const std::string v6_loopback = "00000000000000000000000001000000";
  const std::string v6_mapped_127 = "0000000000000000FFFF00000100007F";
  const std::string v6_mapped_lan = "0000000000000000FFFF00000501A8C0";
  const std::string v6_global = "B80D0120000000000000000001000000";
  const Case cases[] = {
      {"127.0.0.1 listening", false, line4("0100007F:2279", "00000000:0000", "0A", 1000), {1000}},
      {"0.0.0.0 listening", false, line4("00000000:2279", "00000000:0000", "0A", 65534), {65534}},
      {"127.0.0.2, another loopback address", false, line4("0200007F:2279", "00000000:0000", "0A", 7), {7}},
      {"an accepted connection is held too", false, line4("0100007F:2279", "0100007F:D431", "01", 65534), {65534}},
      {"a client whose remote port it is holds nothing", false, line4("0100007F:D431", "0100007F:2279", "01", 65534), {}},
      {"another port", false, line4("0100007F:227A", "00000000:0000", "0A", 65534), {}},
      {"a LAN address is not loopback", false, line4("0501A8C0:2279", "00000000:0000", "0A", 65534), {}},
      {"several", false,
       line4("0100007F:2279", "00000000:0000", "0A", 1000) + line4("0100007F:2279", "0100007F:D431", "01", 0) +
           line4("00000000:2279", "00000000:0000", "0A", 65534),
       {1000, 0, 65534}},
      {"::", true, line4(any6 + ":2279", any6 + ":0000", "0A", 65534), {65534}},
      {"::1", true, line4(v6_loopback + ":2279", any6 + ":0000", "0A", 65534), {65534}},
      {"::ffff:127.0.0.1", true, line4(v6_mapped_127 + ":2279", any6 + ":0000", "0A", 65534), {65534}},
      {"::ffff:192.168.1.5", true, line4(v6_mapped_lan + ":2279", any6 + ":0000", "0A", 65534), {}},
      {"a global IPv6 address", true, line4(v6_global + ":2279", any6 + ":0000", "0A", 65534), {}},
      {"an empty table", false, "", {}},
  };
  for (const auto& c : cases) {
    auto got = loopback_holders((c.ipv6 ? kHead6 : kHead4) + c.rows, c.ipv6, 8825);
    ASSERT_TRUE(got) << c.what << ": " << got.error();
    EXPECT_EQ(*got, c.holders) << c.what;
  }
}

TEST(PortOwners, ATableThatDoesNotReadAsSocketsAnswersNothing) {
  for (const std::string& rows : {std::string("   0: 0100007F:2279 00000000:0000 0A\n"),
                                 line4("0100007F", "00000000:0000", "0A", 1000),
                                 line4("0100007F:2279", "00000000:0000", "0A", 1000).replace(0, 6, "   0  "),
                                 std::string("   0: 0100007F:12345 00000000:0000 0A 0 0 0 x 1 2\n")}) {
    auto got = loopback_holders(kHead4 + rows, false, 8825);
    ASSERT_FALSE(got) << rows;
    EXPECT_EQ(got.error(), "line 2 of the socket table does not read as a socket");
  }
}

TEST(PortOwners, OnlyAnotherUserThanThisOneAndRootIsForeign) {
  EXPECT_EQ(foreign_holder({}, 1000), std::nullopt);
  EXPECT_EQ(foreign_holder({1000, 0, 1000}, 1000), std::nullopt);
  EXPECT_EQ(foreign_holder({1000, 0, 65534, 7}, 1000), 65534u);
  EXPECT_EQ(foreign_holder({1000}, 0), 1000u);
}

// The real tables: a listener of our own holds its port without a problem.
TEST(PortOwners, OurOwnListenerIsNoProblem) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  EXPECT_EQ(port_problem(ntohs(addr.sin_port)), std::nullopt);
  ::close(fd);
}

// And another user's listener is named with its uid.
TEST(PortOwners, AnotherUsersListenerIsNamed) {
  testing::NobodyProcess other(FAKE_DAEMON_BINARY, {"--port", "0"});
  if (!other.dropped()) GTEST_SKIP() << other.skip_reason();
  auto line = other.wait_line("listening on ", std::chrono::seconds(10));
  ASSERT_TRUE(line);
  const std::string port = line->substr(line->rfind(':') + 1);
  EXPECT_EQ(port_problem(static_cast<std::uint16_t>(std::stoi(port))),
            "another user (uid 65534) holds port " + port + " on this machine");
}

}  // namespace
}  // namespace fernwick_desktop::port_owners
