"""Runs at once and runs that die: two checks deliver each entry once, a
report whose run was killed goes later under its key, a campaign of random
service failures loses nothing; one change run at a time on the machine."""

import os
import random
import threading
import unittest

from harness import WINE, Home, native_path, wait_until
from outbox import RUNTIME, OutboxTestCase, preloaded, stick_lines


class OutboxConcurrencyTest(OutboxTestCase):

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

    @unittest.skipIf(WINE, "the race is made certain by a library preloaded into Linux programs")
    def test_a_run_that_waited_for_a_claim_never_takes_an_entry_the_holder_deleted_or_moved(self):
        # Two checks race for one entry. A preloaded library makes the
        # second one's claim come after the first one has deleted the entry
        # (delivered) or moved it to Refused (refused) and given up its claim,
        # every time; and a first one that gave up its claim before deleting
        # the entry deletes it only after the second one has read it.
        for outcome, answer in (("delivered", {}), ("refused", {"status": 400})):
            with self.subTest(outcome):
                self.home = Home()
                self.addCleanup(self.home.cleanup)
                self.home.set_test_mode()
                self.home.install_cmu32()
                _, [attempt] = self.keep_reports([171])
                signals = self.home.root / "claim-signals"
                signals.mkdir()
                shared = {"STICKWELL_CLAIM_DIR": str(signals), "STICKWELL_CLAIM_UNDER": str(self.home.outbox)}
                self.service.set_control(paths={"/api/report": answer})
                runs = {}

                def check(role):
                    runs[role] = self.check(env=preloaded(os.environ["STICKWELL_CLAIM_BARRIER"],
                                                          STICKWELL_CLAIM_ROLE=role, **shared))

                threads = [threading.Thread(target=check, args=(role,)) for role in ("holder", "waiter")]
                for thread in threads:
                    thread.start()
                for thread in threads:
                    thread.join()
                # Both reached the race: the waiter waited, the holder gave its claim up.
                self.assertTrue((signals / "waiting").exists() and (signals / "released").exists())
                self.assertEqual([runs[role].code for role in ("holder", "waiter")], [0, 0])
                # Sent once, by the holder; the waiter found it gone.
                self.assertEqual([self.key_of(r) for r in self.report_records()], [self.key_of(attempt)])
                # Nothing went wrong but the refusal itself. (Two runs that
                # start in the same second may each take the other's log for
                # its own: the logs are read as a whole.)
                errors = [line for lines in self.home.all_log_lines() for line in lines if line.startswith("ERROR")]
                self.assertEqual(len(errors), 1 if outcome == "refused" else 0, errors)
                self.assertEqual(self.home.outbox_entries(), [])
                self.assertEqual(len(self.home.refused_entries()), 1 if outcome == "refused" else 0)

    def test_a_report_whose_run_was_killed_is_delivered_later_with_its_key(self):
        self.home.write_state(RUNTIME + stick_lines(131))
        self.service.set_control(paths={"/api/report": {"stall": 60}})
        process = self.home.start("--changeHIDCompatibility")
        wait_until(self.report_records, "the report's request", process)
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
                wait_until(lambda: len(self.report_records()) > before, "the report's request", process)
                self.home.kill_tool(process)
                # Killed at its first request: the report of its stick is made
                # (an old entry goes first, then the run's own never went).
                made += 1
            else:
                run = self.change()
                self.assertEqual((run.code, run.stdout), (0, "Success\n"), ("seed %d" % seed, run.stderr, run.lines))
                made += count
        self.service.set_control()
        for _ in range(3):
            run = self.check()
            self.assertEqual(run.code, 0, ("seed %d" % seed, run.stderr, run.lines))
        keys = {}
        for record in self.report_records():
            keys.setdefault(self.key_of(record), set()).add(record["bodyHex"])
        sticks = sorted(str((r.get("json") or {}).get("Value", {}).get("KeyNumber")) for r in self.report_records())
        self.assertEqual(len(keys), made, ("seed %d" % seed, sticks, self.home.outbox_entries()))
        self.assertTrue(all(len(bodies) == 1 for bodies in keys.values()), "seed %d" % seed)
        self.assertEqual(self.home.outbox_entries(), [], "seed %d" % seed)




class ChangeLockTest(OutboxTestCase):

    def setUp(self):
        super().setUp()
        self.home.install_cmu32()

    def test_two_change_runs_at_once_work_on_each_stick_once(self):
        self.home.write_state(RUNTIME + "cmu32-delay 400\n" + stick_lines(1, 2) +
                              "stick 3-3 firmware=1.30 firmcodes=104729 update=4.5\n")
        runs = []
        first = threading.Thread(target=lambda: runs.append(self.home.run("--changeHIDCompatibility")))
        first.start()
        wait_until(lambda: any(call.startswith("cmu32 begin") for call in self.home.calls()),
                   "cmu32 of the first run")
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
        # The second run waited and then saw what the first had done. (The
        # first may have waited too: the lock is the machine's, and another
        # test suite on this machine may have held it.)
        [second] = [lines for lines in logs if "HID action for 3-3: None" in lines]
        self.assertIn("Another change run is working; waiting for it to end.", second)

    def test_a_change_run_that_died_holding_the_lock_blocks_no_later_run(self):
        gate = self.home.root / "cmu32-gate"
        gated = {"WIBUCM_SIM_CMU32_GATE": native_path(gate)}
        # Two sticks from the start: the killed run's cmu32 writes back the
        # state it read, the second stick in it.
        self.home.write_state(RUNTIME + stick_lines(1, 2))
        before = self.home.log_files()
        process = self.home.start("--changeHIDCompatibility", env=gated)

        def logged(text):
            new = sorted(set(self.home.log_files()) - set(before))
            return bool(new) and text in new[0].read_bytes().decode("utf-8", "replace")

        # The run has recorded its cmu32 once it logs "Output:" (a run killed
        # before that leaves cmu32 unrecorded; valgrind widens that moment).
        wait_until(lambda: logged("\nOutput:"), "the run's start of its cmu32", process)
        # Killed while it holds the lock. Its cmu32 still waits at the gate,
        # opened only once the next run has the lock: a lock that cmu32 had
        # inherited, or one that outlived the killed run, would hold that run
        # up before it could say that it waits for the cmu32 left at work.
        self.home.kill_tool(process)
        try:
            before = self.home.log_files()
            later = self.home.start("--changeHIDCompatibility")

            def waits_for_cmu32():
                new = sorted(set(self.home.log_files()) - set(before))
                return bool(new) and any(line.startswith("A cmu32 that an earlier change run started is still working")
                                         for line in new[0].read_text().splitlines())

            wait_until(waits_for_cmu32, "the later run's line that it waits for the cmu32 left at work", later)
        finally:
            gate.write_text("")
        later.wait(timeout=600)
        self.assertEqual(later.returncode, 0)
        # The killed run's cmu32 ended before the later run started its own.
        cmu32 = [call for call in self.home.calls() if call.startswith("cmu32 ")]
        self.assertEqual(cmu32, ["cmu32 begin --serial 3-1 --set-config-disk HidCommunication",
                                 "cmu32 --serial 3-1 --set-config-disk HidCommunication -> 0",
                                 "cmu32 --serial 3-2 --set-config-disk HidCommunication -> 0"])

    def test_the_check_takes_no_lock(self):
        gate = self.home.root / "cmu32-gate"
        gated = {"WIBUCM_SIM_CMU32_GATE": native_path(gate)}
        self.home.write_state(RUNTIME + stick_lines(1))
        process = self.home.start("--changeHIDCompatibility", env=gated)
        try:
            wait_until(lambda: any(call.startswith("cmu32 begin") for call in self.home.calls()),
                       "cmu32 of the change run", process)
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
