// The single-instance protocol without a display: the line rule, reading a
// client's line, and settling who runs.
#include "app/single_instance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace fernwick_desktop::single_instance {
namespace {

TEST(SingleInstanceLine, OnlyShowCountsAfterTrimming) {
  struct Case {
    std::string line;
    bool show;
  } cases[] = {
      {"show\n", true},     {"show", true},           {" \tshow \t\n", true}, {"show\r\n", true},
      {"\u00a0show\n", true},  // Unicode white space counts too
      {"Show\n", false},    {"SHOW", false},          {"show now\n", false},  {"", false},
      {"sh\xffow", false},  {"sho", false},           {"shows", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_show_line(c.line), c.show) << ::testing::PrintToString(c.line);
}

// A connected pair: what the test writes to [1] the reader gets on [0].
struct Pair {
  int fd[2];
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~Pair() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void send(const std::string& bytes) { ASSERT_EQ(::write(fd[1], bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  void hang_up() {
    ::close(fd[1]);
    fd[1] = -1;
  }
};

TEST(SingleInstanceLine, ReadsOneBoundedLineWithinTheTimeLimit) {
  {
    Pair p;
    p.send("show\nmore after the line");
    EXPECT_EQ(read_client_line(p.fd[0], 2000), "show\n");
  }
  {
    Pair p;  // "show" without a line feed before the client closes
    p.send("show");
    p.hang_up();
    EXPECT_EQ(read_client_line(p.fd[0], 2000), "show");
  }
  {
    Pair p;  // a line split over several writes
    std::thread late([&] {
      p.send("sh");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      p.send("ow\n");
    });
    EXPECT_EQ(read_client_line(p.fd[0], 2000), "show\n");
    late.join();
  }
  {
    Pair p;  // over 8 KiB without a line end is dropped
    std::thread writer([&] { p.send(std::string(kMaxLine + 10, 'a')); });
    EXPECT_EQ(read_client_line(p.fd[0], 2000), std::nullopt);
    writer.join();
  }
  {
    Pair p;  // a silent client is dropped once the time is up
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_client_line(p.fd[0], 150), std::nullopt);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(150));
    EXPECT_LT(took, std::chrono::seconds(2));
  }
}

class Settle : public ::testing::Test {
 protected:
  testing::TempDir dir;
  paths::Env env() const {
    paths::Env e;
    e.xdg_runtime_dir = dir.path();
    return e;
  }
  std::string socket_path() const { return dir / "fernwick-desktop.sock"; }
};

TEST_F(Settle, FirstListensSecondAsksItToShow) {
  auto first = settle(env(), false);
  ASSERT_FALSE(first.handed_over);
  ASSERT_TRUE(first.listening);
  struct stat st{};
  ASSERT_EQ(::stat(socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  for (bool background : {false, true}) {
    auto second = settle(env(), background);
    EXPECT_TRUE(second.handed_over);
    EXPECT_FALSE(second.listening);
    int client = ::accept(*first.listening, nullptr, nullptr);
    ASSERT_GE(client, 0);
    EXPECT_EQ(read_client_line(client, 2000), background ? std::string() : std::string("show\n"));
    ::close(client);
  }
  ::close(*first.listening);
}

TEST_F(Settle, StaleSocketIsReplaced) {
  {
    auto dead = settle(env(), false);
    ASSERT_TRUE(dead.listening);
    ::close(*dead.listening);  // the instance died; its socket file stays behind
  }
  auto next = settle(env(), false);
  EXPECT_FALSE(next.handed_over);
  ASSERT_TRUE(next.listening);
  ::close(*next.listening);
}

TEST_F(Settle, ProblemsLeaveASecondAppWithoutListener) {
  paths::Env none;
  auto no_dir = settle(none, false);
  EXPECT_FALSE(no_dir.handed_over);
  EXPECT_FALSE(no_dir.listening);

  paths::Env deep = env();
  deep.xdg_runtime_dir = dir.path() + "/" + std::string(200, 'd');  // too long for a socket address
  auto too_long = settle(deep, false);
  EXPECT_FALSE(too_long.handed_over);
  EXPECT_FALSE(too_long.listening);
}

}  // namespace
}  // namespace fernwick_desktop::single_instance
