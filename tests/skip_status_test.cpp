// The unit and app tests' exit status, which CTest reads as pass, fail or
// skip: a skip must never hide a failure in the same process (parameterised
// cases share one, and some of them skip where the machine lacks ::1), nor
// may a partial skip hide the cases that passed. The whole main is run by
// verdict/verdict_test.py, from outside: a main that lost failures would
// pass this test too.
#include "support/skip_status.h"

#include <gtest/gtest.h>

namespace fernwick_desktop::testing {
namespace {

TEST(SkipStatus, SkipsOnlyWhenEveryCaseThatRanSkippedAndNothingFailed) {
  struct Row {
    const char* what;
    int gtest_status, run, skipped;
    int want;
  };
  const Row rows[] = {
      {"all skipped", 0, 2, 2, kSkipStatus},
      {"the one case skipped", 0, 1, 1, kSkipStatus},
      {"one skipped, one failed", 1, 2, 1, 1},
      {"all skipped, a failure outside any case (a suite's set-up)", 1, 2, 2, 1},
      {"one skipped, one passed", 0, 2, 1, 0},
      {"all passed", 0, 2, 0, 0},
      {"one failed", 1, 1, 0, 1},
  };
  for (const auto& row : rows) EXPECT_EQ(skip_status(row.gtest_status, row.run, row.skipped), row.want) << row.what;
}

}  // namespace
}  // namespace fernwick_desktop::testing
