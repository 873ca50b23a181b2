// GoogleTest's main for the unit and app tests, with one change: a run in
// which every case that ran was skipped, and nothing failed, exits with
// kSkipStatus, which CTest counts as skipped (SKIP_RETURN_CODE). CTest then
// needs no pattern over the output, which would call a case skipped even
// when its process failed afterwards (a sanitizer's report at exit).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "skip_status.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  const int status = RUN_ALL_TESTS();
  const auto& unit = *::testing::UnitTest::GetInstance();
  return fernwick_desktop::testing::skip_status(status, unit.test_to_run_count(), unit.skipped_test_count());
}
