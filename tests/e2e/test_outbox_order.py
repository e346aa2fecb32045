"""What orders the kept reports of a stick: a number the tool keeps, after
every entry already kept, whatever the clock says; an entry's readable Made
time is the clock of the run that made it."""

import calendar
import datetime
import os
import shutil
import time
import unittest

from harness import WINE, Home
from outbox import RUNTIME, OutboxTestCase, entry_name, entry_text, stick_lines

# libfaketime's own launcher sets LD_PRELOAD and the faked clock for the
# program that it starts.
FAKETIME = shutil.which("faketime")
DAY = 24 * 3600


def made_microseconds(text):
    """Microseconds since 1970 of a Made value, read here on its own."""
    stamp, fraction = text.rstrip("Z").split(".")
    return calendar.timegm(time.strptime(stamp, "%Y-%m-%dT%H:%M:%S")) * 1000000 + int(fraction)


def header_value(text, name):
    header = text.partition("\n\n")[0]
    return next(line.split(": ", 1)[1] for line in header.splitlines() if line.startswith(name + ": "))


class OutboxOrderTest(OutboxTestCase):

    def stick_history(self):
        return [(r["json"]["Value"]["KeyNumber"], r["json"]["Value"]["ConversionSuccess"])
                for r in self.report_records()]

    def assert_newer_success_stays_behind(self, stick):
        """The stick is mended, the service still answers 503: the next run's
        own success must wait behind the kept failure, and reach the service
        after it once the service takes reports again."""
        self.home.write_state(RUNTIME + stick_lines(int(stick.split("-")[1])))
        self.service.set_control(paths={"/api/report": {"status": 503}})
        self.service.clear_records()
        run = self.change()
        self.assertEqual((run.code, run.stdout), (0, "Success\n"))
        behind = "Report kept in the outbox behind an older report of %s: " % stick
        self.assertEqual(len([line for line in run.lines if line.startswith(behind)]), 1, run.lines)
        self.service.set_control()
        self.assertEqual(self.check().code, 0)
        # The failure (tried once by the change run, then taken by the
        # check), then the success: the service's last word is the success.
        self.assertEqual(self.stick_history(), [(stick, False), (stick, False), (stick, True)])
        self.assertEqual(self.home.outbox_entries(), [])

    @unittest.skipIf(WINE, "libfaketime fakes the clock of Linux programs only")
    @unittest.skipIf(FAKETIME is None, "libfaketime is not installed (Debian package faketime; scripts/install-deps test)")
    def test_a_report_made_while_the_clock_ran_a_day_ahead_stays_before_the_next_one(self):
        # libfaketime comes before AddressSanitizer's runtime in a sanitized
        # build, which that runtime refuses unless told to go on.
        sanitizer = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
        ahead = {"prefix": [FAKETIME, "-f", "+1d"], "env": {"ASAN_OPTIONS": sanitizer}}
        real_now = time.time_ns() // 1000
        self.keep_reports([61], printed="SN:3-61 HID Error\n", run_options=ahead, **{"exit-hid": 4})
        [kept] = self.home.outbox_entries()
        # The clock was indeed a day ahead for that run.
        self.assertGreater(made_microseconds(header_value(self.entry_text(kept), "Made")),
                           real_now + (DAY - 3600) * 1000000)
        self.assert_newer_success_stays_behind("3-61")

    def test_an_entry_of_the_earlier_form_made_tomorrow_stays_before_the_next_report(self):
        # Written by the version before orders, on a machine whose clock was
        # a day ahead then: named and ordered by its Made time.
        made = (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=1)).strftime(
            "%Y-%m-%dT%H:%M:%S.%fZ")
        key = "11111111-2222-4333-8444-555555555555"
        body = '{"Key": "HIDConversion", "Value": {"KeyNumber": "3-62", "ConversionSuccess": false}}'
        self.home.outbox.mkdir(parents=True)
        (self.home.outbox / entry_name("3-62", key, made)).write_text(entry_text("3-62", key, made, body))
        self.assert_newer_success_stays_behind("3-62")

    def test_no_entry_wherever_its_order_costs_a_report_of_the_run(self):
        # An order more than a thousand years past the clock is no clock's
        # work and is set aside when its turn comes; one inside that reach is
        # a report like any other, and the run's reports come after it. Two
        # reports in the run: the second one's order comes after the first.
        last = calendar.timegm((9999, 12, 31, 23, 59, 59, 0, 0, 0)) * 1000000 + 999999
        year = int(365.2425 * DAY) * 1000000
        now = time.time_ns() // 1000
        cases = [
            ("past any order", 10 ** 19 - 1, True),
            ("past the last order", last + 1, True),
            ("the last order", last, True),
            ("one below the last order", last - 1, True),
            ("a thousand and one years ahead", now + 1001 * year, True),
            ("nine hundred and ninety-nine years ahead", now + 999 * year, False),
        ]
        body = '{"Key": "HIDConversion", "Value": {"KeyNumber": "3-64", "ConversionSuccess": false}}'
        key = "11111111-2222-4333-8444-555555555555"
        made = "2026-01-01T00:00:00.000000Z"
        for name, order, set_aside in cases:
            with self.subTest(name):
                self.home = Home()
                self.addCleanup(self.home.cleanup)
                self.home.set_test_mode()
                self.home.install_cmu32()
                self.home.outbox.mkdir(parents=True)
                planted = entry_name("3-64", key, made, order=order)
                (self.home.outbox / planted).write_text(entry_text("3-64", key, made, body, order=order))
                # A folder under an entry's name is no entry at all, whatever its order.
                folder = entry_name("3-64", "22222222-2222-4333-8444-555555555555", made, order=last - 2)
                (self.home.outbox / folder).mkdir()

                # Both reports are kept while the service cannot be reached.
                self.home.write_state(RUNTIME + stick_lines(64, 66))
                self.service.set_control(paths={"/api/report": {"status": 503}})
                run = self.change()
                self.assertEqual((run.code, run.stdout), (0, "Success\n"))
                self.assertFalse(any("!stored" in line for line in run.lines), run.lines)
                kept = [entry for entry in self.home.outbox_entries() if entry != planted]
                self.assertEqual([entry[19:].split("_")[:3] for entry in sorted(kept)],
                                 [["", "test", "3-64"], ["", "test", "3-66"]], kept)
                moved = [line for line in run.lines if line.endswith(planted) and "moved to" in line]
                if set_aside:
                    self.assertEqual(self.home.refused_entries(), [planted])
                    self.assertEqual(len(moved), 1, run.lines)
                    self.assertTrue(all(int(entry[:19]) < min(order, last) for entry in kept), kept)
                else:
                    self.assertEqual(self.home.refused_entries(), [])
                    self.assertEqual(moved, [])
                    self.assertTrue(all(int(entry[:19]) > order for entry in kept), kept)

                # Then they are delivered, after what was planted where it is a report.
                self.service.set_control()
                self.service.clear_records()
                self.assertEqual(self.check().code, 0)
                history = [] if set_aside else [("3-64", False)]
                self.assertEqual(self.stick_history(), history + [("3-64", True), ("3-66", True)])
                self.assertEqual(self.home.outbox_entries(), [])
                self.assertTrue((self.home.outbox / folder).is_dir())

    @unittest.skipIf(WINE, "a claim held by a POSIX lock; Windows programs do not see it")
    def test_an_entry_at_the_last_order_that_another_run_holds_takes_no_order_from_a_report(self):
        import fcntl
        last = calendar.timegm((9999, 12, 31, 23, 59, 59, 0, 0, 0)) * 1000000 + 999999
        body = '{"Key": "HIDConversion", "Value": {"KeyNumber": "3-65", "ConversionSuccess": false}}'
        key = "11111111-2222-4333-8444-666666666666"
        made = "2026-01-01T00:00:00.000000Z"
        planted = entry_name("3-65", key, made, order=last)
        self.home.outbox.mkdir(parents=True)
        (self.home.outbox / planted).write_text(entry_text("3-65", key, made, body, order=last))
        self.home.write_state(RUNTIME + stick_lines(65))
        self.service.set_control(paths={"/api/report": {"status": 503}})
        # Another run holds it: it cannot be set aside, and needs not be.
        with open(self.home.outbox / planted, "rb") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            run = self.change()
        self.assertEqual((run.code, run.stdout), (0, "Success\n"))
        self.assertEqual([line for line in run.lines if line.startswith("ERROR")], [])
        # Tried, and kept for later; the held entry stays as it was.
        self.assertEqual(self.stick_history(), [("3-65", True)])
        [kept] = [name for name in self.home.outbox_entries() if name != planted]
        self.assertLess(int(kept[:19]), last)
        self.assertEqual(self.home.refused_entries(), [])

    def test_made_is_the_clock_of_the_run_that_made_the_entry(self):
        # Readings taken before the run starts and after it ends: the entry
        # was made in between, however slow the machine.
        before = time.time_ns() // 1000
        self.keep_reports([63])
        after = -(-time.time_ns() // 1000)
        [name] = self.home.outbox_entries()
        made = made_microseconds(header_value(self.entry_text(name), "Made"))
        self.assertLessEqual(before, made)
        self.assertLessEqual(made, after)


if __name__ == "__main__":
    unittest.main()
