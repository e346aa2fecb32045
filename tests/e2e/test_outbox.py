"""Reports that the activity service did not take: kept in the outbox on
disk and sent again by later runs with the same Idempotency-Key, oldest first,
never to the other endpoint, never an older report of a stick after a newer
one; refused ones set aside."""

import unittest

from harness import PRODUCTION_URL, TEST_URL, WINE, Home, error_line
from outbox import ENTRY_NAME, RUNTIME, OutboxTestCase, stick_lines


class OutboxTest(OutboxTestCase):

    def test_reports_of_a_change_without_the_service_are_delivered_by_a_later_check(self):
        run, attempts = self.keep_reports([11, 12])
        kept = [line for line in run.lines if line.startswith("Report kept in the outbox for later: ")]
        self.assertEqual(len(kept), 2, run.lines)
        names = self.home.outbox_entries()
        self.assertEqual(len(names), 2)
        keys = [self.key_of(record) for record in attempts]
        self.assertEqual(len(set(keys)), 2)
        for name, record, key in zip(names, attempts, keys):
            # An entry is readable text: the body as it was sent, the endpoint,
            # the stick, the key, when it was made.
            text = self.entry_text(name)
            header, _, body = text.partition("\n\n")
            self.assertEqual(body, record["body"])
            self.assertEqual(header.splitlines()[:4], ["KVStickwellTool report", "Endpoint: test",
                                                       "Stick: " + record["json"]["Value"]["KeyNumber"],
                                                       "Idempotency-Key: " + key])
            self.assertEqual(ENTRY_NAME.fullmatch(name).group(3), key)

        check = self.check()
        # What the check prints is what it always printed.
        self.assertEqual((check.code, check.stdout), (0, "Internet:yes\nHIDChangeNumber:0\nFirmwareUpdateNumber:0\n"))
        requests = self.service.records()
        self.assertEqual([r["path"] for r in requests], ["/api/HealthCheck", "/api/report", "/api/report"])
        self.assertIsNone(next((v for k, v in requests[0]["headers"] if k.lower() == "idempotency-key"), None))
        self.assertEqual([(self.key_of(r), r["bodyHex"]) for r in requests[1:]],
                         [(k, r["bodyHex"]) for k, r in zip(keys, attempts)])
        delivered = [line for line in check.lines if line.startswith("Report delivered from the outbox: ")]
        self.assertEqual(len(delivered), 2, check.lines)
        self.assertLess(check.lines.index("Result: FirmwareUpdateNumber:0"),
                        check.lines.index("HTTP request: %s/api/report" % TEST_URL))
        self.assertEqual(self.home.outbox_entries(), [])

        self.service.clear_records()
        again = self.check()
        self.assertEqual(again.code, 0)
        self.assertEqual([r["path"] for r in self.service.records()], ["/api/HealthCheck"])

    def test_with_the_service_up_it_sees_one_request_per_report_with_a_key(self):
        self.home.write_state(RUNTIME + stick_lines(21, 22, 23))
        run = self.change()
        self.assertEqual((run.code, run.stdout), (0, "Success\n"))
        records = self.report_records()
        self.assertEqual([r["json"]["Value"]["KeyNumber"] for r in records], ["3-21", "3-22", "3-23"])
        self.assertEqual(len({self.key_of(r) for r in records}), 3)
        self.assertEqual(self.home.outbox_entries(), [])
        self.assertFalse(any(line.startswith("Report ") for line in run.lines), run.lines)

    def test_answers_that_keep_the_report_and_answers_that_refuse_it(self):
        cases = [({"status": 500}, "kept"), ({"status": 503}, "kept"), ({"status": 429}, "kept"),
                 ({"status": 408}, "kept"), ({"reset": True}, "kept"), ({"status": 400}, "refused"),
                 ({"status": 404}, "refused")]
        for answer, outcome in cases:
            with self.subTest(answer=answer):
                self.home = Home()
                self.addCleanup(self.home.cleanup)
                self.home.set_test_mode()
                self.home.install_cmu32()
                run, [attempt] = self.keep_reports([31], control={"paths": {"/api/report": answer}})
                refused_line = error_line("IsRefusedByService (statusCode)", "StickwellTool::ReportOutbox::Settle")
                refused = [line for line in run.lines if refused_line.fullmatch(line)]
                self.assertEqual(len(refused), 1 if outcome == "refused" else 0, run.lines)
                entries = self.home.refused_entries() if outcome == "refused" else self.home.outbox_entries()
                self.assertEqual([ENTRY_NAME.fullmatch(name).group(3) for name in entries], [self.key_of(attempt)])

                check = self.check()
                self.assertEqual(check.code, 0)
                delivered = [self.key_of(r) for r in self.report_records()]
                self.assertEqual(delivered, [self.key_of(attempt)] if outcome == "kept" else [])
                self.assertEqual(self.home.outbox_entries(), [])
                self.assertEqual(len(self.home.refused_entries()), 1 if outcome == "refused" else 0)

    def test_delivery_stops_at_the_first_failure_and_keeps_the_rest(self):
        self.keep_reports([41, 42, 43])
        self.service.set_control(paths={"/api/report": {"status": 503}})
        check = self.check()
        self.assertEqual(check.code, 0)
        self.assertEqual(len(self.report_records()), 1)
        self.assertEqual(len(self.home.outbox_entries()), 3)

    def test_reports_of_one_endpoint_never_go_to_the_other(self):
        _, [test_attempt] = self.keep_reports([51])
        test_entry = self.home.outbox_entries()
        # In production mode the run's own report goes to production, and the
        # test-mode entry stays where it is.
        self.home.set_test_mode(False)
        self.home.write_state(RUNTIME + stick_lines(52))
        run = self.change()
        self.assertEqual((run.code, run.stdout), (0, "Success\n"))
        requests = [line for line in run.lines if line.startswith("HTTP request: ")]
        self.assertEqual(requests, ["HTTP request: %s/api/report" % PRODUCTION_URL])
        self.assertEqual(self.report_records(), [])
        entries = self.home.outbox_entries()
        self.assertEqual(len(entries), 2)
        self.assertIn(test_entry[0], entries)
        production_entry = [name for name in entries if "_production_3-52_" in name]
        self.assertEqual(len(production_entry), 1, entries)

        # Back in test mode only the test entry is delivered.
        self.home.set_test_mode(True)
        check = self.check()
        self.assertEqual(check.code, 0)
        self.assertEqual([self.key_of(r) for r in self.report_records()], [self.key_of(test_attempt)])
        self.assertEqual(self.home.outbox_entries(), production_entry)

    def test_an_older_failure_reaches_the_service_before_the_same_sticks_later_success(self):
        self.keep_reports([61], printed="SN:3-61 HID Error\n", **{"exit-hid": 4})
        # The stick is mended; the next run delivers the old failure first.
        self.home.write_state(RUNTIME + stick_lines(61))
        run = self.change()
        self.assertEqual((run.code, run.stdout), (0, "Success\n"))
        values = [(r["json"]["Value"]["KeyNumber"], r["json"]["Value"]["ConversionSuccess"])
                  for r in self.report_records()]
        self.assertEqual(values, [("3-61", False), ("3-61", True)])
        self.assertEqual(self.home.outbox_entries(), [])

    def test_a_report_waits_behind_an_older_one_of_its_stick_that_was_not_delivered(self):
        self.keep_reports([71], printed="SN:3-71 HID Error\n", **{"exit-hid": 4})
        self.home.write_state(RUNTIME + stick_lines(71, 72))
        # The old entry fails again; the new report of 3-71 must not overtake it.
        self.service.set_control(paths={"/api/report": {"sequence": [{"status": 503}, {}, {}]}})
        run = self.change()
        self.assertEqual((run.code, run.stdout), (0, "Success\n"))
        behind = [line for line in run.lines if line.startswith("Report kept in the outbox behind an older report of 3-71: ")]
        self.assertEqual(len(behind), 1, run.lines)
        sent = [r["json"]["Value"]["KeyNumber"] for r in self.report_records()]
        self.assertEqual(sent, ["3-71", "3-72"])
        self.assertEqual(len(self.home.outbox_entries()), 2)

        self.service.set_control()
        self.service.clear_records()
        self.assertEqual(self.check().code, 0)
        values = [(r["json"]["Value"]["KeyNumber"], r["json"]["Value"]["ConversionSuccess"])
                  for r in self.report_records()]
        self.assertEqual(values, [("3-71", False), ("3-71", True)])
        self.assertEqual(self.home.outbox_entries(), [])

    @unittest.skipIf(WINE, "a claim held by a POSIX lock; Windows programs do not see it")
    def test_an_entry_another_run_holds_keeps_the_newer_ones_of_its_stick_back(self):
        import fcntl
        self.keep_reports([161, 162], printed="SN:3-161 HID Error\nSN:3-162 HID Error\n", **{"exit-hid": 4})
        self.keep_reports([161], printed="SN:3-161 HID Error\n", **{"exit-hid": 4})
        entries = self.home.outbox_entries()
        self.assertEqual(len(entries), 3)
        older = next(name for name in entries if "_3-161_" in name)
        # Another run is sending the older entry of 3-161 right now.
        with open(self.home.outbox / older, "rb") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            self.assertEqual(self.check().code, 0)
        sent = [r["json"]["Value"]["KeyNumber"] for r in self.report_records()]
        self.assertEqual(sent, ["3-162"])
        self.assertEqual(len(self.home.outbox_entries()), 2)

    def test_a_check_delivers_only_after_a_healthy_answer_and_a_change_also_when_it_has_nothing_to_do(self):
        _, [attempt] = self.keep_reports([141])
        self.service.set_control(paths={"/api/HealthCheck": {"status": 503}})
        check = self.check()
        self.assertEqual((check.code, check.stdout), (0, "Internet:no\nHIDChangeNumber:0\nFirmwareUpdateNumber:0\n"))
        self.assertEqual(self.report_records(), [])
        self.assertEqual(len(self.home.outbox_entries()), 1)

        # A change run with nothing to do delivers at its end.
        self.service.set_control()
        run = self.change()
        self.assertEqual((run.code, run.stdout), (0, "Success\n"))
        [record] = self.report_records()
        self.assertEqual(self.key_of(record), self.key_of(attempt))
        self.assertLess(run.lines.index("Result: Success"), run.lines.index("HTTP request: %s/api/report" % TEST_URL))
        self.assertEqual(self.home.outbox_entries(), [])


    def test_runs_with_nothing_kept_make_no_outbox(self):
        # Delivering looks for kept reports; only a report to keep makes the folder.
        check = self.check()
        self.assertEqual((check.code, check.stdout), (0, "Internet:yes\nHIDChangeNumber:0\nFirmwareUpdateNumber:0\n"))
        run = self.change()
        self.assertEqual((run.code, run.stdout), (0, "Success\n"))
        self.assertEqual(self.report_records(), [])
        self.assertTrue(self.home.log_folder.is_dir())
        self.assertFalse(self.home.outbox.exists())


if __name__ == "__main__":
    unittest.main()
