#include "app/web_route.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/app_shared.h"
#include "support/fake_daemon.h"
#include "support/test_util.h"

namespace fernwick_desktop::web_route {
namespace {

using testing::Role;

// Which destinations the relay treats as the dashboard's: its host as a
// proxy client names it, and its port; nothing else, however close.
TEST(WebRoute, TheDashboardsHostAndPortAreGuarded) {
  struct Case {
    const char* dashboard;
    const char* host;
    std::uint16_t port;
    bool guarded;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8825/", "127.0.0.1", 8825, true},
      {"http://127.0.0.1:8825/", "127.0.0.1", 8826, false},
      {"http://127.0.0.1:8825/", "127.0.0.2", 8825, false},
      {"http://127.0.0.1:8825/", "localhost", 8825, false},
      {"http://[::1]:8825/", "::1", 8825, true},
      {"http://[::1]:8825/", "0:0:0:0:0:0:0:1", 8825, true},
      {"http://[::1]:8825/", "127.0.0.1", 8825, false},
      {"http://localhost:8825/", "localhost", 8825, true},
      {"http://localhost:8825/", "LOCALHOST", 8825, true},
      {"http://localhost:8825/", "localhost.", 8825, true},
      {"http://localhost:8825/", "127.0.0.1", 8825, false},
      {"http://localhost/", "localhost", 80, true},
      {"http://vm:8825/", "vm", 8825, true},
  };
  for (const auto& c : cases) {
    auto dashboard = weburl::parse(c.dashboard);
    ASSERT_TRUE(dashboard) << c.dashboard;
    EXPECT_EQ(is_dashboard_destination(*dashboard, c.host, c.port), c.guarded) << c.dashboard << " " << c.host;
  }
}

// Where the router sends the dashboard's host and port: only to the address
// that passed the proof, however the dashboard's host is written; when no
// proof passed (a wrong token), only to the first address the program's own
// requests would land on; the relay checks the socket that answers. Both loopback families share one port, each with the
// user's daemon or nothing (the port held, so no other test's listener is
// there). The remembered-machine target gives its token in place: no
// discovery runs, and the proof is the one a local daemon gets.
TEST(WebRoute, TheDashboardGoesOnlyToTheProvenAddressGuarded) {
  const std::string token = "0123456789abcdef0123456789abcdef-token";
  struct Case {
    const char* what;
    const char* dashboard;  // "{}": the port both families share
    Role v4, v6;
    bool right_token;
    const char* asked;  // the host as the relay names it
    std::vector<std::string> addresses;
  };
  const Case cases[] = {
      {"127.0.0.1", "http://127.0.0.1:{}/", Role::Daemon, Role::Nothing, true, "127.0.0.1", {"127.0.0.1:{}"}},
      {"[::1]", "http://[::1]:{}/", Role::Nothing, Role::Daemon, true, "::1", {"[::1]:{}"}},
      {"localhost, the daemon on 127.0.0.1", "http://localhost:{}/", Role::Daemon, Role::Nothing, true, "localhost",
       {"127.0.0.1:{}"}},
      // Wherever the relay would resolve the name first, the page goes to
      // the address that passed.
      {"localhost, the daemon on [::1]", "http://localhost:{}/", Role::Nothing, Role::Daemon, true, "localhost",
       {"[::1]:{}"}},
      {"LocalHost, the daemon on [::1]", "http://LocalHost:{}/", Role::Nothing, Role::Daemon, true, "LocalHost",
       {"[::1]:{}"}},
      {"localhost, the daemon on both", "http://localhost:{}/", Role::Daemon, Role::Daemon, true, "localhost",
       {"127.0.0.1:{}"}},
      {"127.0.0.1, a wrong token", "http://127.0.0.1:{}/", Role::Daemon, Role::Nothing, false, "127.0.0.1",
       {"127.0.0.1:{}"}},
      {"[::1], a wrong token", "http://[::1]:{}/", Role::Nothing, Role::Daemon, false, "::1", {"[::1]:{}"}},
      {"localhost, a wrong token, the daemon on both", "http://localhost:{}/", Role::Daemon, Role::Daemon, false,
       "localhost", {"127.0.0.1:{}"}},
      {"localhost, a wrong token, the daemon on [::1]", "http://localhost:{}/", Role::Nothing, Role::Daemon, false,
       "localhost", {"127.0.0.1:{}"}},
      // Port 80: nothing of the test's listens there, and no proof can pass.
      {"LocalHost without a port", "http://LocalHost/", Role::Nothing, Role::Nothing, true, "localhost",
       {"127.0.0.1:80"}},
  };
  const auto with_port = [](std::string text, std::uint16_t port) {
    if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, std::to_string(port));
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto pair = testing::loopback_pair(c.v4, c.v6, token, "abc");
    if (!pair) GTEST_SKIP() << "no IPv6 loopback on this machine, or no port free on both families";
    const std::string dashboard = with_port(c.dashboard, pair->port);
    const paths::Remote remote{dashboard, "box", c.right_token ? token : "not-the-daemons-token-0123456789abcdef"};
    testing::TempDir home;
    auto target = lib::resolve_target(paths::Env{.home = home.path()}, remote);
    auto route = router(std::make_shared<app::AppShared>(target, daemon_status::DaemonState{}, paths::Prefs{}));
    const std::uint16_t port = lib::target_dashboard_url(*target).port_or_known_default().value_or(0);

    auto upstream = route(c.asked, port);
    ASSERT_TRUE(upstream) << upstream.error();
    std::vector<std::string> addresses;
    for (const auto& e : upstream->addresses) addresses.push_back(port_owners::endpoint_text(e));
    std::vector<std::string> expected;
    for (const auto& e : c.addresses) expected.push_back(with_port(e, pair->port));
    EXPECT_EQ(addresses, expected);

    // Another port of the same host is not the dashboard: connected as
    // WebKit would have.
    auto elsewhere = route(c.asked, static_cast<std::uint16_t>(port + 1));
    ASSERT_TRUE(elsewhere) << elsewhere.error();
    EXPECT_TRUE(elsewhere->addresses.empty());
  }
}

// A line the relay repeats many times a second reaches standard error once
// per quiet period; another line is not held back by it.
TEST(WebRoute, RepeatedRelayLinesAreLetThroughOncePerQuietPeriod) {
  RepeatFilter filter;
  auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  EXPECT_TRUE(filter.admit("refused a client: a client of another user (uid 7)", t0));
  EXPECT_FALSE(filter.admit("refused a client: a client of another user (uid 7)", t0 + std::chrono::seconds(9)));
  EXPECT_TRUE(filter.admit("localhost:8825: another user (uid 7) holds port 8825 on this machine", t0));
  EXPECT_TRUE(filter.admit("refused a client: a client of another user (uid 7)", t0 + std::chrono::seconds(10)));
  // Many different lines cannot grow it without end.
  for (int i = 0; i < 10000; ++i) filter.admit("line " + std::to_string(i), t0 + std::chrono::seconds(11));
  EXPECT_LE(filter.last.size(), 256u);
}

}  // namespace
}  // namespace fernwick_desktop::web_route
