"""The transfer time-out: a service that takes the request and never answers
holds the tool for 120 seconds, not for hours.

The tool runs under libfaketime with its clock sped up: libcurl's timer and
its waits in poll follow the faked clock, and so do the times of the log's
"Start ... (" and "End (" lines. The run must end with libcurl's time-out
(CURL error 28) before the service's answer comes, and the tool's own clock
must show at least 120 seconds between start and end, and far fewer than a
time-out ten times as long would take. Nothing here compares with the real
clock, which only decides how long the test waits.
"""

import calendar
import os
import re
import shutil
import time
import unittest

from harness import STAMP, WINE, ServiceTestCase

# libfaketime's own launcher sets LD_PRELOAD and the faked clock for the
# program that it starts.
FAKETIME = shutil.which("faketime")
SPEED = 10
# The service holds its answer this long (its upper bound) in real seconds,
# 600 s of the tool's clock: a tool without the time-out, or with one of
# 600 s or more, gets the answer and succeeds. The tool's time-out comes
# 120 / SPEED real seconds after the request, whatever the run did before.
STALL_SECONDS = 60
CHECK_NO_INTERNET = "Internet:no\nHIDChangeNumber:0\nFirmwareUpdateNumber:0\n"
START = re.compile(r"Start KESTRAVOND Stickwell tool \((" + STAMP + r")\)")
END = re.compile(r"End \((" + STAMP + r")\)")
TIMED_OUT = re.compile(r"^== Info: Operation timed out after (\d+) milliseconds")


def seconds(stamp):
    return calendar.timegm(time.strptime(stamp, "%Y-%m-%d-%H.%M.%S"))


@unittest.skipIf(WINE, "libfaketime speeds up Linux programs only")
@unittest.skipIf(FAKETIME is None, "libfaketime is not installed (Debian package faketime; scripts/install-deps test)")
class TransferTimeoutTest(ServiceTestCase):

    def setUp(self):
        super().setUp()
        self.home.install_cmu32()

    def test_unanswered_request_ends_after_120_seconds_of_the_tools_clock(self):
        self.service.set_control(stall=STALL_SECONDS)
        # libfaketime comes before AddressSanitizer's runtime in a sanitized
        # build, which that runtime refuses unless told to go on.
        sanitizer = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
        run = self.home.run("--checkHIDCompatibility", prefix=[FAKETIME, "-f", "+0 x%d" % SPEED],
                            env={"ASAN_OPTIONS": sanitizer}, timeout=STALL_SECONDS * 5)
        self.assertEqual((run.code, run.stdout), (0, CHECK_NO_INTERNET), run.stderr)
        # The request did reach the service, which held its answer.
        self.assertEqual([r["path"] for r in self.service.records()], ["/api/HealthCheck"])
        self.assertIn("CURL error: 28", run.lines)
        # libcurl's own account of when it gave up, on the faked clock: the
        # time-out itself, give or take its rounding (119999 ms has been
        # seen) and a late wake-up (a tenth of a real second is a second
        # here). A time-out of 150 s or more, or of 119 s or less, fails.
        waited = [int(match.group(1)) for match in map(TIMED_OUT.search, run.lines) if match]
        self.assertEqual(len(waited), 1, [l for l in run.lines if "timed out" in l])
        self.assertGreater(waited[0], 119000)
        self.assertLess(waited[0], 150000)
        start = seconds(START.fullmatch(run.lines[0]).group(1))
        end = seconds(END.fullmatch(run.lines[-1]).group(1))
        # At least the time-out (whole seconds on both lines), and less than
        # ten times that: the rest of the run (under valgrind too) takes a
        # few real seconds, SPEED times as many on this clock.
        self.assertGreaterEqual(end - start, 120, run.lines[:2] + run.lines[-8:])
        self.assertLess(end - start, 1200, run.lines[:2] + run.lines[-8:])


if __name__ == "__main__":
    unittest.main()
