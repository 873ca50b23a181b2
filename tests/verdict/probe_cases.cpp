// Cases that pass, fail or skip, picked by --gtest_filter: verdict_test.py
// runs them on skip_status_main, and on GoogleTest's own main under
// gtest_verdict.py, and checks the exit status of each.
#include <gtest/gtest.h>

namespace {

TEST(Probe, Passes) {}

TEST(Probe, Fails) { ADD_FAILURE() << "the failure the probe was asked for"; }

TEST(Probe, Skips) { GTEST_SKIP() << "the skip the probe was asked for"; }

TEST(Probe, AlsoSkips) { GTEST_SKIP() << "the second skip the probe was asked for"; }

// A case that fails and then skips has failed.
TEST(Probe, FailsThenSkips) {
  ADD_FAILURE() << "the failure before the skip";
  GTEST_SKIP() << "the skip after the failure";
}

}  // namespace

// A suite whose set-up fails: GoogleTest marks each of its cases skipped,
// and only the run's status and the suite's own record tell of the failure.
class ProbeSetUpFails : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ADD_FAILURE() << "the suite set-up failure the probe was asked for"; }
};

TEST_F(ProbeSetUpFails, Passes) {}
