// The programs the tests start run in sanitized builds too; a report they
// print must fail the test that started them instead of going unseen.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/launch.h"
#include "support/scoped_env.h"
#include "support/test_util.h"

namespace fernwick_desktop::testing {
namespace {

using namespace std::chrono_literals;

// The report runs from its first recognised line to the end of the error text. Anything before it
// is dropped, including the "====" separator lines, and text with no recognised line gives an
// empty string. Each sanitizer's opening form is covered once: ERROR, runtime error, WARNING and
// SUMMARY.
TEST(ChildReport, EachSanitizerReportIsFoundFromItsFirstLine) {
  struct Case {
    std::string err;
    std::string report;  // empty: none
  };
  const Case cases[] = {
      {"fernwick-desktop: Nothing answers at http://127.0.0.1:1: refused\n", ""},
      {"note\n=================================================================\n==7==ERROR: AddressSanitizer: "
       "heap-use-after-free on address 0x1\n",
       "==7==ERROR: AddressSanitizer: heap-use-after-free on address 0x1\n"},
      {"\n=================================================================\n==9==ERROR: LeakSanitizer: detected "
       "memory leaks\n\nDirect leak of 8 byte(s)\n",
       "==9==ERROR: LeakSanitizer: detected memory leaks\n\nDirect leak of 8 byte(s)\n"},
      {"src/json.cpp:12:5: runtime error: signed integer overflow\n",
       "src/json.cpp:12:5: runtime error: signed integer overflow\n"},
      {"==================\nWARNING: ThreadSanitizer: data race (pid=3)\n",
       "WARNING: ThreadSanitizer: data race (pid=3)\n"},
      {"SUMMARY: UndefinedBehaviorSanitizer: undefined-behavior a.cpp:1:1\n",
       "SUMMARY: UndefinedBehaviorSanitizer: undefined-behavior a.cpp:1:1\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitizer_report(c.err), c.report) << c.err;
}

// run_program and Launch record a non-fatal failure naming the report when the child's error
// output holds one. A child with other error output is not flagged, and its text is returned as it
// is.
TEST(ChildReport, AReportOfAProgramRunOrLaunchedFailsTheTest) {
  const std::string report = "echo '==5==ERROR: LeakSanitizer: detected memory leaks' >&2";
  EXPECT_NONFATAL_FAILURE(run_program({.args = {"-c", report}}, "/bin/sh"), "LeakSanitizer");
  // A quiet child must not fail, and its error output must reach err unchanged.
  RunResult quiet = run_program({.args = {"-c", "echo fine >&2"}}, "/bin/sh");
  EXPECT_EQ(quiet.err, "fine\n");

  TempDir dir;
  // Reaped by wait(), and by the destructor when it still runs.
  EXPECT_NONFATAL_FAILURE(
      {
        Launch child({"-c", report}, {}, dir / "waited.err", "/bin/sh");
        child.wait(10s);
      },
      "LeakSanitizer");
  // This child is still sleeping when its scope ends, so the destructor reaps it. eventually waits
  // first until the report is on the error output, so the destructor's end of the child cannot
  // come before echo ran.
  EXPECT_NONFATAL_FAILURE(
      {
        Launch child({"-c", report + "; exec sleep 60"}, {}, dir / "killed.err", "/bin/sh");
        eventually([&] { return !child.err().empty(); });
      },
      "LeakSanitizer");
}

// TSAN_OPTIONS set for the test is passed on to children, but a value given in .env takes its
// place.
TEST(ChildReport, ChildrenGetTheTestsSanitizerSettingsUnlessTheirOwnAreGiven) {
  ScopedEnv tsan("TSAN_OPTIONS", "halt_on_error=1");
  // printf '%s' adds no newline, so out can be compared exactly with the value.
  const std::string print = "printf '%s' \"$TSAN_OPTIONS\"";
  EXPECT_EQ(run_program({.args = {"-c", print}}, "/bin/sh").out, "halt_on_error=1");
  EXPECT_EQ(run_program({.args = {"-c", print}, .env = {{"TSAN_OPTIONS", "own"}}}, "/bin/sh").out, "own");
}

}  // namespace
}  // namespace fernwick_desktop::testing
