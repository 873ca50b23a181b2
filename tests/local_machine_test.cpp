// Which addresses of this machine a name reaches. The names come from a
// hosts file the test writes, seen only by a child in a mount namespace of
// its own (with the hosts file as the only source of names, so nothing asks
// a name server), so what each name reaches is known without the code under
// test and without touching the machine's own /etc/hosts.
#include "local_machine.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "fileio.h"
#include "localproof.h"
#include "support/private_network.h"
#include "support/test_util.h"

namespace fernwick_desktop::local_machine {
namespace {

// What `body` answers in a forked child that sees `hosts` as /etc/hosts, and
// names from nowhere else. The error is why this machine cannot give a child
// its own view of the file (not root, or no mount namespace here), for the
// caller to skip on; a child that ends any other way fails the test.
std::expected<std::string, std::string> with_hosts_file(const std::string& hosts,
                                                        const std::function<std::string()>& body) {
  if (::geteuid() != 0) return std::unexpected("needs root to give a child its own /etc/hosts");
  testing::TempDir dir;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  fileio::UniqueFd read_end(out[0]), write_end(out[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    read_end.reset();
    const auto finish = [&](int status, const std::string& text) {
      for (std::size_t sent = 0; sent < text.size();) {
        ssize_t n = ::write(write_end.get(), text.data() + sent, text.size() - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::_exit(status);
    };
    if (auto failed = testing::use_own_hosts_file(dir.path(), hosts, true); !failed.empty()) finish(77, failed);
    finish(0, body());
  }
  write_end.reset();
  std::string answer;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::unexpected(answer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended with status " << status;
  return answer;
}

// Laid out as a Debian machine's /etc/hosts, with names of the test's own.
const std::string kHosts =
    "127.0.0.1 localhost\n"
    "::1 localhost ip6-localhost ip6-loopback\n"
    "127.0.0.1 both.fernwick.test\n"
    "::1 both.fernwick.test\n"
    "::1 six.fernwick.test\n"
    "192.0.2.200 elsewhere.fernwick.test\n"
    "192.0.2.200 mixed.fernwick.test\n"
    "::1 mixed.fernwick.test\n"
    "127.0.0.1 twice.fernwick.test\n"
    "127.0.0.1 twice.fernwick.test\n";

std::string sorted_addresses(std::string_view host, std::uint16_t port) {
  std::vector<std::string> texts;
  for (const auto& e : addresses_of(host, port)) texts.push_back(port_owners::endpoint_text(e));
  std::sort(texts.begin(), texts.end());
  std::string out;
  for (const auto& t : texts) out += (out.empty() ? "" : " ") + t;
  return out;
}

// Each address of this machine a name reaches, IPv6 as well as IPv4, once;
// an address elsewhere is none of them.
TEST(LocalMachine, ANameReachesEachOfThisMachinesAddressesOnce) {
  if (!testing::has_ipv6_loopback()) GTEST_SKIP() << "no ::1 on this machine for a name to reach";
  struct Case {
    const char* host;
    const char* addresses;  // sorted
  };
  const Case cases[] = {
      {"localhost", "127.0.0.1:8825 [::1]:8825"},
      {"both.fernwick.test", "127.0.0.1:8825 [::1]:8825"},
      {"six.fernwick.test", "[::1]:8825"},
      {"ip6-localhost", "[::1]:8825"},
      {"mixed.fernwick.test", "[::1]:8825"},
      {"elsewhere.fernwick.test", ""},
      {"twice.fernwick.test", "127.0.0.1:8825"},
      {"nowhere.fernwick.test", ""},  // in no file, and no other source asked
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto got = with_hosts_file(kHosts, [&] { return sorted_addresses(c.host, 8825); });
    if (!got) GTEST_SKIP() << got.error();
    EXPECT_EQ(*got, c.addresses);
  }
}

// A name of this machine other than localhost is challenged at each address
// it reaches, IPv6 too, and the daemon there may sign with the name as
// written or with that address.
TEST(LocalMachine, ANameOfThisMachineIsChallengedAtEachAddressItReaches) {
  if (!testing::has_ipv6_loopback()) GTEST_SKIP() << "no ::1 on this machine for a name to reach";
  auto got = with_hosts_file(kHosts, [] {
    std::vector<std::string> lines;
    auto targets = localproof::proof_targets("http://both.fernwick.test:8825");
    for (const auto& t : targets.value_or(std::vector<localproof::ProofTarget>{})) {
      std::string line = t.address + " <-";
      for (const auto& candidate : t.candidates) line += " " + candidate;
      lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  });
  if (!got) GTEST_SKIP() << got.error();
  EXPECT_EQ(*got,
            "127.0.0.1:8825 <- both.fernwick.test:8825 127.0.0.1:8825\n"
            "[::1]:8825 <- both.fernwick.test:8825 [::1]:8825\n");
}

}  // namespace
}  // namespace fernwick_desktop::local_machine
