/*
 * Checks runner's helpers against real processes. run_program runs a command and returns its
 * stdout then its stderr as one string, or an error naming the command with its exit status or
 * signal. open_link hands only http and https links to an xdg-open found on PATH. That test puts a
 * script named xdg-open first on PATH to record each link, then restores PATH.
 */
#include "runner.h"

#include <gtest/gtest.h>

namespace fernwick_desktop::runner {

TEST(RunProgram, OutputsStatusesAndStartFailures) {
  // The cases show a trailing newline is dropped, stdout comes before stderr, and stdin reads as
  // end of file. An invalid 0xff byte becomes U+FFFD, and a failure quotes the command, its status
  // and its output.
  struct Case { std::vector<std::string> args; std::string result; bool ok; } cases[] = {
      {{"-c", "echo only-stderr >&2"}, "only-stderr", true},
      {{"-c", "echo a; echo b >&2"}, "a\nb", true},
      {{"-c", "read x && echo got || echo eof"}, "eof", true},
      {{"-c", "printf '\\377ok'"}, "\xef\xbf\xbdok", true},
      {{"-c", "echo out; exit 3"}, "`sh -c echo out; exit 3` failed (exit status: 3): out", false},
      {{"-c", "kill -TERM $$"}, "`sh -c kill -TERM $$` failed (signal: 15 (SIGTERM)): ", false},
      // Both pipes are drained together: a large stderr cannot block the child.
      {{"-c", "head -c 300000 /dev/zero | tr '\\0' x >&2; echo done"}, "", true},
  };
  for (auto& c : cases) {
    auto r = run_program("sh", c.args);
    ASSERT_EQ(r.has_value(), c.ok) << c.args[1];
    // The large case is checked by shape: "done\n" followed by 300000 x's, 5 + 300000 bytes in
    // all.
    if (c.args[1].starts_with("head")) {
      EXPECT_TRUE(r->starts_with("done\nxxx"));
      EXPECT_EQ(r->size(), 5u + 300000u);
      continue;
    }
    EXPECT_EQ(c.ok ? *r : r.error(), c.result);
  }
  auto missing = run_program("fernwick-no-such-program", {});
  ASSERT_FALSE(missing);
  // A program missing from PATH fails at start with the system's error text.
  EXPECT_EQ(missing.error(), "run fernwick-no-such-program: No such file or directory");
}

}  // namespace fernwick_desktop::runner

#include <cstdlib>

#include "support/test_util.h"

namespace fernwick_desktop::runner {

TEST(OpenLink, OnlyHttpLinksReachXdgOpen) {
  testing::TempDir dir;
  // The script appends its first argument to `opened`, so that file lists, in order, exactly the
  // links that reached xdg-open.
  testing::write_script(dir / "xdg-open", "echo \"$1\" >> '" + dir / "opened" + "'\n");
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.path() + ":" + old_path).c_str(), 1);
  struct Case { std::string url; std::string err; } cases[] = {
      {"https://example.test/a?b#c", ""},
      {"http://127.0.0.1:8825/", ""},
      {"mailto:someone@example.test", "fernwick desktop: refusing to open mailto:someone@example.test: not an http(s) link\n"},
      {"file:///etc/passwd", "fernwick desktop: refusing to open file:///etc/passwd: not an http(s) link\n"},
      {"HTTPS://example.test/", "fernwick desktop: refusing to open HTTPS://example.test/: not an http(s) link\n"},
  };
  for (auto& c : cases) {
    ::testing::internal::CaptureStderr();
    open_link(c.url);
    // Refused links print one line on stderr, and accepted links print nothing. The scheme check
    // is case-sensitive, so "HTTPS" is refused.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err) << c.url;
  }
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(testing::read_file(dir / "opened"), "https://example.test/a?b#c\nhttp://127.0.0.1:8825/\n");
}

}  // namespace fernwick_desktop::runner
