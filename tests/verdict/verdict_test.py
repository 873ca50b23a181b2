#!/usr/bin/env python3
"""The exit statuses that CTest reads as pass, fail or skip, checked from
outside any GoogleTest main (a main that lost failures would also pass the
tests linked with it): skip_status_main's, and gtest_verdict.py's for the
display tests. A skip must never hide a failure, whether the report lists
it, the program's status says it, a signal ended the program, or no report
came; nor may a partial skip hide the unit tests' cases that passed.

Usage: verdict_test.py SKIP_STATUS_PROBE VERDICT_PROBE, the cases of
probe_cases.cpp on skip_status_main and on GoogleTest's own main.
"""

import os
import signal
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
WRAPPER = os.path.join(HERE, "..", "gui", "gtest_verdict.py")
SKIP = 77

# A stand-in for a test program (and the launchers around it): writes the
# report it is given, if any, where --gtest_output asks, then exits with the
# status it is given or, for a negative one, is ended by that signal.
FAKE_PROGRAM = """
import os, sys
status, report, out = int(sys.argv[1]), sys.argv[2:-1], sys.argv[-1].removeprefix("--gtest_output=xml:")
if report:
    with open(out, "w") as file:
        file.write(report[0])
if status < 0:
    os.kill(os.getpid(), -status)
sys.exit(status)
"""


def report(*suites, failures=None):
    """A report shaped like GoogleTest 1.12's: suites are (name, [(case, kind)]),
    kind "passed", "failed" or "skipped"; `failures` the root's count, by
    default the failed cases (a failure outside any case is not counted)."""
    named = [(case, kind) for _, cases in suites for case, kind in cases if case]
    counted = sum(kind == "failed" for _, kind in named)
    parts = [f'<?xml version="1.0" encoding="UTF-8"?>\n<testsuites tests="{len(named)}" '
             f'failures="{counted if failures is None else failures}" disabled="0" errors="0" name="AllTests">']
    for suite, cases in suites:
        parts.append(f'  <testsuite name="{suite}" tests="{len(cases)}">')
        for case, kind in cases:
            result = "skipped" if kind == "skipped" else "completed"
            parts.append(f'    <testcase name="{case}" status="run" result="{result}" classname="{suite}">')
            if kind == "failed":
                parts.append('      <failure message="x.cpp:1&#x0A;Failed" type=""><![CDATA[x.cpp:1\nFailed]]></failure>')
            if kind == "skipped":
                parts.append('      <skipped message="x.cpp:2&#x0A;no ::1"><![CDATA[x.cpp:2\nno ::1]]></skipped>')
            parts.append("    </testcase>")
        parts.append("  </testsuite>")
    parts.append("</testsuites>\n")
    return "\n".join(parts)


ALL_SKIPPED = report(("Net", [("V4", "skipped"), ("V6", "skipped")]))
# GoogleTest's suite for a failure in a global set-up or tear-down.
OUTSIDE_ANY_CASE = ("NonTestSuiteFailure", [("", "failed")])


def exit_status(command):
    run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
    return run.returncode, run.stdout


# The cases each filter picks, and the status CTest must read from each main:
# skip_status_main's, and gtest_verdict.py's over GoogleTest's own (for which
# any skip with nothing failed skips a display test's whole program).
FILTERS = [
    ("Probe.Skips:Probe.AlsoSkips", "all skipped", SKIP, SKIP),
    ("Probe.Skips:Probe.Fails", "one skipped, one failed", 1, 1),
    ("Probe.Skips:Probe.FailsThenSkips", "one skipped, one failed before it skipped", 1, 1),
    ("Probe.Skips:Probe.Passes", "one skipped, one passed", 0, SKIP),
    ("Probe.Passes", "passed", 0, 0),
    ("Probe.Fails", "failed", 1, 1),
    # GoogleTest marks the cases of a suite whose set-up failed as skipped, and
    # its report leaves that failure out: only the status tells.
    ("ProbeSetUpFails.*", "skipped after their suite's set-up failed", 1, 1),
]


class SkipStatusMain(unittest.TestCase):
    def test_the_mains_exit_status_under_filters(self):
        for gtest_filter, what, want, _ in FILTERS:
            with self.subTest(what):
                got, output = exit_status([SKIP_STATUS_PROBE, f"--gtest_filter={gtest_filter}"])
                self.assertEqual(got, want, output)


def verdict(program):
    return exit_status([sys.executable, WRAPPER, str(SKIP)] + program)


class GtestVerdict(unittest.TestCase):
    def test_reports_and_statuses(self):
        rows = [
            ("all skipped", ALL_SKIPPED, 0, SKIP),
            ("one skipped, one failed, a launcher lost the status",
             report(("Net", [("V4", "failed"), ("V6", "skipped")])), 0, 1),
            ("a failure counted at the root only", report(("Net", [("V6", "skipped")]), failures=1), 0, 1),
            ("all skipped, a failure outside any case",
             report(("Net", [("V4", "skipped")]), OUTSIDE_ANY_CASE), 0, 1),
            ("one skipped, one passed", report(("Net", [("V4", "passed"), ("V6", "skipped")])), 0, SKIP),
            ("all passed", report(("Net", [("V4", "passed"), ("V6", "passed")])), 0, 0),
            ("no report", None, 0, 1),
            ("a report cut short", ALL_SKIPPED[: len(ALL_SKIPPED) // 2], 0, 1),
            ("a report of another kind", "<testsuite/>", 0, 1),
            ("all skipped, exit with the skip status", ALL_SKIPPED, SKIP, 1),
            ("all skipped, exit 3", ALL_SKIPPED, 3, 3),
            ("all skipped, ended by SIGTERM", ALL_SKIPPED, -signal.SIGTERM, -signal.SIGTERM),
            ("all skipped, ended by SIGKILL", ALL_SKIPPED, -signal.SIGKILL, -signal.SIGKILL),
        ]
        for what, text, status, want in rows:
            with self.subTest(what):
                program = [sys.executable, "-c", FAKE_PROGRAM, str(status)] + ([text] if text is not None else [])
                got, output = verdict(program)
                self.assertEqual(got, want, output)

    def test_a_real_googletest_program(self):
        for gtest_filter, what, _, want in FILTERS:
            with self.subTest(what):
                got, output = verdict([VERDICT_PROBE, f"--gtest_filter={gtest_filter}"])
                self.assertEqual(got, want, output)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    SKIP_STATUS_PROBE, VERDICT_PROBE = sys.argv[1:]
    del sys.argv[1:]
    unittest.main()
