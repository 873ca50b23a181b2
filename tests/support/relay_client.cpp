/*
 * Small blocking socket helpers and SOCKS5 message builders used to play a relay's client and the
 * listener behind it. Each step that waits polls with a limit and answers an empty or short result
 * instead of blocking for good. RelayLines collects the lines a relay tells, from any thread,
 * under its mutex until take hands them over.
 */
#include "support/relay_client.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

namespace fernwick_desktop::testing {

fileio::UniqueFd connect_to(const port_owners::Endpoint& to) {
  fileio::UniqueFd fd(::socket(to.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage at;
  const socklen_t length = port_owners::to_sockaddr(to, at);
  // A refused or failed connect answers a default handle, which the caller sees as not valid.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&at), length) != 0) return {};
  return fd;
}

bool readable_within(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  // poll counts any event, hang-up and error included, so a closed peer also reads as readable; a
  // timeout gives 0.
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

fileio::UniqueFd accept_from(int listener, std::chrono::milliseconds limit) {
  if (!readable_within(listener, limit)) return {};
  return fileio::UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

void send_text(int fd, std::string_view text) {
  while (!text.empty()) {
    // MSG_NOSIGNAL turns a send to a peer that is gone into an error instead of SIGPIPE, and the
    // loop then stops.
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string receive(int fd, std::size_t n, std::chrono::milliseconds limit) {
  std::string out(n, '\0');
  std::size_t got = 0;
  // The limit applies to each wait separately, not to the whole receive.
  while (got < n && readable_within(fd, limit)) {
    const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

std::optional<std::string> receive_to_end(int fd, std::chrono::milliseconds limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    if (!readable_within(fd, limit)) return std::nullopt;
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    // A reset counts as the end, and the bytes received before it are kept.
    if (r == 0 || (r < 0 && errno == ECONNRESET)) return out;
    if (r < 0) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(r));
  }
}

namespace {
// Big-endian, as SOCKS requires: port 1080 gives the bytes 0x04 and 0x38.
std::string port_bytes(std::uint16_t port) { return {static_cast<char>(port >> 8), static_cast<char>(port & 0xff)}; }
}  // namespace

std::string socks_name_request(std::string_view host, std::uint16_t port, char command) {
  // Version 5, the command, a reserved 0, address type 3 (a name), one length byte, then the name
  // and the port; for example "a" and port 80 give 5,1,0,3,1,'a',0,80.
  return std::string{5, command, 0, 3, static_cast<char>(host.size())} + std::string(host) + port_bytes(port);
}

std::string socks_address_request(const port_owners::Endpoint& to, char command) {
  // Address type 1 is followed by 4 address bytes, and type 4 by 16.
  std::string out{5, command, 0, to.family == AF_INET ? '\x01' : '\x04'};
  out.append(reinterpret_cast<const char*>(to.address.data()), to.family == AF_INET ? 4 : 16);
  return out + port_bytes(to.port);
}

std::string socks_refusal(char code) { return std::string{5, code, 0, 1, 0, 0, 0, 0, 0, 0}; }

dashboard_relay::Teller RelayLines::teller() {
  return [this](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  };
}

std::vector<std::string> RelayLines::take() {
  std::lock_guard lock(mutex);
  // exchange leaves the list empty, so each line is taken once.
  return std::exchange(lines, {});
}

}  // namespace fernwick_desktop::testing
