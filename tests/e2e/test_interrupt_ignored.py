"""An interrupt that the tool's starter chose to ignore stays ignored: under
nohup, or as a script's background job (a shell starts those with SIGINT
ignored), a Ctrl-C or a closed terminal sent to the group changes nothing,
and the change run does all of its work. A SIGTERM is a time limit's, and is
taken even when the starter ignored it."""

import os
import signal
import subprocess
import time
import unittest

from harness import END_LINE, TOOL, TOOL_WRAPPER, WINE
from test_change_lock import ChangeLockCase, log_lines
from test_interrupt import FIRST_UPDATE, INTERRUPTED, NOTICE, TWO_UPDATES


def pending_signals(pid):
    """The signals sent to the process and not yet taken: the thread's own
    and the whole process's, from /proc. A signal that the process ignores
    is dropped when it is sent and is never pending."""
    masks = {}
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            key, _, value = line.partition(":")
            if key in ("SigPnd", "ShdPnd"):
                masks[key] = int(value, 16)
    return masks.get("SigPnd", 0) | masks.get("ShdPnd", 0)


def ignoring(*signals):
    """What nohup and a shell's background job do before the program starts."""
    def ignore():
        for number in signals:
            signal.signal(number, signal.SIG_IGN)
    return ignore


@unittest.skipIf(WINE, "POSIX signal dispositions that a starter hands on")
class IgnoredInterruptTest(ChangeLockCase):

    def change_run_sent(self, ignored, sent):
        """A change run of two firmware updates whose starter ignored the
        signals ignored; the signals sent go to its group while the first
        cmu32 works. Returns the exit code, output, error output and log."""
        gate = self.home.root / "cmu32-gate"
        self.addCleanup(gate.write_text, "")
        self.home.write_state(TWO_UPDATES)
        before = self.home.log_files()
        process = subprocess.Popen([*TOOL_WRAPPER, str(TOOL), "--changeHIDCompatibility"],
                                   env=self.home.environment(True, {"WIBUCM_SIM_CMU32_GATE": str(gate)}),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   start_new_session=True, preexec_fn=ignoring(*ignored))
        self.addCleanup(self.end_if_running, process)
        self.wait_for(lambda: "cmu32 begin " + FIRST_UPDATE in self.home.calls(), "the first update", process)
        self.wait_for(lambda: self.log_shows(before, "Output:"), "the output line", process)
        for number in sent:
            os.killpg(process.pid, number)
        # A handler would take them as soon as the tool runs again; ignored,
        # they were never pending. Either way, none is left waiting before
        # cmu32 is let go.
        self.wait_for(lambda: pending_signals(process.pid) == 0, "the signals to be taken or dropped", process)
        time.sleep(0.3)
        gate.write_text("")
        stdout, stderr = process.communicate(timeout=600)
        return process.returncode, stdout.decode(), stderr.decode(), log_lines(self.new_log(before))

    def test_ctrl_c_and_hangup_ignored_by_the_starter_let_every_stick_be_done(self):
        code, stdout, stderr, lines = self.change_run_sent([signal.SIGINT, signal.SIGHUP],
                                                           [signal.SIGINT, signal.SIGHUP])
        self.assertEqual((code, stdout, stderr), (0, "Success\n", ""))
        # Both sticks had their update and their switch, each to its end.
        done = [call for call in self.home.calls() if call.startswith("cmu32 ") and "->" in call]
        self.assertEqual(len(done), 4, self.home.calls())
        self.assertTrue(all(call.endswith("-> 0") for call in done), done)
        self.assertNotIn("firmware=1.30", self.home.state_file.read_text())
        self.assertFalse([line for line in lines if INTERRUPTED.fullmatch(line)], lines)
        self.assertRegex(lines[-1], END_LINE)
        self.assertEqual(len(self.report_records()), 2)

    def test_a_time_limits_sigterm_is_taken_though_the_starter_ignored_it(self):
        code, stdout, stderr, lines = self.change_run_sent([signal.SIGINT, signal.SIGHUP, signal.SIGTERM],
                                                           [signal.SIGTERM])
        # The update finished; nothing more was started.
        self.assertEqual((code, stdout, stderr), (1, "SN:3-1 HID Error\n", NOTICE))
        self.assertEqual([call for call in self.home.calls() if call.startswith("cmu32 ")],
                         ["cmu32 begin " + FIRST_UPDATE, "cmu32 %s -> 0" % FIRST_UPDATE])
        self.assertLines(lines[-3:], [INTERRUPTED, "\tThe run was interrupted by SIGTERM.", END_LINE])

if __name__ == "__main__":
    unittest.main()
