"""The end-to-end tests' one bounded wait: it ends, and says what it waited for."""

import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))

from harness import WAIT_LIMIT, wait_until  # noqa: E402


class WaitUntilTest(unittest.TestCase):

    def test_a_wait_ends_well_before_the_test_programs_own_limit(self):
        # The end-to-end test programs' limit is 600 s (tests/CMakeLists.txt):
        # a wait that took that long would take the program's other tests with it.
        self.assertLessEqual(WAIT_LIMIT, 600 / 4)

    def test_a_condition_that_never_holds_fails_naming_what_was_awaited(self):
        with self.assertRaises(AssertionError) as raised:
            wait_until(lambda: False, "the waiting line", limit=0.2)
        self.assertIn("waiting for the waiting line", str(raised.exception))

    def test_a_run_that_ends_first_fails_the_wait_with_its_exit_code(self):
        process = subprocess.Popen([sys.executable, "-c", "raise SystemExit(3)"])
        process.wait(timeout=120)
        with self.assertRaises(AssertionError) as raised:
            wait_until(lambda: False, "cmu32 of the first run", process)
        self.assertEqual(str(raised.exception), "the run ended with exit code 3 before cmu32 of the first run")

    def test_what_the_run_did_before_it_ended_counts(self):
        # The line came between the last look and the run's end.
        process = subprocess.Popen([sys.executable, "-c", "pass"])
        process.wait(timeout=120)
        looks = []

        def seen_from_the_second_look():
            looks.append(None)
            return "the line" if len(looks) > 1 else ""

        self.assertEqual(wait_until(seen_from_the_second_look, "the line", process), "the line")

    def test_the_conditions_value_is_given_back(self):
        calls = []

        def third_time():
            calls.append(None)
            return len(calls) if len(calls) >= 3 else 0

        self.assertEqual(wait_until(third_time, "the third call"), 3)


if __name__ == "__main__":
    unittest.main()
