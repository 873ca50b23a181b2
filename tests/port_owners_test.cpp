#include "port_owners.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fileio.h"
#include "support/test_util.h"

namespace fernwick_desktop::port_owners {
namespace {

using fileio::UniqueFd;

const char kCannotDrop[] = "needs root, to run a child as uid 65534";

Endpoint at(const char* ip, std::uint16_t port = 0) {
  auto e = endpoint_from_text(ip, port);
  EXPECT_TRUE(e) << ip;
  return e.value_or(Endpoint{});
}

std::string foreign(std::uint16_t port) {
  return "another user (uid 65534) holds port " + std::to_string(port) + " on this machine";
}

std::string no_answer(std::uint16_t port) {
  return "cannot tell who holds port " + std::to_string(port) +
         " on this machine: no socket of this machine answers that connection";
}

std::string error_of(const std::expected<void, std::string>& result) { return result ? "(passed)" : result.error(); }

std::string owner_of(const std::expected<std::optional<std::uint32_t>, std::string>& owner) {
  if (!owner) return owner.error();
  return *owner ? "uid " + std::to_string(**owner) : "none";
}

// ---- Plain sockets ----

Endpoint end_of(int fd, bool peer) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  auto* address = reinterpret_cast<sockaddr*>(&storage);
  EXPECT_EQ(peer ? ::getpeername(fd, address, &length) : ::getsockname(fd, address, &length), 0)
      << std::strerror(errno);
  return endpoint_from_sockaddr(address, length).value_or(Endpoint{});
}
Endpoint own_end(int fd) { return end_of(fd, false); }
Endpoint peer_end(int fd) { return end_of(fd, true); }

// Binds `fd` to `e` (port 0: one the kernel picks) and listens: 0 or errno.
// Also run by children, so it only makes system calls.
int bind_listen(int fd, const Endpoint& e, bool v6only = false) {
  int flag = v6only ? 1 : 0;
  if (e.family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &flag, sizeof flag) != 0) return errno;
  sockaddr_storage storage;
  socklen_t length = to_sockaddr(e, storage);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 8) != 0) return errno;
  return 0;
}

UniqueFd listener_at(const Endpoint& e, bool v6only = false) {
  UniqueFd fd(::socket(e.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(fd.valid()) << std::strerror(errno);
  if (int err = bind_listen(fd.get(), e, v6only)) {
    ADD_FAILURE() << "listen on " << endpoint_text(e) << ": " << std::strerror(err);
    fd.reset();
  }
  return fd;
}

int connect_fd(int fd, const Endpoint& e) {
  sockaddr_storage storage;
  socklen_t length = to_sockaddr(e, storage);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0 ? 0 : errno;
}

UniqueFd connected_to(const Endpoint& e) {
  UniqueFd fd(::socket(e.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (int err = connect_fd(fd.get(), e)) {
    ADD_FAILURE() << "connect to " << endpoint_text(e) << ": " << std::strerror(err);
    fd.reset();
  }
  return fd;
}

UniqueFd accepted_on(int listener) {
  UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_TRUE(fd.valid()) << "accept: " << std::strerror(errno);
  return fd;
}

// ---- Sockets of another user ----

// One byte with room for one descriptor beside it, for sendmsg and recvmsg.
struct FdMessage {
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  FdMessage() {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  FdMessage(const FdMessage&) = delete;
  FdMessage& operator=(const FdMessage&) = delete;
};

bool send_fd(int over, int fd) {
  FdMessage m;
  cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  return ::sendmsg(over, &m.msg, MSG_NOSIGNAL) == 1;
}

UniqueFd receive_fd(int over) {
  FdMessage m;
  // The child has ended: what it sent is there, or nothing is.
  if (::recvmsg(over, &m.msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) != 1) return UniqueFd();
  cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
  if (c == nullptr || c->cmsg_type != SCM_RIGHTS) return UniqueFd();
  int fd;
  std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  return UniqueFd(fd);
}

struct FromNobody {
  bool dropped = true;  // false: privileges cannot be dropped here
  int err = 0;          // why the child could not make its socket
  UniqueFd fd;
};

// Runs `make` in a child that dropped to uid 65534 and hands the socket it
// made (or -errno) back to the test. The kernel names a socket's maker as
// its owner, and whoever accepts a connection as the owner of the socket
// accept() answers; handing either over changes neither.
FromNobody from_nobody(const std::function<int()>& make) {
  FromNobody out;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    ADD_FAILURE() << "socketpair: " << std::strerror(errno);
    out.err = errno;
    return out;
  }
  UniqueFd ours(pair[0]), theirs(pair[1]);
  auto code = testing::run_as_nobody([&] {
    int fd = make();
    if (fd < 0) return -fd;
    return send_fd(theirs.get(), fd) ? 0 : 255;
  });
  theirs.reset();
  if (!code) {
    out.dropped = false;
  } else if (*code != 0) {
    out.err = *code;
  } else {
    out.fd = receive_fd(ours.get());
    if (!out.fd.valid()) ADD_FAILURE() << "the child of uid 65534 handed no socket back";
  }
  return out;
}

FromNobody nobody_listener(const Endpoint& e, bool v6only = false) {
  return from_nobody([&] {
    int fd = ::socket(e.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    int err = bind_listen(fd, e, v6only);
    return err ? -err : fd;
  });
}

// ---- Pure rules ----

TEST(PortOwners, ReadsAndWritesAddresses) {
  struct Case {
    std::string text;
    const char* shown;  // nullptr: refused
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1:8825"},
      {"0.0.0.0", "0.0.0.0:8825"},
      {"::1", "[::1]:8825"},
      {"::ffff:127.0.0.1", "[::ffff:127.0.0.1]:8825"},
      {"FE80::1", "[fe80::1]:8825"},
      {"", nullptr},
      {"[::1]", nullptr},
      {"fe80::1%eth0", nullptr},
      {"localhost", nullptr},
      {"127.1", nullptr},
      {"0x7f.0.0.1", nullptr},
      {" 127.0.0.1", nullptr},
      {"127.0.0.1:8825", nullptr},
      {std::string("127.0.0.1\0.5", 12), nullptr},
      {std::string(64, '1'), nullptr},
  };
  for (const auto& c : cases) {
    auto e = endpoint_from_text(c.text, 8825);
    if (c.shown == nullptr) {
      EXPECT_FALSE(e) << c.text << " read as " << endpoint_text(*e);
      continue;
    }
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(endpoint_text(*e), c.shown);
    // Through a sockaddr and back, as the kernel hands addresses over.
    sockaddr_storage storage;
    socklen_t length = to_sockaddr(*e, storage);
    EXPECT_EQ(endpoint_from_sockaddr(reinterpret_cast<sockaddr*>(&storage), length), e) << c.text;
    EXPECT_EQ(endpoint_from_sockaddr(reinterpret_cast<sockaddr*>(&storage), length - 1), std::nullopt) << c.text;
    // And its text back, as the proof names the address that passed.
    EXPECT_EQ(endpoint_from_address(c.shown), e) << c.shown;
  }
  for (const char* address : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:123456", "127.0.0.1:8x25",
                              "::1:8825", "[127.0.0.1]:8825", "[::1:8825", "localhost:8825", ":8825"})
    EXPECT_EQ(endpoint_from_address(address), std::nullopt) << address;
  sockaddr_storage unix_address{};
  unix_address.ss_family = AF_UNIX;
  EXPECT_EQ(endpoint_from_sockaddr(reinterpret_cast<sockaddr*>(&unix_address), sizeof unix_address), std::nullopt);
  EXPECT_EQ(endpoint_from_sockaddr(nullptr, 0), std::nullopt);
}

TEST(PortOwners, KnowsLoopbackInEveryForm) {
  for (const char* ip : {"127.0.0.1", "127.255.3.9", "::1", "::ffff:127.0.0.1", "::ffff:127.9.9.9"})
    EXPECT_TRUE(is_loopback(at(ip))) << ip;
  for (const char* ip : {"128.0.0.1", "10.0.0.1", "0.0.0.0", "::", "::2", "::ffff:10.0.0.1", "::127.0.0.1", "fe80::1"})
    EXPECT_FALSE(is_loopback(at(ip))) << ip;
}

TEST(PortOwners, ListenerTakesOnlyConnectionsThatReachIt) {
  struct Case {
    const char* listener;
    bool v6only;
    std::uint16_t listener_port;
    const char* target;
    bool takes;
  };
  const Case cases[] = {
      {"127.0.0.1", false, 8825, "127.0.0.1", true},
      {"127.0.0.2", false, 8825, "127.0.0.1", false},
      {"0.0.0.0", false, 8825, "127.0.0.1", true},
      {"0.0.0.0", false, 8825, "127.0.0.2", true},
      {"::1", false, 8825, "127.0.0.1", false},
      {"::", false, 8825, "127.0.0.1", true},
      {"::", true, 8825, "127.0.0.1", false},
      {"::ffff:127.0.0.1", false, 8825, "127.0.0.1", true},
      {"::ffff:127.0.0.2", false, 8825, "127.0.0.1", false},
      {"::ffff:0.0.0.0", false, 8825, "127.0.0.1", true},
      {"::1", false, 8825, "::1", true},
      {"::", false, 8825, "::1", true},
      {"::", true, 8825, "::1", true},
      {"0.0.0.0", false, 8825, "::1", false},
      {"::ffff:0.0.0.0", false, 8825, "::1", false},
      {"127.0.0.1", false, 8825, "::ffff:127.0.0.1", true},  // an IPv4 connection, spelt in IPv6
      {"127.0.0.1", false, 8826, "127.0.0.1", false},
      {"0.0.0.0", false, 8826, "127.0.0.1", false},
      {"::", false, 8826, "::1", false},
  };
  for (const auto& c : cases) {
    Listener listener{at(c.listener, c.listener_port), c.v6only, 65534};
    EXPECT_EQ(listener_takes(listener, at(c.target, 8825)), c.takes)
        << c.listener << (c.v6only ? " v6only" : "") << ":" << c.listener_port << " for " << c.target;
  }
}

TEST(PortOwners, OnlyAnotherUserThanThisOneAndRootIsForeign) {
  struct Case {
    std::vector<std::uint32_t> holders;
    std::uint32_t own;
    std::optional<std::uint32_t> foreign;
  };
  const Case cases[] = {
      {{}, 1000, std::nullopt},           {{1000, 0, 1000}, 1000, std::nullopt},
      {{0, 1000}, 1000, std::nullopt},    {{1000, 7}, 1000, 7},  // a system account is another user too
      {{1000, 0, 65534, 7}, 1000, 65534}, {{1000}, 0, 1000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(foreign_holder(c.holders, c.own), c.foreign) << ::testing::PrintToString(c.holders);
}

// The decision over what was listed: a list that could not be had is never
// clean, and only listeners that take a target count.
TEST(PortOwners, AHoldingIsJudgedOnlyFromWhatWasListed) {
  const Endpoint v4 = at("127.0.0.1", 8825);
  const Endpoint v6 = at("::1", 8825);
  using Listed = std::expected<std::vector<Listener>, std::string>;
  struct Case {
    const char* what;
    Listed listed;
    std::vector<Endpoint> targets;
    std::optional<std::string> problem;
  };
  const std::string taken = "another user (uid 7) holds port 8825 on this machine";
  const Case cases[] = {
      {"unreadable", std::unexpected(std::string("read /proc/net/tcp: Permission denied")), {v4},
       "cannot tell who holds port 8825 on this machine: read /proc/net/tcp: Permission denied"},
      {"nothing listens", Listed{}, {v4}, std::nullopt},
      {"ours", Listed{{Listener{v4, false, 1000}}}, {v4}, std::nullopt},
      {"a system account", Listed{{Listener{v4, false, 7}}}, {v4}, taken},
      {"the other family only", Listed{{Listener{v6, false, 7}}}, {v4}, std::nullopt},
      {"the other family, a name's second address", Listed{{Listener{v6, false, 7}}}, {v4, v6}, taken},
      {"no targets", Listed{{Listener{v4, false, 7}}}, {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(holding_problem(c.listed, c.targets, 1000), c.problem) << c.what;
}

// ---- The kernel's text tables, the stand-in where sock_diag is missing ----

const std::string kHead4 =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// One line as the kernel writes it on a little-endian machine (each address
// word printed as the integer it holds in memory).
std::string line(const std::string& local, const std::string& remote, const std::string& state, unsigned uid) {
  return "   0: " + local + " " + remote + " " + state + " 00000000:00000000 00:00000000 00000000 " +
         std::to_string(uid) + "        0 1234 1 0000000000000000 100 0 0 10 0\n";
}

std::string swap_in(std::string text, const std::string& from, const std::string& to) {
  return text.replace(text.find(from), from.size(), to);
}

std::expected<std::vector<Listener>, std::string> read_table(const std::string& text, bool ipv6) {
  UniqueFd fd(::memfd_create("table", MFD_CLOEXEC));
  EXPECT_TRUE(fd.valid()) << std::strerror(errno);
  EXPECT_TRUE(fileio::write_all(fd.get(), text));
  ::lseek(fd.get(), 0, SEEK_SET);
  return listeners_in_table(fd.get(), ipv6, 8825);
}

TEST(PortOwners, ReadsTheListenersOfAPortFromATable) {
  const std::string any6 = "00000000000000000000000000000000";
  auto l4 = [](const char* ip, unsigned uid) { return Listener{at(ip, 8825), false, uid}; };
  struct Case {
    const char* what;
    bool ipv6;
    std::string rows;
    std::vector<Listener> listeners;
  };
  const Case cases[] = {
      {"127.0.0.1", false, line("0100007F:2279", "00000000:0000", "0A", 1000), {l4("127.0.0.1", 1000)}},
      {"0.0.0.0 and 127.0.0.2",
       false,
       line("00000000:2279", "00000000:0000", "0A", 65534) + line("0200007F:2279", "00000000:0000", "0A", 7),
       {l4("0.0.0.0", 65534), l4("127.0.0.2", 7)}},
      {"a LAN address", false, line("0501A8C0:2279", "00000000:0000", "0A", 5), {l4("192.168.1.5", 5)}},
      {"connections are not listeners",
       false,
       line("0100007F:2279", "0100007F:D431", "01", 65534) + line("0100007F:D431", "0100007F:2279", "01", 65534),
       {}},
      {"another port", false, line("0100007F:227A", "00000000:0000", "0A", 65534), {}},
      {"::", true, line(any6 + ":2279", any6 + ":0000", "0A", 65534), {l4("::", 65534)}},
      {"::1", true, line("00000000000000000000000001000000:2279", any6 + ":0000", "0A", 3), {l4("::1", 3)}},
      {"::ffff:127.0.0.1",
       true,
       line("0000000000000000FFFF00000100007F:2279", any6 + ":0000", "0A", 4),
       {l4("::ffff:127.0.0.1", 4)}},
      {"2001:db8::1",
       true,
       line("B80D0120000000000000000001000000:2279", any6 + ":0000", "0A", 6),
       {l4("2001:db8::1", 6)}},
      {"an empty table", false, "", {}},
  };
  for (const auto& c : cases) {
    auto got = read_table(kHead4 + c.rows, c.ipv6);
    ASSERT_TRUE(got) << c.what << ": " << got.error();
    EXPECT_EQ(got->size(), c.listeners.size()) << c.what;
    for (std::size_t i = 0; i < std::min(got->size(), c.listeners.size()); ++i) {
      EXPECT_EQ((*got)[i].at, c.listeners[i].at) << c.what << ": " << endpoint_text((*got)[i].at);
      EXPECT_EQ((*got)[i].uid, c.listeners[i].uid) << c.what;
      EXPECT_FALSE((*got)[i].v6only) << c.what;
    }
  }
}

TEST(PortOwners, ReadsATableLongerThanOneReadAndRefusesOneThatDoesNotReadAsSockets) {
  // Lines cross the pieces the table is read in; the listener is last.
  std::string big = kHead4;
  while (big.size() < 300 * 1024) big += line("0100007F:D431", "0100007F:2279", "01", 1000);
  big += line("0100007F:2279", "00000000:0000", "0A", 65534);
  auto got = read_table(big, false);
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].uid, 65534u);

  for (const std::string& rows :
       {std::string("   0: 0100007F:2279 00000000:0000 0A\n"), line("0100007F", "00000000:0000", "0A", 1000),
        line("0100007F:2279", "00000000:0000", "0A", 1000).replace(0, 6, "   0  "),
        line("0100007F:12345", "00000000:0000", "0A", 1000),
        swap_in(line("0100007F:2279", "00000000:0000", "0A", 1000), " 00:", " zz:"),
        swap_in(line("0100007F:2279", "00000000:0000", "0A", 1000), " 1000 ", " -1 "),
        std::string("   0: 0100007F:2279 00000000:0000 0A 0 0 0 x 1 2\n")}) {
    auto bad = read_table(kHead4 + rows, false);
    ASSERT_FALSE(bad) << rows;
    EXPECT_EQ(bad.error(), "line 2 of the table does not read as a socket");
  }
  auto endless = read_table(kHead4 + std::string(8192, '1'), false);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error(), "line 2 of the table is too long");
}

// The kernel's own table agrees with sock_diag on a real listener.
TEST(PortOwners, TheKernelsTableListsWhatSockDiagLists) {
  UniqueFd listener = listener_at(at("127.0.0.2"));
  ASSERT_TRUE(listener.valid());
  Endpoint bound = own_end(listener.get());
  UniqueFd table(::open("/proc/net/tcp", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(table.valid()) << std::strerror(errno);
  auto from_table = listeners_in_table(table.get(), false, bound.port);
  auto from_diag = listeners_on(bound.port);
  ASSERT_TRUE(from_table) << from_table.error();
  ASSERT_TRUE(from_diag) << from_diag.error();
  // Other processes may listen at the same port on other addresses.
  for (const auto* listed : {&*from_table, &*from_diag}) {
    auto here = std::ranges::count_if(*listed, [&](const auto& l) { return l.at == bound; });
    auto mine = std::ranges::count_if(*listed, [&](const auto& l) { return l.at == bound && l.uid == ::getuid(); });
    EXPECT_EQ(here, 1) << (listed == &*from_table ? "table" : "sock_diag");
    EXPECT_EQ(mine, 1) << (listed == &*from_table ? "table" : "sock_diag");
  }
}

// ---- Real connections ----

// How a client reaches a listener: the listener's address, whether it is
// v6only, and the address the client connects to.
struct Route {
  const char* name;
  const char* listen;
  bool v6only;
  const char* connect;
  bool ipv6;  // needs ::1
};

const Route kRoutes[] = {
    {"Loopback4", "127.0.0.1", false, "127.0.0.1", false},
    {"Loopback6", "::1", false, "::1", true},
    // The accepted socket is an IPv6 one with IPv4-mapped addresses.
    {"Ipv4ToDualStack", "::", false, "127.0.0.1", true},
};

void PrintTo(const Route& r, std::ostream* os) { *os << r.name; }

class Connections : public ::testing::TestWithParam<Route> {
 protected:
  void SetUp() override {
    if (GetParam().ipv6 && !testing::has_ipv6_loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
  }
};

TEST_P(Connections, OursAndRootsPass) {
  const Route& r = GetParam();
  UniqueFd listener = listener_at(at(r.listen), r.v6only);
  ASSERT_TRUE(listener.valid());
  std::uint16_t port = own_end(listener.get()).port;
  UniqueFd client = connected_to(at(r.connect, port));
  ASSERT_TRUE(client.valid());
  EXPECT_EQ(error_of(check_answering_fd(client.get())), "(passed)") << "while waiting to be accepted";
  UniqueFd server = accepted_on(listener.get());
  EXPECT_EQ(port_problem({at(r.connect, port)}), std::nullopt);
  // With the listener gone only the connection itself can answer.
  listener.reset();
  auto owner = answering_owner(own_end(client.get()), peer_end(client.get()));
  ASSERT_TRUE(owner) << owner.error();
  EXPECT_EQ(*owner, ::getuid());
  EXPECT_EQ(error_of(check_answering_fd(client.get())), "(passed)");
  EXPECT_EQ(error_of(check_client_fd(server.get())), "(passed)");

  // Another user may talk to root's server, but root's client is not theirs.
  int client_fd = client.get(), server_fd = server.get();
  auto as_nobody = testing::run_as_nobody([&] {
    if (!check_answering_fd(client_fd)) return 1;
    return error_of(check_client_fd(server_fd)) == "a client of another user (uid 0)" ? 0 : 2;
  });
  if (as_nobody && ::getuid() == 0) {
    EXPECT_EQ(*as_nobody, 0) << "1: root's server refused; 2: root's client taken";
  }
}

TEST_P(Connections, AnotherUsersListenerAndWhatItAcceptedAreNamed) {
  const Route& r = GetParam();
  auto other = nobody_listener(at(r.listen), r.v6only);
  if (!other.dropped) GTEST_SKIP() << kCannotDrop;
  ASSERT_EQ(other.err, 0) << std::strerror(other.err);
  std::uint16_t port = own_end(other.fd.get()).port;
  UniqueFd client = connected_to(at(r.connect, port));
  ASSERT_TRUE(client.valid());
  EXPECT_EQ(error_of(check_answering_fd(client.get())), foreign(port)) << "while waiting to be accepted";

  // The other user's process takes the connection and stops listening.
  int listening = other.fd.get();
  auto server = from_nobody([&] {
    int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listening);
    return fd < 0 ? -errno : fd;
  });
  ASSERT_EQ(server.err, 0) << std::strerror(server.err);
  other.fd.reset();
  EXPECT_EQ(port_problem({at(r.connect, port)}), std::nullopt) << "nobody listens any more";
  Endpoint local = own_end(client.get()), remote = peer_end(client.get());
  EXPECT_EQ(owner_of(answering_owner(local, remote)), "uid 65534");
  EXPECT_EQ(error_of(check_answering_fd(client.get())), foreign(port));

  // Once both ends close, what is left of the other user's socket (time-wait)
  // reads as root's to the kernel; no process holds it, so nothing vouches.
  server.fd.reset();
  ASSERT_EQ(::shutdown(client.get(), SHUT_WR), 0);
  std::expected<void, std::string> last;
  EXPECT_TRUE(testing::eventually([&] {
    last = check_answering(local, remote);
    return error_of(last) != foreign(port);
  }));
  EXPECT_EQ(error_of(last), no_answer(port));
}

TEST_P(Connections, AClientOfAnotherUserIsRefused) {
  const Route& r = GetParam();
  UniqueFd listener = listener_at(at(r.listen), r.v6only);
  ASSERT_TRUE(listener.valid());
  std::uint16_t port = own_end(listener.get()).port;
  int family = at(r.connect).family;
  auto other = from_nobody([&] {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return fd < 0 ? -errno : fd;
  });
  if (!other.dropped) GTEST_SKIP() << kCannotDrop;
  ASSERT_EQ(other.err, 0) << std::strerror(other.err);
  ASSERT_EQ(connect_fd(other.fd.get(), at(r.connect, port)), 0);
  UniqueFd server = accepted_on(listener.get());
  EXPECT_EQ(error_of(check_client_fd(server.get())), "a client of another user (uid 65534)");
}

INSTANTIATE_TEST_SUITE_P(PortOwners, Connections, ::testing::ValuesIn(kRoutes),
                         [](const auto& info) { return std::string(info.param.name); });

// One listener of another user, and whether it counts against a target of
// the same port.
struct Holding {
  const char* name;
  const char* listen;
  bool v6only;
  const char* target;
  bool counts;
  bool ipv6;  // needs IPv6
};

const Holding kHoldings[] = {
    {"AnotherLoopbackAddress", "127.0.0.2", false, "127.0.0.1", false, false},
    {"TheTargetsAddress", "127.0.0.2", false, "127.0.0.2", true, false},
    {"Ipv4Wildcard", "0.0.0.0", false, "127.0.0.1", true, false},
    {"Ipv6LoopbackForIpv4", "::1", false, "127.0.0.1", false, true},
    {"Ipv6Loopback", "::1", false, "::1", true, true},
    {"DualStackWildcard", "::", false, "127.0.0.1", true, true},
    {"V6onlyWildcardForIpv4", "::", true, "127.0.0.1", false, true},
    {"V6onlyWildcardForIpv6", "::", true, "::1", true, true},
    {"MappedAddress", "::ffff:127.0.0.1", false, "127.0.0.1", true, true},
};

void PrintTo(const Holding& h, std::ostream* os) { *os << h.name; }

class Holdings : public ::testing::TestWithParam<Holding> {};

TEST_P(Holdings, CountOnlyWhenTheyTakeTheTarget) {
  const Holding& h = GetParam();
  if (h.ipv6 && !testing::has_ipv6_loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
  auto other = nobody_listener(at(h.listen), h.v6only);
  if (!other.dropped) GTEST_SKIP() << kCannotDrop;
  ASSERT_EQ(other.err, 0) << std::strerror(other.err);
  Endpoint bound = own_end(other.fd.get());
  // The kernel lists it, with its owner and whether it takes IPv4.
  auto listed = listeners_on(bound.port);
  ASSERT_TRUE(listed) << listed.error();
  auto it = std::find_if(listed->begin(), listed->end(), [&](const Listener& l) { return l.at == bound; });
  ASSERT_NE(it, listed->end()) << endpoint_text(bound) << " is not listed";
  EXPECT_EQ(it->uid, 65534u);
  // A socket bound to one IPv6 address is v6only whatever it asked for.
  EXPECT_EQ(it->v6only, h.v6only || std::string(h.listen) == "::1");
  auto expected = h.counts ? std::optional<std::string>(foreign(bound.port)) : std::nullopt;
  EXPECT_EQ(port_problem({at(h.target, bound.port)}), expected);
}

INSTANTIATE_TEST_SUITE_P(PortOwners, Holdings, ::testing::ValuesIn(kHoldings),
                         [](const auto& info) { return std::string(info.param.name); });

// The daemon on 127.0.0.1:P and another user on 127.0.0.2:P.
TEST(PortOwners, AnotherUserOnTheSamePortOfAnotherAddressDoesNotCount) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    UniqueFd ours = listener_at(at("127.0.0.1"));
    ASSERT_TRUE(ours.valid());
    std::uint16_t port = own_end(ours.get()).port;
    auto other = nobody_listener(at("127.0.0.2", port));
    if (!other.dropped) GTEST_SKIP() << kCannotDrop;
    if (other.err == EADDRINUSE) continue;  // something else holds 127.0.0.2 there: another port
    ASSERT_EQ(other.err, 0) << std::strerror(other.err);
    EXPECT_EQ(port_problem({}), std::nullopt);
    EXPECT_EQ(port_problem({at("127.0.0.1", port)}), std::nullopt);
    EXPECT_EQ(port_problem({at("127.0.0.1", port), at("127.0.0.2", port)}), foreign(port));
    UniqueFd to_ours = connected_to(at("127.0.0.1", port));
    UniqueFd to_theirs = connected_to(at("127.0.0.2", port));
    EXPECT_EQ(error_of(check_answering_fd(to_ours.get())), "(passed)");
    EXPECT_EQ(error_of(check_answering_fd(to_theirs.get())), foreign(port));
    return;
  }
  GTEST_SKIP() << "127.0.0.2 was taken at every port tried";
}

TEST(PortOwners, AFarEndWithNoSocketIsRefusedAtEveryAddressOfThisMachine) {
  // A LAN address of this machine, where it has one, as much as loopback.
  const auto lan = testing::lan_address();
  for (const char* ip : {"127.0.0.1", "::1", lan ? lan->c_str() : ""}) {
    if (std::string(ip) == "::1" && !testing::has_ipv6_loopback()) continue;
    if (*ip == '\0') continue;
    // Ports held without listening: nothing answers at them.
    UniqueFd a(::socket(at(ip).family, SOCK_STREAM | SOCK_CLOEXEC, 0)),
        b(::socket(at(ip).family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage storage;
    socklen_t length = to_sockaddr(at(ip), storage);
    ASSERT_EQ(::bind(a.get(), reinterpret_cast<sockaddr*>(&storage), length), 0) << std::strerror(errno);
    ASSERT_EQ(::bind(b.get(), reinterpret_cast<sockaddr*>(&storage), length), 0) << std::strerror(errno);
    Endpoint local = own_end(a.get()), remote = own_end(b.get());
    EXPECT_EQ(owner_of(answering_owner(local, remote)), "none") << ip;
    EXPECT_EQ(error_of(check_answering(local, remote)), no_answer(remote.port)) << ip;
  }
  // Another machine's socket is not this machine's to vouch for.
  EXPECT_EQ(error_of(check_answering(at("192.0.2.10", 40000), at("192.0.2.1", 8825))), "(passed)");
}

// The kernel's exact look-up falls back to a listener of the port: one on a
// wildcard address must not stand for another machine's socket.
TEST(PortOwners, AListenerHereDoesNotAnswerForAnotherMachine) {
  UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage storage;
  socklen_t length = to_sockaddr(at("192.0.2.1"), storage);
  if (::bind(probe.get(), reinterpret_cast<sockaddr*>(&storage), length) == 0)
    GTEST_SKIP() << "this machine binds any address (ip_nonlocal_bind)";
  auto other = nobody_listener(at("0.0.0.0"));
  if (!other.dropped) GTEST_SKIP() << kCannotDrop;
  ASSERT_EQ(other.err, 0) << std::strerror(other.err);
  std::uint16_t port = own_end(other.fd.get()).port;
  EXPECT_EQ(owner_of(answering_owner(at("192.0.2.10", 40000), at("192.0.2.1", port))), "none");
  EXPECT_EQ(error_of(check_answering(at("192.0.2.10", 40000), at("192.0.2.1", port))), "(passed)");
  // For an address of this machine that listener is who would answer.
  EXPECT_EQ(owner_of(answering_owner(at("127.0.0.1", 40000), at("127.0.0.1", port))), "uid 65534");
}


// ---- Owners of every kind ----

// A socket whose owner is `uid`: the kernel names the file system uid of the
// thread that makes a socket as its owner, and a thread of root may take any
// for itself alone. Invalid when this test is not root.
UniqueFd socket_of(std::uint32_t uid, int family) {
  UniqueFd fd;
  if (::geteuid() != 0) return fd;
  std::thread([&] {
    ::syscall(SYS_setfsuid, uid);
    if (static_cast<std::uint32_t>(::syscall(SYS_setfsuid, -1)) == uid)
      fd.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  }).join();
  return fd;
}

// What `listener` accepts, taken by a thread of `uid`: the socket accept()
// answers is its taker's.
UniqueFd accepted_as(std::uint32_t uid, int listener) {
  UniqueFd fd;
  std::thread([&] {
    ::syscall(SYS_setfsuid, uid);
    fd.reset(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  }).join();
  EXPECT_TRUE(fd.valid()) << "accept: " << std::strerror(errno);
  return fd;
}

const char kNotRoot[] = "needs root, to make sockets of other users";

// Every uid but this user's and root's is another user: a system account's
// socket is refused as surely as nobody's, from what it listens on and from
// what it accepted.
TEST(PortOwners, EveryOtherUidIsAnotherUser) {
  for (std::uint32_t uid : {0u, 2u, 100u, 999u, 1000u, 65534u}) {
    UniqueFd listener = socket_of(uid, AF_INET);
    if (!listener.valid()) GTEST_SKIP() << kNotRoot;
    ASSERT_EQ(bind_listen(listener.get(), at("127.0.0.1")), 0);
    std::uint16_t port = own_end(listener.get()).port;
    const std::string expected = uid == 0 ? "(passed)"
                                          : "another user (uid " + std::to_string(uid) + ") holds port " +
                                                std::to_string(port) + " on this machine";
    UniqueFd client = connected_to(at("127.0.0.1", port));
    EXPECT_EQ(error_of(check_answering_fd(client.get())), expected) << "uid " << uid << ", waiting to be accepted";
    UniqueFd server = accepted_as(uid, listener.get());
    listener.reset();
    EXPECT_EQ(error_of(check_answering_fd(client.get())), expected) << "uid " << uid << ", accepted";
  }
}

// A socket bound to an interface is matched by the kernel's exact look-up
// only when asked with that interface: it is found all the same, and judged
// by its owner. Loopback's own interface shows it on any machine.
TEST(PortOwners, ASocketBoundToAnInterfaceIsFoundAndJudged) {
  for (const char* ip : {"127.0.0.1", "::1"}) {
    if (std::string(ip) == "::1" && !testing::has_ipv6_loopback()) continue;
    for (std::uint32_t uid : {0u, 65534u}) {
      UniqueFd listener = socket_of(uid, at(ip).family);
      if (!listener.valid()) GTEST_SKIP() << kNotRoot;
      ASSERT_EQ(::setsockopt(listener.get(), SOL_SOCKET, SO_BINDTODEVICE, "lo", 3), 0) << std::strerror(errno);
      ASSERT_EQ(bind_listen(listener.get(), at(ip)), 0);
      std::uint16_t port = own_end(listener.get()).port;
      const std::string expected = uid == 0 ? "(passed)" : foreign(port);
      UniqueFd client = connected_to(at(ip, port));
      ASSERT_TRUE(client.valid());
      EXPECT_EQ(error_of(check_answering_fd(client.get())), expected) << ip << ", uid " << uid << ", waiting";
      UniqueFd server = accepted_as(uid, listener.get());
      listener.reset();
      EXPECT_EQ(error_of(check_answering_fd(client.get())), expected) << ip << ", uid " << uid << ", accepted";
      EXPECT_EQ(error_of(check_client_fd(server.get())), "(passed)") << ip << ": the client is this user's";
    }
  }
}

// A connection that another user's listener, bound to loopback's
// interface, accepted before it closed, while the user's own listener (bound
// to none) now holds the port, on the same address or the wildcard: the
// kernel's look-up with no interface finds that listener, and the socket
// that answers the connection is still the other user's.
TEST(PortOwners, AnotherUsersBoundSocketIsFoundBehindOurOwnListener) {
  struct Case {
    const char* ip;
    const char* ours;
  };
  const Case cases[] = {{"127.0.0.1", "127.0.0.1"}, {"127.0.0.1", "0.0.0.0"}, {"::1", "::1"}, {"::1", "::"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + ", ours on " + c.ours);
    if (std::string(c.ip) == "::1" && !testing::has_ipv6_loopback()) continue;
    const int family = at(c.ip).family;
    const int one = 1;
    UniqueFd theirs = socket_of(65534, family);
    if (!theirs.valid()) GTEST_SKIP() << kNotRoot;
    // The user's own listener can take the port beside the connection only
    // when both set SO_REUSEADDR, as servers that restart do.
    ASSERT_EQ(::setsockopt(theirs.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
    ASSERT_EQ(::setsockopt(theirs.get(), SOL_SOCKET, SO_BINDTODEVICE, "lo", 3), 0) << std::strerror(errno);
    ASSERT_EQ(bind_listen(theirs.get(), at(c.ip)), 0);
    const std::uint16_t port = own_end(theirs.get()).port;
    UniqueFd client = connected_to(at(c.ip, port));
    ASSERT_TRUE(client.valid());
    UniqueFd server = accepted_as(65534, theirs.get());
    theirs.reset();
    UniqueFd ours(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::setsockopt(ours.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
    ASSERT_EQ(bind_listen(ours.get(), at(c.ours, port)), 0);
    EXPECT_EQ(error_of(check_answering_fd(client.get())), foreign(port));
  }
}

// What nobody can vouch for is refused, never let through: a connection
// another user's listener keeps half open until data comes (it reads as a
// socket of root's with no owner of its own), ends of two families, and a
// server that closed as it accepted (its socket left in time-wait from
// FIN_WAIT2, which the kernel also lists as root's).
TEST(PortOwners, WhatNobodyVouchesForIsRefused) {
  EXPECT_EQ(error_of(check_answering(at("127.0.0.1", 40000), at("::1", 8825))),
            "cannot tell who holds port 8825 on this machine: the two ends are not addresses of one family");

  UniqueFd ours = listener_at(at("127.0.0.1"));
  ASSERT_TRUE(ours.valid());
  std::uint16_t port = own_end(ours.get()).port;
  UniqueFd client = connected_to(at("127.0.0.1", port));
  UniqueFd server = accepted_on(ours.get());
  ASSERT_TRUE(client.valid() && server.valid());
  const Endpoint local = own_end(client.get()), remote = peer_end(client.get());
  server.reset();
  std::string owner;
  ASSERT_TRUE(testing::eventually([&] {
    owner = owner_of(answering_owner(local, remote));
    return owner != "uid " + std::to_string(::getuid());
  })) << owner;
  EXPECT_EQ(owner, "none") << "a closed server's socket read as a holder";
  EXPECT_EQ(error_of(check_answering_fd(client.get())), no_answer(port));

  UniqueFd deferring = socket_of(65534, AF_INET);
  if (!deferring.valid()) GTEST_SKIP() << kNotRoot;
  int seconds = 30;
  ASSERT_EQ(::setsockopt(deferring.get(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds), 0);
  ASSERT_EQ(bind_listen(deferring.get(), at("127.0.0.1")), 0);
  port = own_end(deferring.get()).port;
  UniqueFd waiting = connected_to(at("127.0.0.1", port));
  ASSERT_TRUE(waiting.valid());
  EXPECT_EQ(error_of(check_answering_fd(waiting.get())),
            "cannot tell who holds port " + std::to_string(port) +
                " on this machine: the connection is still being opened");
}

// The text tables stand in for sock_diag: the connection itself first, else
// the listener the kernel would give it to; what is in time-wait (also
// FIN_WAIT2 with time-wait's timer) is held by nobody.
TEST(PortOwners, FindsTheAnsweringSocketInTheTables) {
  const std::string any4 = "00000000:0000";
  const std::string any6 = "00000000000000000000000000000000";
  const std::string daemon4 = "0100007F:2279", client4 = "0100007F:D431";
  // As the connection from 127.0.0.1:54321 to 127.0.0.1:8825 lists in tcp6
  // when a dual-stack socket holds it.
  const std::string daemon_mapped = "0000000000000000FFFF00000100007F:2279";
  const std::string client_mapped = "0000000000000000FFFF00000100007F:D431";
  auto in_time_wait = [](std::string row) { return swap_in(row, " 00:00000000 ", " 03:00000000 "); };
  struct Case {
    const char* what;
    std::string tcp, tcp6;
    std::string found;
  };
  const Case cases[] = {
      {"nothing", "", "", "none"},
      {"the connection", line(daemon4, client4, "01", 7), "", "uid 7"},
      {"the connection before its listener", line(daemon4, any4, "0A", 0) + line(daemon4, client4, "01", 7), "",
       "uid 7"},
      {"the client's own end is not the answer", line(client4, daemon4, "01", 7), "", "none"},
      {"a listener on the address", line(daemon4, any4, "0A", 5), "", "listener of uid 5"},
      {"the address before the wildcard", line("00000000:2279", any4, "0A", 6) + line(daemon4, any4, "0A", 5), "",
       "listener of uid 5"},
      {"a dual-stack wildcard", "", line(any6 + ":2279", any6 + ":0000", "0A", 6), "listener of uid 6"},
      {"another address", line("0200007F:2279", any4, "0A", 5), "", "none"},
      {"another port", line("0100007F:227A", any4, "0A", 5), "", "none"},
      {"the connection held in tcp6", "", line(daemon_mapped, client_mapped, "01", 8), "uid 8"},
      {"time-wait", in_time_wait(line(daemon4, client4, "06", 0)), "", "none"},
      {"FIN_WAIT2 in time-wait", line(daemon4, any4, "0A", 5) + in_time_wait(line(daemon4, client4, "05", 0)), "",
       "none"},
      {"a live FIN_WAIT2", line(daemon4, client4, "05", 9), "", "uid 9"},
      // Another connection to the daemon's end answers only its own client.
      {"another client port's connection", line(daemon4, any4, "0A", 65534) + line(daemon4, "0100007F:D432", "01", 0),
       "", "listener of uid 65534"},
      {"another client address's connection",
       line(daemon4, any4, "0A", 65534) + line(daemon4, "0200007F:D431", "01", 0), "", "listener of uid 65534"},
  };
  auto table = [](const std::string& rows) {
    UniqueFd fd(::memfd_create("table", MFD_CLOEXEC));
    EXPECT_TRUE(fileio::write_all(fd.get(), kHead4 + rows));
    ::lseek(fd.get(), 0, SEEK_SET);
    return fd;
  };
  for (const auto& c : cases) {
    UniqueFd v4 = table(c.tcp), v6 = table(c.tcp6);
    auto found = holder_in_tables(v4.get(), v6.get(), at("127.0.0.1", 8825), at("127.0.0.1", 54321));
    ASSERT_TRUE(found) << c.what << ": " << found.error();
    std::string got = !*found                ? "none"
                      : (*found)->listening ? "listener of uid " + std::to_string((*found)->uid)
                                            : "uid " + std::to_string((*found)->uid);
    EXPECT_EQ(got, c.found) << c.what;
  }
  UniqueFd broken = table("   0: 0100007F:2279\n"), empty = table("");
  auto refused = holder_in_tables(broken.get(), empty.get(), at("127.0.0.1", 8825), at("127.0.0.1", 54321));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the table of IPv4 sockets: line 2 of the table does not read as a socket");
}

// The listeners of the daemon's port are sifted before they are counted:
// any number that take none of the program's connections leave the answer
// alone, and only more than the cap of those that do is refused.
TEST(PortOwners, ListenersAreSiftedBeforeTheyAreCapped) {
  const Endpoint target = at("127.0.0.1", 8825);
  auto on = [](std::uint32_t a, std::uint32_t uid, std::uint16_t port = 8825) {
    Endpoint e{AF_INET, {127, static_cast<unsigned char>(a >> 16), static_cast<unsigned char>(a >> 8),
                         static_cast<unsigned char>(a)},
               port};
    return Listener{e, false, uid};
  };
  auto many = [&](std::size_t n, std::uint32_t from, std::uint32_t uid) {
    std::vector<Listener> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(on(from + static_cast<std::uint32_t>(i), uid));
    return out;
  };
  auto plus = [](std::vector<Listener> a, const std::vector<Listener>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Listener daemon{target, false, 1000};
  const Listener other_port = on(1, 65534, 8826);
  struct Case {
    const char* what;
    std::vector<Listener> listed;
    std::size_t cap;
    std::optional<std::string> problem;
  };
  const std::string cannot = "cannot tell who holds port 8825 on this machine: the kernel lists more than ";
  const Case cases[] = {
      {"the daemon behind more listeners on other addresses than the cap",
       plus(many(kMaxListeners + 10, 2, 65534), {daemon}), kMaxListeners, std::nullopt},
      {"the daemon first, then the others", plus({daemon}, many(kMaxListeners + 10, 2, 65534)), kMaxListeners,
       std::nullopt},
      {"other ports are not the daemon's", plus({other_port, other_port, other_port}, {daemon}), 1, std::nullopt},
      {"takers up to the cap", {daemon, Listener{at("0.0.0.0", 8825), false, 0}}, 2, std::nullopt},
      {"one taker over the cap",
       {daemon, Listener{at("0.0.0.0", 8825), false, 0}, Listener{at("::", 8825), false, 0}},
       2,
       cannot + "2 listeners that take connections to port 8825"},
      {"a taker of another user among many that take nothing",
       plus(many(1000, 2, 65534), {daemon, Listener{at("0.0.0.0", 8825), false, 65534}}), 2,
       "another user (uid 65534) holds port 8825 on this machine"},
  };
  for (const auto& c : cases) {
    ListenerSieve sieve{8825, {target}, c.cap, {}};
    std::expected<std::vector<Listener>, std::string> kept;
    for (const Listener& l : c.listed) {
      if (auto sifted = sift(sieve, l); !sifted) {
        kept = std::unexpected(sifted.error());
        break;
      }
    }
    if (kept) kept = sieve.kept;
    EXPECT_EQ(holding_problem(kept, {target}, 1000), c.problem) << c.what;
  }
}

}  // namespace
}  // namespace fernwick_desktop::port_owners
