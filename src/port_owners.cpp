#include "port_owners.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <span>
#include <thread>

#include "fileio.h"

namespace fernwick_desktop::port_owners {
namespace {

// ---- Addresses ----

constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool is_ip(const Endpoint& e) { return e.family == AF_INET || e.family == AF_INET6; }

}  // namespace

Endpoint unmapped(const Endpoint& e) {
  if (e.family != AF_INET6 || std::memcmp(e.address.data(), kMappedPrefix, sizeof kMappedPrefix) != 0) return e;
  Endpoint v4{AF_INET, {}, e.port};
  std::memcpy(v4.address.data(), e.address.data() + 12, 4);
  return v4;
}

bool is_wildcard(const Endpoint& e) {
  std::size_t size = e.family == AF_INET ? 4 : 16;
  return std::all_of(e.address.begin(), e.address.begin() + size, [](unsigned char b) { return b == 0; });
}

namespace {

std::string cannot_tell(std::uint16_t port, std::string_view why) {
  return fmt::format("cannot tell who holds port {} on this machine: {}", port, why);
}

// ---- The kernel's answers, through sock_diag ----

struct Failure {
  int err = 0;  // errno; 0 when the answer itself was wrong
  std::string text;
  bool missing = false;  // sock_diag cannot answer here: read the tables instead
};

// One answer may take a second, a whole list five; a list longer than any
// port has is refused rather than kept.
constexpr timeval kAnswerTime{1, 0};
constexpr auto kListTime = std::chrono::seconds(5);
// The kernel never sends a datagram longer than 32 KiB to a reader that
// offers that much.
constexpr std::size_t kDatagram = 32 * 1024;
constexpr std::uint32_t kSeq = 1;

Failure bad_answer(std::string_view what) { return Failure{0, fmt::format("the kernel's answer {}", what)}; }

// A netlink socket of `protocol` ("a {kind} socket" in errors) whose reads
// give up after kAnswerTime.
std::expected<fileio::UniqueFd, Failure> open_netlink(int protocol, std::string_view kind) {
  fileio::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol));
  if (!fd.valid()) {
    int err = errno;
    bool missing = err == EPROTONOSUPPORT || err == EAFNOSUPPORT || err == EPERM || err == EACCES;
    return std::unexpected(
        Failure{err, fmt::format("cannot open a {} socket: {}", kind, fileio::os_error(err)), missing});
  }
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &kAnswerTime, sizeof kAnswerTime) != 0) {
    int err = errno;
    return std::unexpected(
        Failure{err, fmt::format("cannot set a time limit on a {} socket: {}", kind, fileio::os_error(err))});
  }
  return fd;
}

std::expected<fileio::UniqueFd, Failure> open_diag() { return open_netlink(NETLINK_SOCK_DIAG, "sock_diag"); }

inet_diag_req_v2 question(int family, std::uint32_t states) {
  inet_diag_req_v2 q{};
  q.sdiag_family = static_cast<std::uint8_t>(family);
  q.sdiag_protocol = IPPROTO_TCP;
  q.idiag_states = states;
  q.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  q.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return q;
}

void put_address(__be32 (&words)[4], const Endpoint& e) {
  std::memcpy(words, e.address.data(), e.family == AF_INET ? 4 : 16);
}

// Sends one request of `type` with `body` (already laid out as the kernel
// reads it) to the kernel.
std::expected<void, Failure> send_request(int fd, std::uint16_t type, std::uint16_t flags,
                                          std::span<const unsigned char> body) {
  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(body.size()));
  header.nlmsg_type = type;
  header.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
  header.nlmsg_seq = kSeq;
  std::vector<unsigned char> request(NLMSG_SPACE(body.size()));
  std::memcpy(request.data(), &header, sizeof header);
  std::memcpy(request.data() + NLMSG_HDRLEN, body.data(), body.size());
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    int err = errno;
    return std::unexpected(Failure{err, "cannot ask the kernel: " + fileio::os_error(err)});
  }
  if (static_cast<std::size_t>(sent) != request.size())
    return std::unexpected(Failure{0, "cannot ask the kernel: the question was cut short"});
  return {};
}

std::span<const unsigned char> bytes_of(const inet_diag_req_v2& question) {
  return std::span(reinterpret_cast<const unsigned char*>(&question), sizeof question);
}

// One datagram, from the kernel only.
std::expected<std::span<const unsigned char>, Failure> receive(int fd, std::vector<unsigned char>& buffer) {
  sockaddr_nl from{};
  iovec iov{buffer.data(), buffer.size()};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ssize_t got;
  do {
    got = ::recvmsg(fd, &msg, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return std::unexpected(Failure{err, "the kernel did not answer in time"});
    return std::unexpected(Failure{err, "cannot read the kernel's answer: " + fileio::os_error(err)});
  }
  if (msg.msg_flags & MSG_TRUNC) return std::unexpected(bad_answer("is too long"));
  if (from.nl_pid != 0) return std::unexpected(Failure{0, "an answer came from another process than the kernel"});
  return std::span<const unsigned char>(buffer.data(), static_cast<std::size_t>(got));
}

struct Message {
  std::uint16_t type = 0;
  std::span<const unsigned char> payload;
};

// Takes the next message off `data`; nothing at its end. Every length is
// checked against what was received before anything is read.
std::expected<std::optional<Message>, Failure> next_message(std::span<const unsigned char>& data) {
  if (data.empty()) return std::nullopt;
  nlmsghdr header;
  if (data.size() < sizeof header) return std::unexpected(bad_answer("is cut short"));
  std::memcpy(&header, data.data(), sizeof header);
  if (header.nlmsg_len < sizeof header || header.nlmsg_len > data.size())
    return std::unexpected(bad_answer("is cut short"));
  if (header.nlmsg_seq != kSeq) return std::unexpected(bad_answer("belongs to another question"));
  Message message{header.nlmsg_type, data.subspan(sizeof header, header.nlmsg_len - sizeof header)};
  data = data.subspan(std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), data.size()));
  return message;
}

// A negative errno from the kernel as an errno; EIO for one no errno is.
int errno_of(int negative) { return negative < 0 && negative > -4096 ? -negative : EIO; }

// The error an NLMSG_ERROR message carries; `missing` when it says the
// kernel has no sock_diag handler for what was asked.
Failure refusal(const Message& message, bool enoent_is_missing) {
  int error = 0;
  if (message.payload.size() < sizeof error) return bad_answer("is cut short");
  std::memcpy(&error, message.payload.data(), sizeof error);
  if (error >= 0) return bad_answer("is an error without a cause");
  int err = errno_of(error);
  bool missing = err == EOPNOTSUPP || (enoent_is_missing && err == ENOENT);
  return Failure{err, "the kernel refused the question: " + fileio::os_error(err), missing};
}

// One question with one answer: the kernel's first message, read into
// `buffer`, unless it refused.
std::expected<Message, Failure> ask_once(int fd, std::uint16_t type, std::span<const unsigned char> body,
                                         std::vector<unsigned char>& buffer) {
  if (auto asked = send_request(fd, type, 0, body); !asked) return std::unexpected(asked.error());
  auto data = receive(fd, buffer);
  if (!data) return std::unexpected(data.error());
  auto message = next_message(*data);
  if (!message) return std::unexpected(message.error());
  if (!*message) return std::unexpected(bad_answer("is empty"));
  if ((*message)->type == NLMSG_ERROR) return std::unexpected(refusal(**message, false));
  return **message;
}

// The payload of the first attribute of `type` among netlink attributes
// (nlattr and rtattr share one layout); nothing when there is none, and an
// error when they do not fit in what was received.
std::expected<std::optional<std::span<const unsigned char>>, Failure> find_attribute(
    std::span<const unsigned char> attributes, std::uint16_t type) {
  while (!attributes.empty()) {
    nlattr a;
    if (attributes.size() < sizeof a) return std::unexpected(bad_answer("is cut short"));
    std::memcpy(&a, attributes.data(), sizeof a);
    if (a.nla_len < sizeof a || a.nla_len > attributes.size()) return std::unexpected(bad_answer("is cut short"));
    if ((a.nla_type & NLA_TYPE_MASK) == type) return attributes.subspan(NLA_HDRLEN, a.nla_len - NLA_HDRLEN);
    attributes = attributes.subspan(std::min<std::size_t>(NLA_ALIGN(a.nla_len), attributes.size()));
  }
  return std::nullopt;
}

std::optional<inet_diag_msg> socket_message(const Message& message) {
  inet_diag_msg m;
  if (message.type != SOCK_DIAG_BY_FAMILY || message.payload.size() < sizeof m) return std::nullopt;
  std::memcpy(&m, message.payload.data(), sizeof m);
  return m;
}

// The socket's own end, as the kernel lists it.
Endpoint own_end(const inet_diag_msg& m) {
  Endpoint e{m.idiag_family, {}, ntohs(m.id.idiag_sport)};
  std::memcpy(e.address.data(), m.id.idiag_src, m.idiag_family == AF_INET ? 4 : 16);
  return e;
}

// INET_DIAG_SKV6ONLY among the attributes after the message; nothing when
// they do not fit in it.
std::optional<bool> v6only_attribute(std::span<const unsigned char> attributes) {
  auto v6only = find_attribute(attributes, INET_DIAG_SKV6ONLY);
  if (!v6only) return std::nullopt;
  return *v6only && !(*v6only)->empty() && (**v6only)[0] != 0;
}

// Lists the TCP sockets of `family` in `states` whose own port is the
// sieve's and hands each listener to it (none: only whether the kernel
// answers at all). Given a port, the kernel skips the other ports of its
// listening table, and asked for listeners alone it walks no other table.
std::expected<void, Failure> diag_list(int family, std::uint32_t states, ListenerSieve* sieve) {
  auto fd = open_diag();
  if (!fd) return std::unexpected(fd.error());
  inet_diag_req_v2 q = question(family, states);
  q.id.idiag_sport = htons(sieve ? sieve->port : 0);
  if (auto asked = send_request(fd->get(), SOCK_DIAG_BY_FAMILY, NLM_F_DUMP, bytes_of(q)); !asked)
    return std::unexpected(asked.error());
  std::vector<unsigned char> buffer(kDatagram);
  auto deadline = std::chrono::steady_clock::now() + kListTime;
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline)
      return std::unexpected(Failure{0, "the kernel did not finish its list in time"});
    auto data = receive(fd->get(), buffer);
    if (!data) return std::unexpected(data.error());
    for (;;) {
      auto message = next_message(*data);
      if (!message) return std::unexpected(message.error());
      if (!*message) break;
      const Message& msg = **message;
      if (msg.type == NLMSG_NOOP) continue;
      if (msg.type == NLMSG_ERROR) return std::unexpected(refusal(msg, true));
      if (msg.type == NLMSG_DONE) {
        int status = 0;
        if (msg.payload.size() >= sizeof status) std::memcpy(&status, msg.payload.data(), sizeof status);
        if (status < 0) {
          int err = errno_of(status);
          return std::unexpected(Failure{err, "the kernel could not finish its list: " + fileio::os_error(err)});
        }
        return {};
      }
      auto m = socket_message(msg);
      auto v6only =
          m ? v6only_attribute(msg.payload.subspan(std::min<std::size_t>(NLMSG_ALIGN(sizeof *m), msg.payload.size())))
            : std::nullopt;
      if (!m || !v6only) return std::unexpected(bad_answer("does not read as a socket"));
      Listener listener{own_end(*m), *v6only, m->idiag_uid};
      if (!sieve || m->idiag_family != family || m->idiag_state != TCP_LISTEN || listener.at.port != sieve->port)
        continue;
      if (auto kept = sift(*sieve, listener); !kept) return std::unexpected(Failure{0, kept.error()});
    }
  }
}

// The socket the kernel finds for a packet from `peer` to `own` that arrives
// on interface `ifindex`: the connection with those ends, else a listener
// that would take it. A hash look-up in the kernel, never a walk. With
// interface 0 the kernel matches only sockets bound to no interface.
std::expected<inet_diag_msg, Failure> diag_exact(const Endpoint& own, const Endpoint& peer, int ifindex) {
  auto fd = open_diag();
  if (!fd) return std::unexpected(fd.error());
  inet_diag_req_v2 q = question(own.family, ~0U);
  q.id.idiag_if = static_cast<std::uint32_t>(ifindex);
  q.id.idiag_sport = htons(own.port);
  q.id.idiag_dport = htons(peer.port);
  put_address(q.id.idiag_src, own);
  put_address(q.id.idiag_dst, peer);
  std::vector<unsigned char> buffer(kDatagram);
  auto message = ask_once(fd->get(), SOCK_DIAG_BY_FAMILY, bytes_of(q), buffer);
  if (!message) return std::unexpected(message.error());
  auto m = socket_message(*message);
  if (!m) return std::unexpected(bad_answer("does not read as a socket"));
  return *m;
}

// Whether sock_diag answers for TCP sockets of `family` here, which its
// "no such socket" (ENOENT) does not tell: an empty list of no states is
// answered at once when it does. Learnt once per family.
std::expected<bool, Failure> diag_present(int family) {
  static std::atomic<int> known[2];  // 0: not asked yet, 1: present, 2: missing
  std::atomic<int>& k = known[family == AF_INET6 ? 1 : 0];
  if (int v = k.load(); v != 0) return v == 1;
  auto listed = diag_list(family, 0, nullptr);
  if (!listed && !listed.error().missing) return std::unexpected(listed.error());
  k.store(listed ? 1 : 2);
  return listed.has_value();
}

// Where the kernel delivers a connection to `to`: the interface it arrives
// on when the route that takes it is a local one (loopback for 127/8 and ::1,
// the interface that holds an address, the one a prefix routed to this
// machine as a whole names), as the kernel's own receive path sees it; none
// when it is sent on to another machine, or there is no route at all. Asked
// of the routing table for the route entry itself, one question.
std::expected<std::optional<int>, Failure> local_route(const Endpoint& to) {
  auto fd = open_netlink(NETLINK_ROUTE, "routing");
  if (!fd) return std::unexpected(fd.error());
  const std::size_t size = to.family == AF_INET ? 4 : 16;
  rtmsg route{};
  route.rtm_family = static_cast<unsigned char>(to.family);
  route.rtm_dst_len = static_cast<unsigned char>(size * 8);
  route.rtm_flags = RTM_F_FIB_MATCH;
  rtattr dst{};
  dst.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
  dst.rta_type = RTA_DST;
  std::vector<unsigned char> body(NLMSG_ALIGN(sizeof route) + RTA_SPACE(size));
  std::memcpy(body.data(), &route, sizeof route);
  std::memcpy(body.data() + NLMSG_ALIGN(sizeof route), &dst, sizeof dst);
  std::memcpy(body.data() + NLMSG_ALIGN(sizeof route) + RTA_LENGTH(0), to.address.data(), size);
  std::vector<unsigned char> buffer(kDatagram);
  auto message = ask_once(fd->get(), RTM_GETROUTE, body, buffer);
  // No route: nothing sent there is delivered here (nor anywhere).
  if (!message && (message.error().err == ENETUNREACH || message.error().err == EHOSTUNREACH)) return std::nullopt;
  if (!message) return std::unexpected(message.error());
  if (message->type != RTM_NEWROUTE || message->payload.size() < NLMSG_ALIGN(sizeof route))
    return std::unexpected(bad_answer("does not read as a route"));
  rtmsg found;
  std::memcpy(&found, message->payload.data(), sizeof found);
  if (found.rtm_type != RTN_LOCAL) return std::nullopt;
  auto oif = find_attribute(message->payload.subspan(NLMSG_ALIGN(sizeof route)), RTA_OIF);
  if (!oif) return std::unexpected(oif.error());
  std::uint32_t index = 0;
  if (*oif && (*oif)->size() >= sizeof index) std::memcpy(&index, (*oif)->data(), sizeof index);
  if (index == 0 || index > INT32_MAX) return std::unexpected(bad_answer("names no interface for the route"));
  return static_cast<int>(index);
}

// ---- The kernel's tables, read only where sock_diag cannot answer ----

struct TableSocket {
  Endpoint local;
  Endpoint peer;
  unsigned state = 0;
  std::uint32_t uid = 0;
  bool time_wait = false;  // held by nobody any more
};

// Far more than any machine's table; the read stops there.
constexpr std::size_t kMaxTable = 256 * 1024 * 1024;
constexpr std::size_t kMaxLine = 4096;

std::string_view next_field(std::string_view& line) {
  std::size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  std::size_t end = line.find(' ', start);
  std::string_view field = line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return field;
}

std::optional<std::uint32_t> hex32(std::string_view digits) {
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                   : -1;
    if (d < 0) return std::nullopt;
    value = value << 4 | static_cast<std::uint32_t>(d);
  }
  return value;
}

std::optional<std::uint32_t> decimal32(std::string_view digits) {
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// "0100007F:2279": each 32-bit word of the address printed as the integer it
// holds in memory (so its bytes in memory order are the address in network
// order), then the port.
std::optional<Endpoint> table_end(std::string_view text, bool ipv6) {
  std::size_t words = ipv6 ? 4 : 1;
  if (text.size() <= words * 8 + 1 || text[words * 8] != ':') return std::nullopt;
  Endpoint e{ipv6 ? AF_INET6 : AF_INET, {}, 0};
  for (std::size_t i = 0; i < words; ++i) {
    auto word = hex32(text.substr(i * 8, 8));
    if (!word) return std::nullopt;
    std::memcpy(e.address.data() + i * 4, &*word, 4);
  }
  auto port = hex32(text.substr(words * 8 + 1));
  if (!port || *port > 0xffff) return std::nullopt;
  e.port = static_cast<std::uint16_t>(*port);
  return e;
}

std::optional<TableSocket> table_line(std::string_view line, bool ipv6) {
  // sl, local address, remote address, state, queues, timer, retransmits, uid
  std::string_view fields[8];
  for (auto& field : fields) field = next_field(line);
  auto local = table_end(fields[1], ipv6);
  auto peer = table_end(fields[2], ipv6);
  auto state = hex32(fields[3]);
  std::size_t colon = fields[5].find(':');
  auto timer = colon == std::string_view::npos ? std::nullopt : hex32(fields[5].substr(0, colon));
  auto uid = decimal32(fields[7]);
  if (fields[0].empty() || fields[0].back() != ':' || !local || !peer || !state || *state > 0xff || !timer || !uid)
    return std::nullopt;
  // Timer 3 is time-wait's.
  return TableSocket{*local, *peer, *state, *uid, *timer == 3};
}

// Reads a table in one pass, a bounded piece at a time, and hands each
// socket to `take`.
std::expected<void, std::string> scan_table(int fd, bool ipv6, const std::function<void(const TableSocket&)>& take) {
  std::string pending;
  std::vector<char> chunk(64 * 1024);
  std::size_t total = 0;
  std::size_t number = 0;
  for (;;) {
    ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(fileio::os_error(errno));
    total += static_cast<std::size_t>(got);
    if (total > kMaxTable) return std::unexpected("the table is too large");
    bool end = got == 0;
    pending.append(chunk.data(), static_cast<std::size_t>(got));
    std::string_view rest(pending);
    for (;;) {
      std::size_t newline = rest.find('\n');
      if (newline == std::string_view::npos) {
        if (!end || rest.empty()) break;
        newline = rest.size();
      }
      std::string_view line = rest.substr(0, newline);
      rest.remove_prefix(std::min(newline + 1, rest.size()));
      if (++number == 1 || line.find_first_not_of(' ') == std::string_view::npos) continue;  // the heading
      auto socket = table_line(line, ipv6);
      if (!socket) return std::unexpected(fmt::format("line {} of the table does not read as a socket", number));
      take(*socket);
    }
    pending.erase(0, pending.size() - rest.size());
    if (pending.size() > kMaxLine) return std::unexpected(fmt::format("line {} of the table is too long", number + 1));
    if (end) return {};
  }
}

// The kernel's table of `family` for this thread's network namespace (a
// thread may have one of its own). A kernel without IPv6 has no tcp6: then
// an invalid descriptor and no error.
std::expected<fileio::UniqueFd, std::string> open_table(bool ipv6) {
  const char* path = ipv6 ? "/proc/thread-self/net/tcp6" : "/proc/thread-self/net/tcp";
  fileio::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid() && !(ipv6 && errno == ENOENT))
    return std::unexpected(fmt::format("open {}: {}", path, fileio::os_error(errno)));
  return fd;
}

// ---- Finding the socket at the other end ----

struct Found {
  std::uint32_t uid = 0;
  bool listening = false;
  bool gone = false;  // in time-wait: no process holds it any more
};

std::optional<Holder> holder_of(const std::optional<Found>& found) {
  if (!found || found->gone) return std::nullopt;
  return Holder{found->uid, found->listening};
}

// How long a connection the kernel has not finished opening is waited for.
constexpr auto kOpenWait = std::chrono::milliseconds(500);

// diag_exact, with "no such socket" as nothing and a connection still being
// opened waited for.
std::expected<std::optional<Found>, Failure> look_up(const Endpoint& own, const Endpoint& peer, int ifindex) {
  auto deadline = std::chrono::steady_clock::now() + kOpenWait;
  for (std::chrono::microseconds pause(100);; pause = std::min(pause * 2, std::chrono::microseconds(20000))) {
    auto found = diag_exact(own, peer, ifindex);
    if (!found && found.error().err == ENOENT) return std::nullopt;
    if (!found) return std::unexpected(found.error());
    // A connection whose last handshake packet the kernel has not yet taken
    // (or that a listener defers until data comes) is listed as a request
    // socket, with uid 0 and no owner of its own: ask again once it is open.
    if (found->idiag_state == TCP_SYN_RECV && found->idiag_uid == 0 && found->idiag_inode == 0) {
      if (std::chrono::steady_clock::now() + pause > deadline)
        return std::unexpected(Failure{0, "the connection is still being opened"});
      std::this_thread::sleep_for(pause);
      continue;
    }
    // Timer 3 is time-wait's (also for one listed as FIN_WAIT2).
    if (found->idiag_state == TCP_TIME_WAIT || found->idiag_timer == 3) return Found{0, false, true};
    return Found{found->idiag_uid, found->idiag_state == TCP_LISTEN, false};
  }
}

// The socket that answers a connection, and whether its own end is an
// address of this machine: where it is not, nothing here answers.
struct Answering {
  std::optional<Holder> holder;
  bool here = true;
};

// The same from the text tables, where sock_diag cannot answer.
std::expected<Answering, std::string> table_find(const Endpoint& own, const Endpoint& peer) {
  auto v4 = open_table(false);
  if (!v4) return std::unexpected(v4.error());
  auto v6 = open_table(true);
  if (!v6) return std::unexpected(v6.error());
  auto found = holder_in_tables(v4->get(), v6->get(), own, peer);
  if (!found) return std::unexpected(found.error());
  if (*found && !(*found)->listening) return Answering{*found, true};
  // A listener of the port is listed for any address its own takes.
  if (!is_own_address(own)) return Answering{std::nullopt, false};
  return Answering{*found, true};
}

// The socket on this machine whose own end is `own` and whose peer is
// `peer`, as the kernel finds it; nothing when there is none, or only one in
// time-wait, which no process holds any more. The routing table is asked at
// most once, and only when the connection's own socket is not found at once.
std::expected<Answering, std::string> find_socket(const Endpoint& own_end_in, const Endpoint& peer_end_in) {
  Endpoint own = unmapped(own_end_in);
  Endpoint peer = unmapped(peer_end_in);
  if (!is_ip(own) || own.family != peer.family) return std::unexpected("the two ends are not addresses of one family");
  auto first = look_up(own, peer, 0);
  if (!first && first.error().missing) return table_find(own, peer);
  if (!first) return std::unexpected(first.error().text);
  if (!*first) {
    auto present = diag_present(own.family);
    if (!present) return std::unexpected(present.error().text);
    if (!*present) return table_find(own, peer);
  }
  // The connection's own socket: exact, whatever listens.
  if (*first && !(*first)->listening) return Answering{holder_of(*first), true};
  // Asked with no interface, the kernel matches only sockets bound to none;
  // a socket bound to one (any user may bind one) is matched when asked with
  // the interface the connection arrives on, which only an address the
  // kernel delivers here has. Asked that way the kernel answers as it did
  // for the connection itself, listeners bound to none included. With no
  // connection of those ends the kernel names a listener of the port; for a
  // far end on another machine that listener answers nothing.
  auto route = local_route(own);
  if (!route) return std::unexpected(route.error().text);
  if (!*route) return Answering{std::nullopt, false};
  auto second = look_up(own, peer, **route);
  if (!second) return std::unexpected(second.error().text);
  return Answering{holder_of(*second), true};
}

struct Ends {
  Endpoint local;
  Endpoint peer;
};

std::expected<Ends, std::string> ends_of(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
    return std::unexpected("getsockname: " + fileio::os_error(errno));
  auto local = endpoint_from_sockaddr(reinterpret_cast<sockaddr*>(&storage), length);
  length = sizeof storage;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
    return std::unexpected("getpeername: " + fileio::os_error(errno));
  auto peer = endpoint_from_sockaddr(reinterpret_cast<sockaddr*>(&storage), length);
  if (!local || !peer) return std::unexpected("not an IP socket");
  return Ends{*local, *peer};
}

}  // namespace

std::optional<Endpoint> endpoint_from_text(std::string_view ip, std::uint16_t port) {
  // inet_pton reads a C string: a NUL inside would end the text early.
  if (ip.empty() || ip.size() >= INET6_ADDRSTRLEN || ip.find('\0') != std::string_view::npos) return std::nullopt;
  std::string text(ip);
  Endpoint e{AF_INET, {}, port};
  if (::inet_pton(AF_INET, text.c_str(), e.address.data()) == 1) return e;
  e.family = AF_INET6;
  if (::inet_pton(AF_INET6, text.c_str(), e.address.data()) == 1) return e;
  return std::nullopt;
}

std::optional<Endpoint> endpoint_from_sockaddr(const sockaddr* address, socklen_t length) {
  if (address == nullptr || length < static_cast<socklen_t>(sizeof(sa_family_t))) return std::nullopt;
  sa_family_t family;
  std::memcpy(&family, reinterpret_cast<const char*>(address) + offsetof(sockaddr, sa_family), sizeof family);
  if (family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in;
    std::memcpy(&in, address, sizeof in);
    Endpoint e{AF_INET, {}, ntohs(in.sin_port)};
    std::memcpy(e.address.data(), &in.sin_addr, 4);
    return e;
  }
  if (family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6;
    std::memcpy(&in6, address, sizeof in6);
    Endpoint e{AF_INET6, {}, ntohs(in6.sin6_port)};
    std::memcpy(e.address.data(), &in6.sin6_addr, 16);
    return e;
  }
  return std::nullopt;
}

std::optional<Endpoint> endpoint_from_address(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == text.size() || text.size() - colon > 6) return std::nullopt;
  unsigned port = 0;
  for (char c : text.substr(colon + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  auto endpoint = endpoint_from_text(host, static_cast<std::uint16_t>(port));
  // An IPv6 address is written in brackets, an IPv4 one without.
  if (!endpoint || (endpoint->family == AF_INET6) != bracketed) return std::nullopt;
  return endpoint;
}

socklen_t to_sockaddr(const Endpoint& endpoint, sockaddr_storage& out) {
  out = {};
  if (endpoint.family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = AF_INET;
    in->sin_port = htons(endpoint.port);
    std::memcpy(&in->sin_addr, endpoint.address.data(), 4);
    return sizeof *in;
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(endpoint.port);
  std::memcpy(&in6->sin6_addr, endpoint.address.data(), 16);
  return sizeof *in6;
}

std::string endpoint_text(const Endpoint& endpoint) {
  char text[INET6_ADDRSTRLEN] = {};
  if (!is_ip(endpoint) || ::inet_ntop(endpoint.family, endpoint.address.data(), text, sizeof text) == nullptr)
    return fmt::format("(not an IP address):{}", endpoint.port);
  if (endpoint.family == AF_INET6) return fmt::format("[{}]:{}", text, endpoint.port);
  return fmt::format("{}:{}", text, endpoint.port);
}

bool is_loopback(const Endpoint& endpoint) {
  Endpoint e = unmapped(endpoint);
  if (e.family == AF_INET) return e.address[0] == 127;
  return e.family == AF_INET6 && std::memcmp(e.address.data(), &in6addr_loopback, 16) == 0;
}

bool is_own_address(const Endpoint& e) {
  Endpoint a = unmapped(e);
  if (!is_ip(a)) return true;
  if (is_loopback(a) || is_wildcard(a)) return true;
  auto route = local_route(a);
  return !route || route->has_value();
}

std::expected<std::optional<std::uint32_t>, std::string> answering_owner(const Endpoint& local,
                                                                         const Endpoint& remote) {
  auto found = find_socket(remote, local);
  if (!found) return std::unexpected(found.error());
  if (!found->holder) return std::nullopt;
  return found->holder->uid;
}

std::expected<void, std::string> check_answering(const Endpoint& local, const Endpoint& remote) {
  auto found = find_socket(remote, local);
  if (!found) return std::unexpected(cannot_tell(remote.port, found.error()));
  if (!found->holder) {
    // Nothing may be sent to a socket of this machine that nobody vouches for.
    if (found->here)
      return std::unexpected(cannot_tell(remote.port, "no socket of this machine answers that connection"));
    return {};  // another machine's
  }
  if (auto uid = foreign_holder({found->holder->uid}, ::getuid()))
    return std::unexpected(fmt::format("another user (uid {}) holds port {} on this machine", *uid, remote.port));
  return {};
}

std::expected<void, std::string> check_answering_fd(int fd) {
  auto ends = ends_of(fd);
  if (!ends) return std::unexpected("cannot tell who holds the far end of this connection: " + ends.error());
  return check_answering(ends->local, ends->peer);
}

std::expected<void, std::string> check_client_fd(int fd) {
  auto ends = ends_of(fd);
  if (!ends) return std::unexpected("cannot tell whose client this is: " + ends.error());
  auto found = find_socket(ends->peer, ends->local);
  if (!found) return std::unexpected("cannot tell whose client this is: " + found.error());
  // A listener on the client's port is not the client.
  if (!found->holder || found->holder->listening)
    return std::unexpected("cannot tell whose client this is: no socket of this machine holds its end");
  if (found->holder->uid != ::getuid())
    return std::unexpected(fmt::format("a client of another user (uid {})", found->holder->uid));
  return {};
}

bool listener_takes(const Listener& listener, const Endpoint& target) {
  if (listener.at.port != target.port) return false;
  Endpoint at = unmapped(listener.at);
  Endpoint to = unmapped(target);
  if (!is_ip(at) || !is_ip(to)) return false;
  if (at.family == to.family && at.address == to.address) return true;
  if (!is_wildcard(at)) return false;
  if (to.family == AF_INET) return at.family == AF_INET || !listener.v6only;
  return at.family == AF_INET6;
}

std::optional<std::uint32_t> foreign_holder(const std::vector<std::uint32_t>& holders, std::uint32_t own_uid) {
  for (std::uint32_t uid : holders)
    if (uid != own_uid && uid != 0) return uid;
  return std::nullopt;
}

std::expected<void, std::string> sift(ListenerSieve& sieve, const Listener& listed) {
  if (listed.at.port != sieve.port) return {};
  if (!sieve.targets.empty() &&
      std::none_of(sieve.targets.begin(), sieve.targets.end(),
                   [&](const Endpoint& target) { return listener_takes(listed, target); }))
    return {};
  if (sieve.kept.size() >= sieve.cap)
    return std::unexpected(fmt::format("the kernel lists more than {} listeners that take connections to port {}",
                                       sieve.cap, sieve.port));
  sieve.kept.push_back(listed);
  return {};
}

namespace {

std::expected<std::vector<Listener>, std::string> list_listeners(ListenerSieve sieve) {
  for (int family : {AF_INET, AF_INET6}) {
    auto listed = diag_list(family, 1U << TCP_LISTEN, &sieve);
    if (listed) continue;
    if (!listed.error().missing) return std::unexpected(listed.error().text);
    auto table = open_table(family == AF_INET6);
    if (!table) return std::unexpected(table.error());
    if (!table->valid()) continue;  // no IPv6 in this kernel
    if (auto read = sift_table(table->get(), family == AF_INET6, sieve); !read)
      return std::unexpected(
          fmt::format("the table of {} sockets: {}", family == AF_INET6 ? "IPv6" : "IPv4", read.error()));
  }
  return std::move(sieve.kept);
}

}  // namespace

std::expected<std::vector<Listener>, std::string> listeners_on(std::uint16_t port) {
  return list_listeners(ListenerSieve{port, {}, kMaxListeners, {}});
}

std::expected<std::vector<Listener>, std::string> listeners_taking(const std::vector<Endpoint>& targets) {
  if (targets.empty()) return std::vector<Listener>{};
  return list_listeners(ListenerSieve{targets.front().port, targets, kMaxListeners, {}});
}

std::expected<void, std::string> sift_table(int fd, bool ipv6, ListenerSieve& sieve) {
  // The tables do not say which IPv6 listeners are v6only: count them as
  // taking IPv4 too.
  std::string refused;
  auto scanned = scan_table(fd, ipv6, [&](const TableSocket& s) {
    if (s.state != TCP_LISTEN || !refused.empty()) return;
    if (auto kept = sift(sieve, Listener{s.local, false, s.uid}); !kept) refused = kept.error();
  });
  if (!scanned) return std::unexpected(scanned.error());
  if (!refused.empty()) return std::unexpected(refused);
  return {};
}

std::expected<std::vector<Listener>, std::string> listeners_in_table(int fd, bool ipv6, std::uint16_t port) {
  ListenerSieve sieve{port, {}, kMaxListeners, {}};
  if (auto read = sift_table(fd, ipv6, sieve); !read) return std::unexpected(read.error());
  return std::move(sieve.kept);
}

std::expected<std::optional<Holder>, std::string> holder_in_tables(int tcp_fd, int tcp6_fd, const Endpoint& own_in,
                                                                   const Endpoint& peer_in) {
  const Endpoint own = unmapped(own_in);
  const Endpoint peer = unmapped(peer_in);
  std::optional<Holder> connection, on_address, on_wildcard;
  bool gone = false;
  for (bool ipv6 : {false, true}) {
    int fd = ipv6 ? tcp6_fd : tcp_fd;
    if (fd < 0) continue;
    auto scanned = scan_table(fd, ipv6, [&](const TableSocket& s) {
      if (s.state == TCP_LISTEN) {
        if (!listener_takes(Listener{s.local, false, s.uid}, own)) return;
        auto& slot = unmapped(s.local) == own ? on_address : on_wildcard;
        if (!slot) slot = Holder{s.uid, true};
      } else if (unmapped(s.local) == own && unmapped(s.peer) == peer && !connection && !gone) {
        if (s.time_wait)
          gone = true;
        else
          connection = Holder{s.uid, false};
      }
    });
    if (!scanned)
      return std::unexpected(fmt::format("the table of {} sockets: {}", ipv6 ? "IPv6" : "IPv4", scanned.error()));
  }
  if (gone) return std::nullopt;
  return connection ? connection : on_address ? on_address : on_wildcard;
}

std::optional<std::string> holding_problem(const std::expected<std::vector<Listener>, std::string>& listeners,
                                           const std::vector<Endpoint>& targets, std::uint32_t own_uid) {
  if (targets.empty()) return std::nullopt;
  std::uint16_t port = targets.front().port;
  if (!listeners) return cannot_tell(port, listeners.error());
  std::vector<std::uint32_t> holders;
  for (const Listener& listener : *listeners)
    if (std::any_of(targets.begin(), targets.end(), [&](const Endpoint& t) { return listener_takes(listener, t); }))
      holders.push_back(listener.uid);
  if (auto uid = foreign_holder(holders, own_uid))
    return fmt::format("another user (uid {}) holds port {} on this machine", *uid, port);
  return std::nullopt;
}

std::optional<std::string> port_problem(const std::vector<Endpoint>& targets) {
  if (targets.empty()) return std::nullopt;
  return holding_problem(listeners_taking(targets), targets, ::getuid());
}

}  // namespace fernwick_desktop::port_owners
