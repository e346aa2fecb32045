"""A run that is interrupted (Ctrl-C, a time limit's SIGTERM, a closed
terminal's SIGHUP, all sent to the run's whole process group as a terminal
or timeout(1) sends them) never cuts a cmu32 run short: cmu32 finishes, no
further cmu32 starts, the stick's report reaches the service exactly once
(then or later), and the log ends with its end line. Waiting for the lock and
a request that the service does not answer give up at once. A closed
standard output ends nothing.

Under Wine the console's Ctrl-C is delivered by the tests' launcher
(GenerateConsoleCtrlEvent to every process of its console), as a user at the
console gives it, and so is a log-off: the launcher sends the tool's
windows what Windows sends them (WM_QUERYENDSESSION, then WM_ENDSESSION).
What Wine cannot show: Ctrl-Break (Wine's GenerateConsoleCtrlEvent refuses
CTRL_BREAK_EVENT with error 6, to the whole console and to a process group
of the tool's own alike), the console window closed (Wine sends no
CTRL_CLOSE_EVENT to a console program started from Linux, and there is no
window to close), Windows itself ending a session and then the tool, the
reason that holds a shutdown up (Wine keeps none), and that the machine
stays awake (Wine keeps no power state). The code for those is kept small
(Sources/Base/InterruptWin.cpp)."""

import os
import re
import signal
import subprocess
import time
import unittest

from harness import END_LINE, Home, TOOL, TOOL_WRAPPER, WINE, error_line, native_path
from outbox import RUNTIME, stick_lines
from test_change_lock import WAITING, ChangeLockCase, log_lines

NOTICE = ("Interrupted: waiting for cmu32 to finish its work on the stick; a firmware update must not be cut "
          "short. No further stick is started.\n")
INTERRUPTED = error_line("IsInterrupted ()", "StickwellTool::Main")
# Two sticks that each need a firmware update and the switch.
TWO_UPDATES = (RUNTIME + "stick 3-1 firmware=1.30 firmcodes=104729 update=4.5\n"
               "stick 3-2 firmware=1.30 firmcodes=104729 update=4.5\n")
FIRST_UPDATE = "--serial 3-1 --firmware-update"


@unittest.skipIf(WINE, "POSIX signals; the console's events are tested below, in ConsoleEventTest")
class InterruptTest(ChangeLockCase):

    def start_in_group(self, *arguments, env=None):
        """Starts the tool as the leader of a process group of its own, as a
        shell starts a job: a signal to that group is what Ctrl-C, a closed
        terminal and timeout(1) send."""
        process = subprocess.Popen([*TOOL_WRAPPER, str(TOOL), *arguments], env=self.home.environment(True, env),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   start_new_session=True)
        self.addCleanup(self.end_group, process)
        return process

    def fresh_home(self):
        """A new Home for the next case, set up as each test's own."""
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        self.home.install_cmu32()
        self.home.set_test_mode()
        self.service.set_control()
        self.service.clear_records()

    def end_group(self, process):
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait(timeout=120)

    def finish(self, process, limit=600):
        """Waits for the run (a generous limit, not a timing) and returns its
        exit code, output and error output."""
        stdout, stderr = process.communicate(timeout=limit)
        return process.returncode, stdout.decode(), stderr.decode()

    def cmu32_calls(self):
        return [call for call in self.home.calls() if call.startswith("cmu32 ")]

    def open_gate(self, gate):
        gate.write_text("")

    def test_an_interrupt_during_a_firmware_update_lets_it_finish_and_starts_nothing_more(self):
        cases = [
            # (signals sent while cmu32 works, name in the ERROR line)
            ([signal.SIGINT], "Ctrl-C"),
            ([signal.SIGINT, signal.SIGINT], "Ctrl-C"),
            ([signal.SIGTERM], "SIGTERM"),
            ([signal.SIGHUP], "SIGHUP (the terminal closed)"),
            # Signals that arrive together may be taken in any order (under
            # valgrind by their numbers): the first one taken is named.
            ([signal.SIGTERM, signal.SIGINT, signal.SIGHUP], None),
        ]
        for signals, name in cases:
            with self.subTest(signals=[s.name for s in signals]):
                self.fresh_home()
                gate = self.home.root / "cmu32-gate"
                self.home.write_state(TWO_UPDATES)
                before = self.home.log_files()
                process = self.start_in_group("--changeHIDCompatibility", env={"WIBUCM_SIM_CMU32_GATE": str(gate)})
                self.wait_for(lambda: "cmu32 begin " + FIRST_UPDATE in self.cmu32_calls(), "the update", process)
                for number in signals:
                    os.killpg(process.pid, number)
                # The tool has taken every signal and still waits for cmu32.
                self.wait_for(lambda: self.log_shows(before, "Output:"), "the output line", process)
                time.sleep(0.3)
                self.assertIsNone(process.poll())
                self.open_gate(gate)
                code, stdout, stderr = self.finish(process)

                # The update ran to its own end; the switch of that stick and
                # the second stick were never started.
                self.assertEqual(self.cmu32_calls(), ["cmu32 begin " + FIRST_UPDATE, "cmu32 %s -> 0" % FIRST_UPDATE])
                self.assertIn("stick 3-1 firmware=4.5", self.home.state_file.read_text())
                self.assertIn("stick 3-2 firmware=1.30", self.home.state_file.read_text())
                # What was done, as without the interrupt; said once on stderr.
                self.assertEqual((code, stdout), (1, "SN:3-1 HID Error\n"))
                self.assertEqual(stderr, NOTICE)
                lines = log_lines(self.new_log(before))
                self.assertIn("Exitcode: 0", lines)
                named = (re.compile(r"\tThe run was interrupted by (Ctrl-C|SIGTERM|SIGHUP \(the terminal closed\))\.")
                         if name is None else "\tThe run was interrupted by %s." % name)
                self.assertLines(lines[-3:], [INTERRUPTED, named, END_LINE])
                self.assertEqual(len([line for line in lines if line.startswith("Start process: ")]), 1)

                # The report was kept, not sent; the next run delivers it once.
                self.assertEqual(self.report_records(), [])
                self.assertEqual(len(self.home.outbox_entries()), 1)
                check = self.check()
                self.assertEqual(check.code, 0, check.lines)
                [report] = self.report_records()
                value = report["json"]["Value"]
                self.assertEqual((value["KeyNumber"], value["ProgrammedVersion"], value["ConversionSuccess"]),
                                 ("3-1", "4.05", False))
                self.assertEqual(self.home.outbox_entries(), [])

    def test_an_interrupt_ends_the_wait_for_the_lock_at_once(self):
        gate = self.home.root / "cmu32-gate"
        self.addCleanup(self.open_gate, gate)
        self.home.write_state(RUNTIME + stick_lines(1))
        holder = self.home.start("--changeHIDCompatibility", env={"WIBUCM_SIM_CMU32_GATE": str(gate)})
        self.addCleanup(self.end_if_running, holder)
        self.wait_for(self.cmu32_began, "cmu32 of the holder", holder)

        before = self.home.log_files()
        waiting = self.start_in_group("--changeHIDCompatibility")
        self.wait_for(lambda: self.log_shows(before, WAITING), "the waiting line", waiting)
        os.killpg(waiting.pid, signal.SIGINT)
        code, stdout, stderr = self.finish(waiting, limit=120)
        self.assertEqual((code, stdout, stderr), (1, "", ""))
        lines = log_lines(self.new_log(before))
        # No stick listed, no cmu32: the run ended where it waited.
        self.assertFalse([line for line in lines if line.startswith(("HID action", "Start process"))], lines)
        self.assertLines(lines[-3:], [INTERRUPTED, "\tThe run was interrupted by Ctrl-C.", END_LINE])

        self.open_gate(gate)
        holder.wait(timeout=600)
        self.assertEqual(holder.returncode, 0)
        self.assertEqual(len([call for call in self.cmu32_calls() if "->" in call]), 1)

    def test_an_interrupt_gives_up_a_request_the_service_does_not_answer(self):
        # The service takes each request and then answers nothing for a
        # minute; the run ends long before (curl's own time-out is 120 s).
        for command, path, printed in [("--checkHIDCompatibility", "/api/HealthCheck", ""),
                                       ("--changeHIDCompatibility", "/api/report", "Success\n")]:
            with self.subTest(command=command):
                self.service.clear_records()
                self.home.write_state(RUNTIME + stick_lines(1))
                self.service.set_control(paths={path: {"stall": 60}})
                before = self.home.log_files()
                process = self.start_in_group(command)
                self.wait_for(lambda: any(r["path"] == path for r in self.service.records()), "the request", process)
                os.killpg(process.pid, signal.SIGINT)
                code, stdout, stderr = self.finish(process, limit=45)
                self.assertEqual((code, stdout, stderr), (1, printed, ""))
                lines = log_lines(self.new_log(before))
                self.assertIn("CURL error: 42", lines)
                self.assertLines(lines[-3:], [INTERRUPTED, "\tThe run was interrupted by Ctrl-C.", END_LINE])
        # The change run's report stayed in the outbox, and the next run
        # delivers it with the key of the attempt that was given up.
        self.service.set_control()
        [kept] = self.home.outbox_entries()
        attempt = self.report_records()[-1]
        self.assertEqual(self.check().code, 0)
        delivered = self.report_records()[-1]
        self.assertEqual(self.key_of(delivered), self.key_of(attempt))
        self.assertEqual(self.home.outbox_entries(), [])

    def test_a_reader_of_the_output_sees_each_line_when_it_is_printed(self):
        # The check prints its lines and then delivers a kept report to a
        # service that takes a minute to answer: a reader of the pipe has the
        # lines while the run still waits there, not only at its end.
        self.keep_reports([1])
        self.service.set_control(paths={"/api/report": {"stall": 60}})
        before = self.home.log_files()
        process = self.start_in_group("--checkHIDCompatibility")
        lines = [process.stdout.readline().decode() for _ in range(3)]
        self.assertEqual(lines, ["Internet:yes\n", "HIDChangeNumber:0\n", "FirmwareUpdateNumber:0\n"])
        # Lines held back to the end would come after the log's end line.
        self.assertFalse(any(END_LINE.fullmatch(line) for line in log_lines(self.new_log(before))),
                         "the lines came only with the end of the run")
        os.killpg(process.pid, signal.SIGINT)
        code, stdout, stderr = self.finish(process, limit=45)
        self.assertEqual((code, stdout, stderr), (1, "", ""))
        self.assertEqual(len(self.home.outbox_entries()), 1)

    def test_a_closed_standard_output_ends_nothing(self):
        # As `KVStickwellTool ... | head -0`: the reader is gone before the
        # tool prints. The work is done, the log ends with its end line.
        self.home.write_state(RUNTIME + stick_lines(1))
        for command, code in [("--changeHIDCompatibility", 0), ("--checkHIDCompatibility", 0)]:
            with self.subTest(command=command):
                before = self.home.log_files()
                read_end, write_end = os.pipe()
                os.close(read_end)
                try:
                    completed = subprocess.run([*TOOL_WRAPPER, str(TOOL), command], env=self.home.environment(True),
                                               stdin=subprocess.DEVNULL, stdout=write_end, stderr=subprocess.PIPE,
                                               timeout=600)
                finally:
                    os.close(write_end)
                self.assertEqual(completed.returncode, code, completed.stderr)
                lines = log_lines(self.new_log(before))
                self.assertTrue(any(line.startswith("Result: ") for line in lines), lines)
                self.assertRegex(lines[-1], END_LINE)
        self.assertEqual(len(self.report_records()), 1)


@unittest.skipUnless(WINE, "the Windows console's events; POSIX signals are tested above")
class ConsoleEventTest(ChangeLockCase):

    def start_at_work(self):
        """Starts a change run of two sticks through the launcher, with the
        console events and session ends of the folder it returns, and waits
        until cmu32 works on the first stick behind its gate."""
        gate = self.home.root / "cmu32-gate"
        events = self.home.root / "events"
        events.mkdir()
        self.home.write_state(TWO_UPDATES)
        before = self.home.log_files()
        command, linux_env = self.home._wine_command(
            subprocess.list2cmdline([native_path(TOOL), "--changeHIDCompatibility"]), True,
            {"WIBUCM_SIM_CMU32_GATE": native_path(gate), "STICKWELL_LAUNCH_CTRL_EVENTS": native_path(events)})
        process = subprocess.Popen(command, env=linux_env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        self.addCleanup(self.end_if_running, process)
        self.wait_for(lambda: "cmu32 begin " + FIRST_UPDATE in self.home.calls(), "the update", process)
        self.wait_for(lambda: self.log_shows(before, "Output:"), "the output line", process)
        return process, gate, events, before

    def deliver(self, process, events, name, what):
        (events / name).write_text("")
        self.wait_for(lambda: not (events / name).exists(), what, process)

    def finish_first_update(self, process, gate, before, name):
        """Opens the gate; the update ends as its own, nothing more starts,
        and the log ends with the interrupt's lines. Returns the error output."""
        gate.write_text("")
        stdout, stderr = process.communicate(timeout=600)
        calls = [call for call in self.home.calls() if call.startswith("cmu32 ")]
        self.assertEqual(calls, ["cmu32 begin " + FIRST_UPDATE, "cmu32 %s -> 0" % FIRST_UPDATE])
        self.assertEqual((process.returncode, stdout.decode().replace("\r\n", "\n")), (1, "SN:3-1 HID Error\n"))
        lines = log_lines(self.new_log(before))
        self.assertLines(lines[-3:], [INTERRUPTED, "\tThe run was interrupted by %s." % name, END_LINE])
        self.assertEqual(len(self.home.outbox_entries()), 1)
        return stderr.decode().replace("\r\n", "\n")

    def test_a_console_event_during_a_firmware_update_lets_it_finish_and_starts_nothing_more(self):
        # Twice: the second Ctrl-C changes nothing.
        process, gate, events, before = self.start_at_work()
        self.deliver(process, events, "c", "the event's delivery")
        self.deliver(process, events, "c", "the second event's delivery")
        self.assertEqual(self.finish_first_update(process, gate, before, "Ctrl-C"), NOTICE)

    def test_a_log_off_during_a_firmware_update_is_held_up_and_logged_with_the_stick(self):
        # The launcher asks the tool's windows and then ends the session, as
        # Windows does when the user logs off past the reasons shown. Windows
        # would end the tool then; Wine does not, so the run goes on as after
        # any interrupt.
        process, gate, events, before = self.start_at_work()
        self.deliver(process, events, "logoff", "the end of the session")
        # Held up while cmu32 works.
        self.assertEqual((events / "logoff-answer").read_text(), "0")
        self.assertLines(log_lines(self.new_log(before))[-2:],
                         [error_line("message == WM_ENDSESSION && wParam != FALSE",
                                     "StickwellTool::OnSessionWindowMessage"),
                          "\tThe system ends the tool now, on the user logging off; cmu32 is still working on 3-1."])
        self.assertEqual(self.finish_first_update(process, gate, before, "the user logging off"), "")


if __name__ == "__main__":
    unittest.main()
