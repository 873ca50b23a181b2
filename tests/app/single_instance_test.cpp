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

// A runtime directory that another user may write to is not used at all:
// whoever listens there could swallow "show" while this launch quits.
TEST_F(Settle, RuntimeDirectoryOpenToOthersCountsAsNone) {
  auto first = settle(env(), false);
  ASSERT_TRUE(first.listening);
  for (mode_t mode : {0777, 0755, 0730, 0701}) {
    ASSERT_EQ(::chmod(dir.path().c_str(), mode), 0);
    for (bool background : {false, true}) {
      auto second = settle(env(), background);
      EXPECT_FALSE(second.handed_over) << std::oct << mode;
      EXPECT_FALSE(second.listening) << std::oct << mode;
    }
  }
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  EXPECT_TRUE(settle(env(), true).handed_over);
  ::close(*first.listening);
}

// A listener of another user at our socket path (moved in, since it cannot
// be made in a private directory) is not handed "show": this launch takes
// the path over. And that user's client is not one ours serves.
TEST_F(Settle, PeersOfAnotherUserAreIgnored) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  testing::TempDir open_dir;
  ASSERT_EQ(::chmod(open_dir.path().c_str(), 0777), 0);
  const std::string theirs = open_dir / "s";
  int report[2], next[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(next), 0);
  const std::string ours = socket_path();
  testing::NobodyChild other([&] {
    ::close(report[0]);
    ::close(next[1]);
    auto address = [](const std::string& path) {
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
      return a;
    };
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un at = address(theirs);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 8) != 0) return 1;
    if (::write(report[1], "bound", 5) != 5) return 2;
    // Whatever a launch sends to this listener goes back to the test.
    int client = ::accept(listener, nullptr, nullptr);
    char buf[64];
    ssize_t n = client < 0 ? -1 : ::read(client, buf, sizeof buf);
    if (::write(report[1], n > 0 ? buf : "", n > 0 ? static_cast<size_t>(n) : 1) < 0) return 3;
    char go;
    if (::read(next[0], &go, 1) != 1) return 4;
    int sender = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un to = address(ours);
    if (::connect(sender, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return 5;
    return ::write(sender, "show\n", 5) == 5 ? 0 : 6;
  });
  ::close(report[1]);
  ::close(next[0]);
  std::optional<int> status;
  std::thread child([&] { status = other.go(); });
  auto finish = [&] {
    ::close(next[1]);
    child.join();
    ::close(report[0]);
  };

  char buf[64] = {};
  if (::read(report[0], buf, 5) != 5) {
    finish();
    FAIL() << "the other user's listener did not start: " << status.value_or(-1);
  }
  ASSERT_EQ(::rename(theirs.c_str(), ours.c_str()), 0);
  auto launch = settle(env(), false);
  EXPECT_FALSE(launch.handed_over);
  EXPECT_TRUE(launch.listening);
  ssize_t got = ::read(report[0], buf, sizeof buf);
  EXPECT_EQ(std::string(buf, got > 0 ? static_cast<size_t>(got) : 0), std::string(1, '\0'))
      << "the other user's listener was sent something";

  if (launch.listening) {
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(ours.c_str(), 0777), 0);
    ASSERT_EQ(::write(next[1], "g", 1), 1);
    int client = ::accept(*launch.listening, nullptr, nullptr);
    ASSERT_GE(client, 0);
    EXPECT_FALSE(peer_is_this_user(client));
    // Taken in before closing, or the other user's write could meet a
    // closed socket and end that child with SIGPIPE.
    char line[5];
    EXPECT_EQ(::recv(client, line, sizeof line, MSG_WAITALL), 5);
    ::close(client);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
    ASSERT_TRUE(settle(env(), true).handed_over);  // our own launch is a peer of ours
    client = ::accept(*launch.listening, nullptr, nullptr);
    ASSERT_GE(client, 0);
    EXPECT_TRUE(peer_is_this_user(client));
    ::close(client);
    ::close(*launch.listening);
  }
  finish();
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace fernwick_desktop::single_instance
