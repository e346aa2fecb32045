"""The classification of scripts/test-windows: which failed tests of a run
under Wine never started (and get a second run), and which failed."""

import contextlib
import io
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path
from xml.sax.saxutils import escape

SCRIPTS = Path(__file__).resolve().parents[2] / "scripts"
sys.path.insert(0, str(SCRIPTS))

import wine_test_verdicts  # noqa: E402

START = ("WINE-START-FAILURE: wine stickwell_launch.exe \"Z:\\\\build\\\\bin\\\\KVStickwellTool.exe "
         "--changeHIDCompatibility\" ended with exit code 1, printed nothing and made no log")
GTEST_FAILED = """Running main() from gtest_main.cc
Note: Google Test filter = Process.ReadsOutput
[==========] Running 1 test from 1 test suite.
[ RUN      ] Process.ReadsOutput
ProcessTest.cpp:40: Failure
[  FAILED  ] Process.ReadsOutput (12 ms)
"""


def unittest_output(*lines):
    """A test program's output as `python -m unittest -v` writes it."""
    return "\n".join(lines) + "\n"


def console(results):
    """CTest's console output for (name, kind) pairs; kind None passed."""
    lines = []
    for number, (name, kind) in enumerate(results, 1):
        lines.append("      Start %2d: %s" % (number, name))
        ending = "   Passed" if kind is None else "***" + kind
        lines.append("%2d/%d Test #%d: %s %s %s    1.25 sec" % (
            number, len(results), number, name, "." * (40 - len(name)), ending))
    failed = [name for name, kind in results if kind is not None]
    lines.append("")
    lines.append("The following tests FAILED:")
    lines.extend("\t%3d - %s (Failed)" % (number, name) for number, name in enumerate(failed, 1))
    return "\n".join(lines) + "\n"


def junit(outputs):
    cases = "".join('<testcase name="%s" classname="%s" time="1.25" status="fail">'
                    '<system-out>%s</system-out></testcase>\n' % (name, name, escape(output))
                    for name, output in outputs.items())
    return '<?xml version="1.0" encoding="UTF-8"?>\n<testsuite name="Windows" tests="%d">\n%s</testsuite>\n' % (
        len(outputs), cases)


class VerdictTest(unittest.TestCase):

    def classify(self, kind, name, output):
        """The verdict for one failed test, through the files the script reads."""
        with tempfile.TemporaryDirectory() as folder:
            console_path = Path(folder, "test-windows.out")
            junit_path = Path(folder, "test-windows.xml")
            console_path.write_text(console([("Earlier.Passes", None), (name, kind)]))
            junit_path.write_text(junit({} if output is None else {name: output}))
            printed = io.StringIO()
            with contextlib.redirect_stdout(printed):
                self.assertEqual(wine_test_verdicts.main(["wine_test_verdicts.py", console_path, junit_path]), 0)
        return printed.getvalue()

    def test_only_a_start_failure_with_nothing_failed_before_it_is_a_start(self):
        cases = [
            # (what the case shows, CTest's kind, test name, its output, verdict)
            ("unit test that printed nothing", "Failed", "Process.ReadsOutput", "", "start"),
            ("unit test that printed only blank lines", "Failed", "Process.ReadsOutput", "\n\n", "start"),
            ("unit test that failed", "Failed", "Process.ReadsOutput", GTEST_FAILED, "fault"),
            ("unit test out of time with nothing printed", "Timeout", "Process.ReadsOutput", "", "fault"),
            ("unit test that crashed", "Exception", "Process.ReadsOutput", "", "fault"),
            ("unit test missing from the JUnit file", "Failed", "Process.ReadsOutput", None, "fault"),
            ("start failure after passed cases", "Failed", "e2e.test_outbox_order", unittest_output(
                "test_first (test_outbox_order.OrderTest.test_first) ... ok",
                "test_second (test_outbox_order.OrderTest.test_second) ... skipped 'Linux only'",
                "test_third (test_outbox_order.OrderTest.test_third) ... ", START), "start"),
            ("start failure in the first case", "Failed", "e2e.test_outbox_order",
             unittest_output("test_first (test_outbox_order.OrderTest.test_first) ... ", START), "start"),
            ("start failure after a case that failed", "Failed", "e2e.test_outbox_order", unittest_output(
                "test_first (test_outbox_order.OrderTest.test_first) ... FAIL",
                "test_second (test_outbox_order.OrderTest.test_second) ... ", START), "fault"),
            ("start failure after a case in error", "Failed", "e2e.test_outbox_order", unittest_output(
                "test_first (test_outbox_order.OrderTest.test_first) ... ERROR",
                "test_second (test_outbox_order.OrderTest.test_second) ... ", START), "fault"),
            ("start failure after a failed subtest of the same case", "Failed", "e2e.test_interrupt", unittest_output(
                "test_signals (test_interrupt.InterruptTest.test_signals) ... ",
                "  test_signals (test_interrupt.InterruptTest.test_signals) (signals=['SIGINT']) ... FAIL", START),
             "fault"),
            ("start failure after a case whose status followed its own output", "Failed", "e2e.test_driver",
             unittest_output("test_first (test_driver.DriverTest.test_first) ... ", "the tool said something",
                             "FAIL", "test_second (test_driver.DriverTest.test_second) ... ", START), "fault"),
            ("start failure after an unexpected success", "Failed", "e2e.test_driver", unittest_output(
                "test_first (test_driver.DriverTest.test_first) ... unexpected success",
                "test_second (test_driver.DriverTest.test_second) ... ", START), "fault"),
            ("start failure that is not the last line", "Failed", "e2e.test_driver", unittest_output(
                "test_first (test_driver.DriverTest.test_first) ... ", START, "FAIL: test_first"), "fault"),
            ("end-to-end failure without a start failure", "Failed", "e2e.test_driver", unittest_output(
                "test_first (test_driver.DriverTest.test_first) ... FAIL", "", "FAIL: test_first",
                "AssertionError: 1 != 0"), "fault"),
            ("end-to-end test that printed nothing", "Failed", "e2e.test_driver", "", "fault"),
            ("end-to-end test out of time after a start failure line", "Timeout", "e2e.test_driver",
             unittest_output("test_first (test_driver.DriverTest.test_first) ... ", START), "fault"),
        ]
        for what, kind, name, output, verdict in cases:
            with self.subTest(what):
                self.assertEqual(self.classify(kind, name, output), "%s %s\n" % (verdict, name))

    def test_every_failed_test_is_named_once_and_no_passed_test(self):
        results = [("Logger.WritesLines", None), ("Process.ReadsOutput", "Failed"), ("e2e.test_driver", "Failed"),
                   ("e2e.test_proxy", None), ("Process.Waits", "Timeout")]
        outputs = {"Process.ReadsOutput": "", "e2e.test_driver": unittest_output("test_a (t.T.test_a) ... FAIL"),
                   "Process.Waits": ""}
        self.assertEqual(wine_test_verdicts.verdicts(console(results), outputs),
                         [("start", "Process.ReadsOutput"), ("fault", "e2e.test_driver"),
                          ("fault", "Process.Waits")])

    def test_the_script_prints_its_verdicts_as_scripts_test_windows_reads_them(self):
        with tempfile.TemporaryDirectory() as folder:
            console_path = Path(folder, "test-windows.out")
            junit_path = Path(folder, "test-windows.xml")
            console_path.write_text(console([("Process.ReadsOutput", "Failed"), ("e2e.test_driver", "Failed")]))
            junit_path.write_text(junit({"Process.ReadsOutput": "", "e2e.test_driver": "boom\n"}))
            completed = subprocess.run([sys.executable, str(SCRIPTS / "wine_test_verdicts.py"), str(console_path),
                                        str(junit_path)], capture_output=True, text=True, timeout=120)
        self.assertEqual((completed.returncode, completed.stdout, completed.stderr),
                         (0, "start Process.ReadsOutput\nfault e2e.test_driver\n", ""))

    def test_an_unreadable_junit_file_leaves_every_failure_a_fault(self):
        with tempfile.TemporaryDirectory() as folder:
            broken = Path(folder, "test-windows.xml")
            broken.write_text("<testsuite><testcase name=")
            self.assertEqual(wine_test_verdicts.test_outputs(broken), {})
            self.assertEqual(wine_test_verdicts.test_outputs(Path(folder, "absent.xml")), {})
        self.assertEqual(wine_test_verdicts.verdicts(console([("Process.ReadsOutput", "Failed")]), {}),
                         [("fault", "Process.ReadsOutput")])


if __name__ == "__main__":
    unittest.main()
