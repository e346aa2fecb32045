"""A run killed at its time limit (kill -9, under Wine taskkill /f) leaves a
log of every line it wrote up to then: the runs a deployment system kills
are those an administrator then needs to read about. Its cmu32 works on, and
the next change run waits for it before it lists the sticks."""

import shutil
import threading

from harness import PROGRAM, START_LINE, TOOL, WINE, native_path
from test_change_lock import CHILD_WAITING, WAITING, ChangeLockCase, log_lines
from outbox import RUNTIME, stick_lines


class KilledRunLogTest(ChangeLockCase):

    def test_runs_killed_in_cmu32_and_waiting_for_the_lock_leave_their_lines(self):
        # The first run hangs in cmu32 (a gate that stays shut) and holds the
        # lock; the second waits for it. Both are killed.
        gate = self.home.root / "cmu32-gate"
        self.addCleanup(gate.write_text, "")
        self.home.write_state(RUNTIME + stick_lines(1))
        before = self.home.log_files()
        hanging = self.home.start("--changeHIDCompatibility", env={"WIBUCM_SIM_CMU32_GATE": native_path(gate)})
        self.addCleanup(self.end_if_running, hanging)
        self.wait_for(self.cmu32_began, "cmu32 of the first run", hanging)
        # What cmu32 said reaches the log while cmu32 still hangs.
        self.wait_for(lambda: self.log_shows(before, "Waiting for the gate"), "cmu32's output in the log", hanging)
        hanging_log = self.new_log(before)
        # Already now, not only once killed: the file ends with the cmu32 call.
        self.assertHangingInCmu32(log_lines(hanging_log))

        # Under Wine taskkill ends every program of a file name: the waiting
        # run is a copy of the tool under another name, so that it is killed
        # alone and first. Were the holder killed first, the waiting run
        # would take the lock and go on before its own kill.
        waiting_tool = None
        if WINE:
            waiting_tool = self.home.root / "waiting" / "KVStickwellWaiting.exe"
            waiting_tool.parent.mkdir()
            shutil.copy2(TOOL, waiting_tool)
        before = self.home.log_files()
        waiting = self.home.start("--changeHIDCompatibility", program=waiting_tool)
        self.addCleanup(self.end_if_running, waiting, waiting_tool)
        self.wait_for(lambda: self.log_shows(before, WAITING), "the waiting line", waiting)
        waiting_log = self.new_log(before)
        self.home.kill_tool(waiting, waiting_tool)
        self.home.kill_tool(hanging)

        lines = log_lines(waiting_log)
        self.assertRegex(lines[0], START_LINE)
        program = PROGRAM if waiting_tool is None else native_path(waiting_tool)
        self.assertEqual(lines[1:], ["Command: %s --changeHIDCompatibility" % program, "Change HID compatibility",
                                     WAITING])

        self.assertHangingInCmu32(log_lines(hanging_log))

    def test_a_run_after_a_killed_one_waits_for_its_cmu32(self):
        # Killed alone while its cmu32 works on the first of two sticks (at a
        # gate): the lock goes with the run, the cmu32 does not. A change run
        # started at once waits for that cmu32, then finds the first stick
        # converted and does the second.
        gate = self.home.root / "cmu32-gate"
        self.addCleanup(gate.write_text, "")
        self.home.write_state(RUNTIME + stick_lines(1, 2))
        started = self.home.log_files()
        killed = self.home.start("--changeHIDCompatibility",
                                 env={"WIBUCM_SIM_CMU32_GATE": native_path(gate), **self.work_log_env()})
        self.addCleanup(self.end_if_running, killed)
        self.wait_for(self.cmu32_began, "cmu32 of the first run", killed)
        # On Linux the run records its cmu32 just after the start, before it
        # logs "Output:": a kill before that leaves cmu32 unrecorded (the
        # README says so), and valgrind widens that moment.
        self.wait_for(lambda: self.log_shows(started, "Output:"), "the record of the first run's cmu32", killed)
        self.home.kill_tool(killed)

        before = self.home.log_files()
        runs = []
        second = threading.Thread(target=lambda: runs.append(self.change(env=self.work_log_env())))
        second.start()
        self.wait_for(lambda: self.new_log(before) is not None and
                      any(CHILD_WAITING.fullmatch(line) for line in log_lines(self.new_log(before)))
                      or not second.is_alive(), "the wait for the killed run's cmu32")
        gate.write_text("")
        second.join()
        [run] = runs
        self.assertEqual((run.code, run.stdout), (0, "Success\n"), run.lines)
        lines = self.assertFrame(run, ["--changeHIDCompatibility"])
        waits = [i for i, line in enumerate(lines) if CHILD_WAITING.fullmatch(line)]
        self.assertEqual(len(waits), 1, lines)
        # Before the sticks are listed.
        self.assertLess(waits[0], lines.index("HID action for 3-1: None"))
        self.assertIn("HID action for 3-2: Change to HID", lines)
        self.assertNoOverlap(["--serial 3-1 --set-config-disk HidCommunication",
                              "--serial 3-2 --set-config-disk HidCommunication"])

    def test_a_cmu32_left_at_its_gate_ends_when_the_gate_folder_goes(self):
        # The run is killed while its cmu32 waits at a gate that never opens.
        # Removing the test's folders must end that cmu32 too, unchanged: a
        # waiting stand-in that outlived its test would stay on the machine.
        gate_folder = self.home.root / "gate"
        gate_folder.mkdir()
        gate = gate_folder / "cmu32-gate"
        state = RUNTIME + stick_lines(1)
        self.home.write_state(state)
        process = self.home.start("--changeHIDCompatibility", env={"WIBUCM_SIM_CMU32_GATE": native_path(gate)})
        self.addCleanup(self.end_if_running, process)
        self.wait_for(self.cmu32_began, "cmu32 of the run", process)
        self.home.kill_tool(process)
        shutil.rmtree(gate_folder)
        arguments = "--serial 3-1 --set-config-disk HidCommunication"

        def cmu32_calls():
            return [call for call in self.home.calls() if call.startswith("cmu32 ")]

        self.wait_for(lambda: len(cmu32_calls()) > 1, "the end of cmu32")
        self.assertEqual(cmu32_calls(), ["cmu32 begin " + arguments, "cmu32 %s -> 4" % arguments])
        self.assertEqual(self.home.state_file.read_text(), state)

    def assertHangingInCmu32(self, lines):
        self.assertGreaterEqual(len(lines), 3, lines)
        self.assertRegex(lines[0], START_LINE)
        self.assertEqual(lines[1:3], ["Command: %s --changeHIDCompatibility" % PROGRAM, "Change HID compatibility"])
        # The lock may have been another run's on the machine for a while.
        self.assertIn("HID action for 3-1: Change to HID", lines)
        cmu32 = self.home.program_files / "CodeMeter" / "Runtime" / "bin" / "cmu32.exe"
        # What cmu32 said before it hung is in the log already.
        self.assertEqual(lines[-3:], ['Start process: "%s" --serial 3-1 --set-config-disk HidCommunication'
                                      % native_path(cmu32), "Output:", "Waiting for the gate"])
