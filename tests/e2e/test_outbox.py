"""Reports that the activity service did not take: kept in the outbox on
disk, sent again by later runs with the same Idempotency-Key, oldest first,
never to the other endpoint; refused ones set aside; and one change run at a
time on the machine."""

import random
import re
import threading
import time
import unittest

from harness import PRODUCTION_URL, TEST_URL, WINE, Home, ServiceTestCase, error_line, native_path

RUNTIME = "runtime 7.10.2.500\n"
KEY_HEADER = re.compile(r'"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"')
ENTRY_NAME = re.compile(r"\d{8}T\d{6}\.\d{6}Z_(test|production)_(\d+-\d+)_([0-9a-f-]{36})\.txt")
UNREACHABLE = {"paths": {"/api/report": {"reset": True}}}


def stick_lines(*serials, **settings):
    extra = "".join(" %s=%s" % item for item in settings.items())
    return "".join("stick 3-%d firmware=2.2 firmcodes=104729%s\n" % (serial, extra) for serial in serials)


class OutboxTest(ServiceTestCase):

    def setUp(self):
        super().setUp()
        self.home.install_cmu32()

    def change(self, *extra, **options):
        return self.home.run("--changeHIDCompatibility", *extra, **options)

    def check(self, **options):
        return self.home.run("--checkHIDCompatibility", **options)

    def report_records(self):
        return [r for r in self.service.records() if r["path"] == "/api/report"]

    def key_of(self, record):
        value = next((v for k, v in record["headers"] if k.lower() == "idempotency-key"), None)
        self.assertIsNotNone(value, record["headers"])
        self.assertRegex(value, KEY_HEADER)
        return value.strip('"')

    def entry_text(self, name):
        return (self.home.outbox / name).read_bytes().decode("utf-8")

    def keep_reports(self, serials, control=UNREACHABLE, printed="Success\n", **settings):
        """A change run whose reports the service does not take; returns the
        requests it made (the service records each before failing it)."""
        self.home.write_state(RUNTIME + stick_lines(*serials, **settings))
        self.service.set_control(**control)
        self.service.clear_records()
        run = self.change()
        # Printed and exit code as without an outbox.
        self.assertEqual((run.code, run.stdout), (0 if printed == "Success\n" else 1, printed), run.lines)
        attempts = self.report_records()
        self.assertEqual(len(attempts), len(serials))
        self.service.set_control()
        self.service.clear_records()
        return run, attempts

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

    def test_files_that_are_not_the_tools_entries_are_never_sent_and_block_nothing(self):
        _, [attempt] = self.keep_reports([81])
        [good] = self.home.outbox_entries()
        good_text = self.entry_text(good)
        stick = "3-81"
        older = "20000101T000000.%06dZ_test_" + stick + "_%s.txt"
        planted = {
            "truncated": (older % (1, "11111111-1111-4111-8111-111111111111"), good_text.encode()[:-5]),
            "huge": (older % (2, "22222222-2222-4222-8222-222222222222"),
                     good_text.encode() + b" " * (70 * 1024)),
            "binary": (older % (3, "33333333-3333-4333-8333-333333333333"), bytes(range(256)) * 4),
            "another key inside": (older % (4, "44444444-4444-4444-8444-444444444444"), good_text.encode()),
        }
        for name, content in planted.values():
            (self.home.outbox / name).write_bytes(content)
        folder = older % (5, "55555555-5555-4555-8555-555555555555")
        (self.home.outbox / folder).mkdir()
        (self.home.outbox / "notes.txt").write_text("an administrator's note")

        check = self.check()
        self.assertEqual((check.code, check.stdout), (0, "Internet:yes\nHIDChangeNumber:0\nFirmwareUpdateNumber:0\n"))
        [record] = self.report_records()
        self.assertEqual((self.key_of(record), record["bodyHex"]), (self.key_of(attempt), attempt["bodyHex"]))
        self.assertEqual(sorted(self.home.refused_entries()), sorted(name for name, _ in planted.values()))
        self.assertTrue((self.home.outbox / folder).is_dir())
        self.assertEqual((self.home.outbox / "notes.txt").read_text(), "an administrator's note")
        self.assertEqual(self.home.outbox_entries(), ["notes.txt"])
        refused_lines = [line for line in check.lines if line.startswith("ERROR: !(readable && ParseOutboxEntry")]
        self.assertEqual(len(refused_lines), 4, check.lines)
        huge = planted["huge"][0]
        said = [line for line in check.lines if line.startswith("\tLarger than 65536 bytes; moved to ")]
        self.assertEqual(len(said), 1, check.lines)
        self.assertTrue(said[0].endswith("Refused" + ("\\" if WINE else "/") + huge), said)

    @unittest.skipIf(WINE, "a symbolic link planted by the user")
    def test_a_link_in_the_outbox_is_not_followed(self):
        target = self.home.root / "elsewhere.txt"
        _, [attempt] = self.keep_reports([82])
        [good] = self.home.outbox_entries()
        target.write_bytes((self.home.outbox / good).read_bytes())
        link = "20000101T000000.000001Z_test_3-82_66666666-6666-4666-8666-666666666666.txt"
        (self.home.outbox / link).symlink_to(target)
        self.assertEqual(self.check().code, 0)
        [record] = self.report_records()
        self.assertEqual(self.key_of(record), self.key_of(attempt))
        self.assertTrue((self.home.outbox / link).is_symlink())
        self.assertTrue(target.exists())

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

    def test_an_outbox_that_cannot_be_written_still_lets_the_report_go(self):
        self.home.log_folder.mkdir(parents=True)
        self.home.outbox.write_text("not a folder")
        self.home.write_state(RUNTIME + stick_lines(91))
        run = self.change()
        self.assertEqual((run.code, run.stdout), (0, "Success\n"))
        [record] = self.report_records()
        self.key_of(record)
        self.assertTrue(any(error_line("!stored", "StickwellTool::ReportOutbox::SendReport").fullmatch(line)
                            for line in run.lines), run.lines)
        self.assertIn("HTTP request ok.", run.lines)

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

    def test_one_run_delivers_at_most_a_hundred_entries_oldest_first(self):
        _, [attempt] = self.keep_reports([151])
        [model] = self.home.outbox_entries()
        header, _, body = self.entry_text(model).partition("\n\n")
        made = []
        for number in range(105):
            key = "%08x-0000-4000-8000-%012x" % (number, number)
            stamp = "2001-01-01T00:00:%02d.%06dZ" % (number // 10, number)
            stick = "3-%d" % (5000 + number % 7)
            text = ("KVStickwellTool report\nEndpoint: test\nStick: %s\nIdempotency-Key: %s\nMade: %s\n"
                    "Body-Length: %d\n\n%s" % (stick, key, stamp, len(body.encode()), body))
            name = "%s_test_%s_%s.txt" % (stamp.replace("-", "").replace(":", ""), stick, key)
            (self.home.outbox / name).write_text(text)
            made.append(key)
        self.assertEqual(self.check().code, 0)
        self.assertEqual([self.key_of(r) for r in self.report_records()], made[:100])
        self.assertEqual(len(self.home.outbox_entries()), 6)

        self.service.clear_records()
        self.assertEqual(self.check().code, 0)
        self.assertEqual([self.key_of(r) for r in self.report_records()], made[100:] + [self.key_of(attempt)])
        self.assertEqual(self.home.outbox_entries(), [])

    def test_two_checks_at_once_deliver_each_entry_once(self):
        serials = list(range(101, 121))
        _, attempts = self.keep_reports(serials)
        self.assertEqual(len(self.home.outbox_entries()), 20)
        # Slow answers, so that the two runs overlap.
        self.service.set_control(paths={"/api/report": {"stall": 0.05}})
        runs = []
        threads = [threading.Thread(target=lambda: runs.append(self.check())) for _ in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual([(r.code, r.stdout) for r in runs],
                         [(0, "Internet:yes\nHIDChangeNumber:0\nFirmwareUpdateNumber:0\n")] * 2)
        delivered = [self.key_of(r) for r in self.report_records()]
        self.assertEqual(sorted(delivered), sorted(self.key_of(r) for r in attempts))
        self.assertEqual(self.home.outbox_entries(), [])

    def test_a_report_whose_run_was_killed_is_delivered_later_with_its_key(self):
        self.home.write_state(RUNTIME + stick_lines(131))
        self.service.set_control(paths={"/api/report": {"stall": 60}})
        process = self.home.start("--changeHIDCompatibility")
        deadline = time.monotonic() + 600
        while not self.report_records() and time.monotonic() < deadline and process.poll() is None:
            time.sleep(0.1)
        [attempt] = self.report_records()
        self.home.kill_tool(process)
        self.assertEqual(len(self.home.outbox_entries()), 1)

        self.service.set_control()
        self.service.clear_records()
        self.assertEqual(self.check().code, 0)
        [record] = self.report_records()
        self.assertEqual((self.key_of(record), record["bodyHex"]), (self.key_of(attempt), attempt["bodyHex"]))
        self.assertEqual(self.home.outbox_entries(), [])

    def test_fault_campaign(self):
        # Change runs against a service that fails at random, some killed
        # while it stalls, then a healthy service: every report made reaches
        # it at least once, always under the one key it was made with.
        seed = random.randrange(1 << 30)
        chooser = random.Random(seed)
        answers = [{}, {"status": 500}, {"status": 503}, {"status": 429}, {"reset": True}, {"status": 400}]
        made = 0
        serial = 1000
        for round_number in range(8):
            kill = chooser.random() < 0.25
            count = 1 if kill else chooser.randint(1, 3)
            self.home.write_state(RUNTIME + stick_lines(*range(serial, serial + count)))
            serial += count
            sequence = [chooser.choice(answers) for _ in range(6)]
            if kill:
                sequence = [{"stall": 60}]
            self.service.set_control(paths={"/api/report": {"sequence": sequence}})
            before = len(self.report_records())
            if kill:
                process = self.home.start("--changeHIDCompatibility")
                deadline = time.monotonic() + 600
                while len(self.report_records()) == before and process.poll() is None and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.home.kill_tool(process)
                # Killed at its first request: the report of its stick is made
                # (an old entry goes first, then the run's own never went).
                made += 1
            else:
                run = self.change()
                self.assertEqual((run.code, run.stdout), (0, "Success\n"), "seed %d" % seed)
                made += count
        self.service.set_control()
        for _ in range(3):
            self.assertEqual(self.check().code, 0, "seed %d" % seed)
        keys = {}
        for record in self.report_records():
            keys.setdefault(self.key_of(record), set()).add(record["bodyHex"])
        self.assertEqual(len(keys), made, "seed %d" % seed)
        self.assertTrue(all(len(bodies) == 1 for bodies in keys.values()), "seed %d" % seed)
        self.assertEqual(self.home.outbox_entries(), [], "seed %d" % seed)


class ChangeLockTest(ServiceTestCase):

    def setUp(self):
        super().setUp()
        self.home.install_cmu32()

    def test_two_change_runs_at_once_work_on_each_stick_once(self):
        self.home.write_state(RUNTIME + "cmu32-delay 400\n" + stick_lines(1, 2) +
                              "stick 3-3 firmware=1.30 firmcodes=104729 update=4.5\n")
        runs = []
        first = threading.Thread(target=lambda: runs.append(self.home.run("--changeHIDCompatibility")))
        first.start()
        deadline = time.monotonic() + 600
        while not any(call.startswith("cmu32 begin") for call in self.home.calls()) and time.monotonic() < deadline:
            time.sleep(0.02)
        second = threading.Thread(target=lambda: runs.append(self.home.run("--changeHIDCompatibility")))
        second.start()
        first.join()
        second.join()
        self.assertEqual([(r.code, r.stdout) for r in runs], [(0, "Success\n")] * 2)

        cmu32 = [call for call in self.home.calls() if call.startswith("cmu32 ")]
        # cmu32 never runs twice at once: every begin is followed by its end.
        for begin, end in zip(cmu32[0::2], cmu32[1::2]):
            self.assertEqual(begin.replace("cmu32 begin ", "cmu32 ") + " -> 0", end, cmu32)
        self.assertEqual([c for c in cmu32 if not c.startswith("cmu32 begin")], [
            "cmu32 --serial 3-1 --set-config-disk HidCommunication -> 0",
            "cmu32 --serial 3-2 --set-config-disk HidCommunication -> 0",
            "cmu32 --serial 3-3 --firmware-update -> 0",
            "cmu32 --serial 3-3 --set-config-disk HidCommunication -> 0"])
        self.assertEqual(sorted(r["json"]["Value"]["KeyNumber"] for r in self.service.records()
                                if r["path"] == "/api/report"), ["3-1", "3-2", "3-3"])
        logs = self.home.all_log_lines()
        self.assertEqual(len(logs), 2)
        waited = [lines for lines in logs if "Another change run is working; waiting for it to end." in lines]
        self.assertEqual(len(waited), 1, logs)
        # The second run saw what the first had done.
        self.assertIn("HID action for 3-3: None", waited[0])

    def test_the_check_takes_no_lock(self):
        gate = self.home.root / "cmu32-gate"
        gated = {"WIBUCM_SIM_CMU32_GATE": native_path(gate)}
        self.home.write_state(RUNTIME + stick_lines(1))
        process = self.home.start("--changeHIDCompatibility", env=gated)
        try:
            deadline = time.monotonic() + 600
            while not any(call.startswith("cmu32 begin") for call in self.home.calls()) and time.monotonic() < deadline:
                time.sleep(0.02)
            # cmu32 of the change run waits for the gate: a check that took
            # the lock would never end.
            check = self.home.run("--checkHIDCompatibility", env=gated)
        finally:
            gate.write_text("")
            process.wait(timeout=600)
        self.assertEqual((check.code, check.stdout), (0, "Internet:yes\nHIDChangeNumber:1\nFirmwareUpdateNumber:0\n"))
        self.assertNotIn("Another change run is working; waiting for it to end.", check.lines)
        self.assertEqual(process.returncode, 0)

if __name__ == "__main__":
    unittest.main()
