"""An interrupt that the tool's starter chose to ignore stays ignored: under
nohup, or as a script's background job (a shell starts those with SIGINT
ignored), a Ctrl-C or a closed terminal sent to the group changes nothing,
and the change run does all of its work."""

import os
import signal
import subprocess
import time
import unittest

from harness import END_LINE, TOOL, TOOL_WRAPPER, WINE
from test_change_lock import ChangeLockCase, log_lines
from test_interrupt import FIRST_UPDATE, INTERRUPTED, TWO_UPDATES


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


def ignore_interrupts():
    """What nohup and a shell's background job do before the program starts."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGHUP, signal.SIG_IGN)


@unittest.skipIf(WINE, "POSIX signal dispositions that a starter hands on")
class IgnoredInterruptTest(ChangeLockCase):

    def test_ctrl_c_and_hangup_ignored_by_the_starter_let_every_stick_be_done(self):
        gate = self.home.root / "cmu32-gate"
        self.addCleanup(gate.write_text, "")
        self.home.write_state(TWO_UPDATES)
        before = self.home.log_files()
        process = subprocess.Popen([*TOOL_WRAPPER, str(TOOL), "--changeHIDCompatibility"],
                                   env=self.home.environment(True, {"WIBUCM_SIM_CMU32_GATE": str(gate)}),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   start_new_session=True, preexec_fn=ignore_interrupts)
        self.addCleanup(self.end_if_running, process)
        self.wait_for(lambda: "cmu32 begin " + FIRST_UPDATE in self.home.calls(), "the first update", process)
        self.wait_for(lambda: self.log_shows(before, "Output:"), "the output line", process)
        os.killpg(process.pid, signal.SIGINT)
        os.killpg(process.pid, signal.SIGHUP)
        # A handler would take them as soon as the tool runs again; ignored,
        # they were never pending. Either way, none is left waiting before
        # cmu32 is let go.
        self.wait_for(lambda: pending_signals(process.pid) == 0, "the signals to be taken or dropped", process)
        time.sleep(0.3)
        gate.write_text("")
        stdout, stderr = process.communicate(timeout=600)

        self.assertEqual((process.returncode, stdout.decode(), stderr.decode()), (0, "Success\n", ""))
        # Both sticks had their update and their switch, each to its end.
        done = [call for call in self.home.calls() if call.startswith("cmu32 ") and "->" in call]
        self.assertEqual(len(done), 4, self.home.calls())
        self.assertTrue(all(call.endswith("-> 0") for call in done), done)
        self.assertNotIn("firmware=1.30", self.home.state_file.read_text())
        lines = log_lines(self.new_log(before))
        self.assertFalse([line for line in lines if INTERRUPTED.fullmatch(line)], lines)
        self.assertRegex(lines[-1], END_LINE)
        self.assertEqual(len(self.report_records()), 2)


if __name__ == "__main__":
    unittest.main()
