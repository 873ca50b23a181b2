#include "app/web_route.h"

#include <gtest/gtest.h>

namespace fernwick_desktop::web_route {
namespace {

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
