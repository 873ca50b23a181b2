// The exit status of the unit and app tests' main (skip_status_main.cpp),
// apart from GoogleTest so that the decision is tested on its own.
#pragma once

namespace fernwick_desktop::testing {

inline constexpr int kSkipStatus = 77;  // tests/CMakeLists.txt gives CTest the same

// GoogleTest's own status, except that a run in which every case that ran
// was skipped, and nothing failed, is a skip. A run with a skip beside a
// failure fails; one with a skip beside a pass passes.
constexpr int skip_status(int gtest_status, int cases_run, int cases_skipped) {
  const bool all_skipped = cases_run > 0 && cases_skipped == cases_run;
  return gtest_status == 0 && all_skipped ? kSkipStatus : gtest_status;
}

}  // namespace fernwick_desktop::testing
