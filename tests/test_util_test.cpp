// The test helpers that run code as another user: a permission test may skip
// only when privileges cannot be dropped, never because its child crashed.
#include "support/test_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace fernwick_desktop::testing {
namespace {

using namespace std::chrono_literals;

TEST(NobodyChildren, ACrashFailsTheTestAndOnlyAFailedDropIsNoResult) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  // The child's own status, also the one the helper uses for a failed drop.
  EXPECT_EQ(run_as_nobody([] { return ::geteuid() == 65534 && ::getgid() == 65534 ? 250 : 1; }), 250);

  std::optional<int> got;
  EXPECT_NONFATAL_FAILURE(got = run_as_nobody([] {
                            std::abort();
                            return 0;
                          }),
                          "killed by signal 6 (Aborted)");
  EXPECT_EQ(got, 128 + SIGABRT);

  NobodyChild child([] {
    ::raise(SIGKILL);
    return 0;
  });
  EXPECT_NONFATAL_FAILURE(got = child.go(), "killed by signal 9 (Killed)");
  EXPECT_EQ(got, 128 + SIGKILL);
}

TEST(NobodyProcesses, RunAProgramAsUid65534ThatWritesInASharedDirectory) {
  SharedTempDir shared;
  NobodyProcess other(FAKE_DAEMON_BINARY, {"--port", "0", "--dashboard-dir", shared.path()});
  if (!other.dropped()) GTEST_SKIP() << other.skip_reason();
  ASSERT_GT(other.pid(), 0);
  const auto line = other.wait_line("listening on http://127.0.0.1:", 10s);
  ASSERT_TRUE(line.has_value()) << "no listening line from the program run as uid 65534";

  const std::string status = read_file("/proc/" + std::to_string(other.pid()) + "/status").value_or("");
  EXPECT_NE(status.find("\nUid:\t65534\t65534\t65534\t65534\n"), std::string::npos) << status;
  EXPECT_NE(status.find("\nGid:\t65534\t65534\t65534\t65534\n"), std::string::npos) << status;
  EXPECT_NE(status.find("\nGroups:\t \n"), std::string::npos) << status;

  struct stat st{};
  ASSERT_EQ(::stat((shared / "dashboard.json").c_str(), &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_NE(read_file(shared / "dashboard.json").value_or("").find(R"("pid":)" + std::to_string(other.pid())),
            std::string::npos);
  // A clean exit on SIGTERM: the program ran to its end, not killed.
  EXPECT_EQ(other.terminate(), 0);
  EXPECT_EQ(other.pid(), -1);
}

}  // namespace
}  // namespace fernwick_desktop::testing
