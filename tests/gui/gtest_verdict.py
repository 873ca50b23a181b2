#!/usr/bin/env python3
"""Runs a GoogleTest program and turns GoogleTest's own report into CTest's verdict.

Usage: gtest_verdict.py SKIP_CODE COMMAND [ARG...]

COMMAND must end with the test program (it may start with launchers such as
xvfb-run or dbus-run-session): --gtest_output=xml:FILE is appended to it, FILE
in a fresh temporary directory. After the command ends:

  - a non-zero status of the command is the verdict (1 if that status happens
    to be SKIP_CODE, the signal again if a signal ended it);
  - a missing or unreadable report is a failure: the program ended before
    writing it;
  - any failure in the report is a failure;
  - otherwise, a case with result "skipped" exits with SKIP_CODE, and the
    skipped cases are printed with GoogleTest's messages;
  - otherwise 0.

Nothing the program or its children print changes the verdict. The report is
XML because GoogleTest 1.12 keeps skip messages only in its XML report.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree


def say(text):
    print(f"gtest_verdict: {text}", flush=True)


def run(command):
    try:
        program = subprocess.Popen(command)
    except OSError as error:
        say(f"cannot run {command[0]}: {error}")
        return 1
    # An interrupt from the terminal reaches the program too; the wrapper
    # waits for it rather than dying first (the program keeps the default).
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    return program.wait()


def exit_like(status, skip_code):
    if status < 0:
        try:
            signal.signal(-status, signal.SIG_DFL)
        except (OSError, ValueError):
            pass  # SIGKILL's action cannot be changed, nor need it be
        os.kill(os.getpid(), -status)
        sys.exit(128 - status)
    if status == skip_code:
        say(f"the program exited with {status}, the skip status, which only the report may give")
        sys.exit(1)
    sys.exit(status)


def case_name(suite, case):
    # A failure outside any case (a global set-up or tear-down) comes as a
    # case without a name in a suite of GoogleTest's own.
    suite_name, name = suite.get("name", ""), case.get("name", "")
    return f"{suite_name}.{name}" if name else f"{suite_name} (outside any case)"


def message_of(element):
    text = (element.text or element.get("message") or "").strip()
    return text.replace("\n", ": ", 1).replace("\n", "\n    ")


def judge(report, skip_code):
    """The exit status that the report at `report` calls for."""
    try:
        root = ElementTree.parse(report).getroot()
    except (OSError, ElementTree.ParseError) as error:
        say(f"no readable GoogleTest report after a clean exit: {error}")
        return 1
    if root.tag != "testsuites":
        say(f"the report's root is <{root.tag}>, not <testsuites>")
        return 1
    failed = []
    skipped = []
    for suite in root.iter("testsuite"):
        for case in suite.iter("testcase"):
            if case.find("failure") is not None:
                failed.append(case_name(suite, case))
            elif case.get("result") == "skipped":
                skipped.append((case_name(suite, case), case.find("skipped")))
    failures, errors = root.get("failures", "0"), root.get("errors", "0")
    if failed or failures != "0" or errors != "0":
        say("the report lists failures: " + (", ".join(failed) or f"failures={failures} errors={errors}"))
        return 1
    if skipped:
        say(f"{len(skipped)} skipped:")
        for name, detail in skipped:
            print(f"  {name}: {message_of(detail) if detail is not None else '(no message)'}", flush=True)
        return skip_code
    return 0


def main(argv):
    if len(argv) < 3 or not argv[1].isdigit():
        print(__doc__, file=sys.stderr)
        return 2
    skip_code = int(argv[1])
    workdir = tempfile.mkdtemp(prefix="gtest-verdict-")
    try:
        report = os.path.join(workdir, "report.xml")
        status = run(argv[2:] + [f"--gtest_output=xml:{report}"])
        if status == 0:
            return judge(report, skip_code)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    say(f"the program was ended by signal {-status}" if status < 0 else f"the program ended with status {status}")
    exit_like(status, skip_code)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
