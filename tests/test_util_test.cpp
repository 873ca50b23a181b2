// The test helpers that run code as another user: a permission test may skip
// only when privileges cannot be dropped, never because its child crashed.
#include "support/test_util.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace fernwick_desktop::testing {
namespace {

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

}  // namespace
}  // namespace fernwick_desktop::testing
