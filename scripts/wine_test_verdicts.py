"""Which failed tests of a run under Wine may have a second run.

    python3 wine_test_verdicts.py <ctest console output> <ctest JUnit file>

prints one line per failed test, "start <name>" for a test whose process
never started and "fault <name>" for every other failure. Only a test whose
failure is nothing but a start failure is a start: scripts/test-windows
runs such a test once more and fails the run on any fault.

- A unit test (one Google Test case per CTest test) never started when it
  printed nothing at all, not even Google Test's first line.
- An end-to-end test program never started a process when its output ends
  with the harness's WINE-START-FAILURE line (tests/e2e/harness.py ends the
  program there) and no test case of the program failed before that line.
  A case that failed first keeps the whole program a fault: its second run
  could turn that failure green.
- A time-out, a crash, a test not run, or a failed test whose output is
  missing from the JUnit file is a fault.
"""

import re
import sys
import xml.etree.ElementTree as ElementTree

START_FAILURE = "WINE-START-FAILURE:"

# CTest's line for a failed test: "  3/40 Test  #3: name ......***Failed  0.50 sec".
CTEST_RESULT = re.compile(r"Test +#\d+: (\S+) \.*\s*\*\*\*(Failed|Timeout|Exception|Not Run)")

# What Python's unittest (verbose) writes for a case or subtest that failed,
# at the end of the case's line or on a line of its own after the case's
# output; and the headings of its failure report.
UNITTEST_FAILURE = re.compile(r"(^|\.\.\. )(FAIL|ERROR|unexpected success)$|^(FAIL|ERROR): ")


def failed_tests(console_text):
    """The failed tests of CTest's console output, name to kind, in order."""
    return dict(CTEST_RESULT.findall(console_text))


def test_outputs(junit_path):
    """Each test's output from CTest's JUnit file; empty when the file is
    missing or unreadable."""
    try:
        root = ElementTree.parse(junit_path).getroot()
    except (OSError, ElementTree.ParseError):
        return {}
    return {case.get("name"): case.findtext("system-out") or "" for case in root.iter("testcase")}


def e2e_never_started(output):
    lines = [line.rstrip("\r") for line in output.strip().splitlines()]
    if not lines or not lines[-1].startswith(START_FAILURE):
        return False
    return not any(UNITTEST_FAILURE.search(line) for line in lines[:-1])


def never_started(name, kind, output):
    if output is None or kind != "Failed":
        return False
    if name.startswith("e2e."):
        return e2e_never_started(output)
    return output.strip() == ""


def verdicts(console_text, outputs):
    """("start" or "fault", name) for each failed test."""
    return [("start" if never_started(name, kind, outputs.get(name)) else "fault", name)
            for name, kind in failed_tests(console_text).items()]


def main(argv):
    with open(argv[1], encoding="utf-8", errors="replace") as stream:
        console_text = stream.read()
    for verdict, name in verdicts(console_text, test_outputs(argv[2])):
        print(verdict, name)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
