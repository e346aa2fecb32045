"""The moments around a cmu32 start: a run killed right after it started a
cmu32 never lets the next change run work beside that cmu32 (cmu32 is held
back until it is recorded, and never runs when the tool is gone first); an
interrupt just before the start leaves the stick untouched, with no result
line and no report; what a cmu32 leaves behind (a helper that holds its
output open) does not hold the run: it goes on once cmu32 has ended, its
report sent.

The first two are made certain by a library preloaded into the tool
(tests/e2e/shims/start_moment.c) and are Linux only; the last one runs
under Wine too."""

import threading
import unittest

from harness import WINE, error_line, native_path
from outbox import RUNTIME, preloaded, stick_lines
from test_change_lock import ChangeLockCase, log_lines

HID_CALL = "--serial 3-1 --set-config-disk HidCommunication"
START_MOMENT = __import__("os").environ.get("STICKWELL_START_MOMENT", "")
NOT_STARTED = error_line("IsInterrupted ()", "StickwellTool::CallCreateProcess")


class Cmu32StartTest(ChangeLockCase):

    def cmu32_calls(self):
        return [call for call in self.home.calls() if call.startswith("cmu32 ")]

    @unittest.skipIf(WINE, "a preloaded library; the Windows runner starts cmu32 suspended")
    def test_a_kill_right_after_cmu32_starts_never_lets_the_next_run_work_beside_it(self):
        self.home.write_state(RUNTIME + stick_lines(1))
        mark = self.home.root / "started"
        gate = self.home.root / "cmu32-gate"
        # Killed right after it started its cmu32: a cmu32 that ran would
        # wait at the gate, working, while the next run goes on.
        first = self.home.start("--changeHIDCompatibility", env=preloaded(
            START_MOMENT, STICKWELL_PAUSE_AFTER_START=str(mark), WIBUCM_SIM_CMU32_GATE=str(gate),
            **self.work_log_env()))
        self.addCleanup(self.end_if_running, first)
        self.wait_for(mark.exists, "the start of cmu32", first)
        self.home.kill_tool(first)

        second = self.change(env=self.work_log_env())
        gate.write_text("")
        self.assertEqual((second.code, second.stdout), (0, "Success\n"), second.lines)
        # One cmu32 at work at a time: the first run's never ran, or the
        # second run waited for it.
        work = (self.home.root / "cmu32-work.txt").read_text().splitlines()
        for begun, done in zip(work[0::2], work[1::2]):
            self.assertEqual((begun.split(" ", 1)[0], done.split(" ", 1)[0]), ("begin", "end"), work)
        self.assertIn("status=0x00000040", self.home.state_file.read_text())

    @unittest.skipIf(WINE, "a preloaded library; under Wine the console's Ctrl-C cannot be timed to this moment")
    def test_an_interrupt_just_before_cmu32_starts_leaves_the_stick_untouched(self):
        for action, state in [("switch", stick_lines(1)),
                              ("firmware update", "stick 3-1 firmware=1.30 firmcodes=104729 update=4.5\n")]:
            with self.subTest(action=action):
                self.service.clear_records()
                self.home.write_state(RUNTIME + state)
                calls_before = len(self.home.calls())
                run = self.change(env=preloaded(START_MOMENT, STICKWELL_INTERRUPT_BEFORE_START="1"))
                # No result line, no report, no cmu32; the start was refused.
                self.assertEqual((run.code, run.stdout), (1, ""), run.lines)
                self.assertEqual([c for c in self.home.calls()[calls_before:] if c.startswith("cmu32")], [])
                self.assertEqual(self.report_records(), [])
                self.assertEqual(self.home.outbox_entries(), [])
                starts = [n for n, line in enumerate(run.lines) if line.startswith("Start process: ")]
                self.assertEqual(len(starts), 1, run.lines)
                self.assertRegex(run.lines[starts[0] + 1], NOT_STARTED)
                self.assertNotIn("Output:", run.lines)
                self.assertEqual(self.home.state_file.read_text(), RUNTIME + state)

    def test_what_cmu32_leaves_behind_does_not_hold_the_run(self):
        self.home.write_state(RUNTIME + stick_lines(1))
        gate = self.home.root / "helper-gate"
        # Only for a run that waits for the helper, which is the fault:
        # it then ends as a failure instead of hanging.
        safety_net = threading.Timer(240, lambda: gate.write_text(""))
        safety_net.start()
        self.addCleanup(safety_net.cancel)
        # Started with its output discarded: under Wine every process that a
        # Windows program starts keeps the Linux descriptors of its standard
        # streams, so the helper would hold a captured output of the tool's
        # own open as well; the run is judged by its end and its log.
        before = self.home.log_files()
        process = self.home.start("--changeHIDCompatibility",
                                  env={"WIBUCM_SIM_CMU32_HELPER_GATE": native_path(gate)})
        self.addCleanup(self.end_if_running, process)
        code = process.wait(timeout=300)
        calls_at_end = self.cmu32_calls()
        gate.write_text("")
        # The run went on after cmu32's end, while the helper still held
        # its output: printed, reported, done.
        lines = log_lines(self.new_log(before))
        self.assertEqual((code, lines[-2]), (0, "Result: Success"), lines)
        self.assertEqual(calls_at_end, ["cmu32 helper begin", "cmu32 %s -> 0" % HID_CALL])
        [report] = self.report_records()
        self.assertIs(report["json"]["Value"]["ConversionSuccess"], True)
        self.assertIn("Communication set to HID", lines)
        # The helper ends at its gate: nothing is left behind.
        self.wait_for(lambda: "cmu32 helper end" in self.cmu32_calls(), "the helper's end")

if __name__ == "__main__":
    unittest.main()
