#include "port_owners.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "fileio.h"

namespace fernwick_desktop::port_owners {
namespace {

// Far more than any machine's socket table; the read stops there.
constexpr std::size_t kMaxTable = 64 * 1024 * 1024;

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
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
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

// The kernel prints each 32-bit word of the address as the integer it holds
// in memory, so its bytes in memory order are the address in network order.
bool reaches_this_machine(std::string_view hex_address, bool ipv6) {
  std::size_t words = ipv6 ? 4 : 1;
  if (hex_address.size() != words * 8) return false;
  std::array<unsigned char, 16> bytes{};
  for (std::size_t i = 0; i < words; ++i) {
    auto word = hex32(hex_address.substr(i * 8, 8));
    if (!word) return false;
    std::memcpy(bytes.data() + i * 4, &*word, 4);
  }
  auto v4 = [](const unsigned char* b) { return b[0] == 127 || (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0); };
  if (!ipv6) return v4(bytes.data());
  bool zero_head = true;
  for (std::size_t i = 0; i < 10; ++i) zero_head = zero_head && bytes[i] == 0;
  if (!zero_head) return false;
  if (bytes[10] == 0 && bytes[11] == 0) {
    for (std::size_t i = 12; i < 15; ++i)
      if (bytes[i] != 0) return false;
    return bytes[15] <= 1;  // :: or ::1
  }
  return bytes[10] == 0xff && bytes[11] == 0xff && v4(bytes.data() + 12);  // IPv4-mapped
}

struct TableError {
  int err = 0;
  std::string text;
};

std::expected<std::string, TableError> read_table(const char* path) {
  fileio::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    int err = errno;
    return std::unexpected(TableError{err, fmt::format("open {}: {}", path, fileio::os_error(err))});
  }
  auto text = fileio::read_all(fd.get(), kMaxTable);
  if (!text) return std::unexpected(TableError{text.error().err, fmt::format("read {}: {}", path, text.error().text)});
  return std::move(*text);
}

}  // namespace

std::expected<std::vector<std::uint32_t>, std::string> loopback_holders(std::string_view table, bool ipv6,
                                                                        std::uint16_t port) {
  std::vector<std::uint32_t> holders;
  bool header = true;
  std::size_t number = 0;
  while (!table.empty()) {
    std::size_t end = table.find('\n');
    std::string_view line = table.substr(0, end);
    table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
    ++number;
    if (header) {
      header = false;
      continue;
    }
    if (line.find_first_not_of(' ') == std::string_view::npos) continue;
    // sl, local address, remote address, state, queues, timer, retransmits, uid
    std::string_view fields[8];
    for (auto& field : fields) field = next_field(line);
    std::string_view local = fields[1];
    std::size_t colon = local.find(':');
    auto local_port = colon == std::string_view::npos ? std::nullopt : hex32(local.substr(colon + 1));
    auto uid = decimal32(fields[7]);
    if (!local_port || *local_port > 0xffff || !uid || fields[0].empty() || fields[0].back() != ':')
      return std::unexpected(fmt::format("line {} of the socket table does not read as a socket", number));
    if (*local_port == port && reaches_this_machine(local.substr(0, colon), ipv6)) holders.push_back(*uid);
  }
  return holders;
}

std::optional<std::uint32_t> foreign_holder(const std::vector<std::uint32_t>& holders, std::uint32_t own_uid) {
  for (std::uint32_t uid : holders)
    if (uid != own_uid && uid != 0) return uid;
  return std::nullopt;
}

std::optional<std::string> port_problem(std::uint16_t port) {
  std::vector<std::uint32_t> holders;
  for (auto [path, ipv6] : {std::pair{"/proc/net/tcp", false}, std::pair{"/proc/net/tcp6", true}}) {
    auto table = read_table(path);
    // A kernel without IPv6 has no tcp6 table, and nothing listens there.
    if (!table && ipv6 && table.error().err == ENOENT) continue;
    if (!table) return fmt::format("cannot tell who holds port {} on this machine: {}", port, table.error().text);
    auto found = loopback_holders(*table, ipv6, port);
    if (!found) return fmt::format("cannot tell who holds port {} on this machine: {}", port, found.error());
    holders.insert(holders.end(), found->begin(), found->end());
  }
  if (auto uid = foreign_holder(holders, ::getuid()))
    return fmt::format("another user (uid {}) holds port {} on this machine", *uid, port);
  return std::nullopt;
}

}  // namespace fernwick_desktop::port_owners
