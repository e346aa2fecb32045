"""The tool run as a deployment agent runs it, inside a job object that ends
every process in it when the job is closed or ended (the agent's time
limit). Where the job lets processes break away, cmu32 leaves it: the job
ended while cmu32 works ends the tool, but cmu32 finishes its work with its
own exit code. Where the job refuses breakaway, cmu32 starts inside it as
before, and the log says once that the end of the job would end it.

Windows only (under Wine, which keeps job objects as Windows does). What
Wine cannot show: a log-off or a shutdown in the services' session (no such
session, and no console events of that kind reach a program started from
Linux)."""

import unittest

from harness import WINE, native_path
from outbox import RUNTIME
from test_change_lock import ChangeLockCase

UPDATE = "stick 3-1 firmware=1.30 firmcodes=104729 update=4.5\n"
UPDATE_CALL = "--serial 3-1 --firmware-update"
HID_CALL = "--serial 3-1 --set-config-disk HidCommunication"
JOB_LINE = ("The job object that this run is in does not let cmu32 leave it: ending the job (a deployment "
            "system's time limit) would end cmu32, also in the middle of a firmware update.")


@unittest.skipUnless(WINE, "job objects are Windows'")
class JobObjectTest(ChangeLockCase):

    def cmu32_calls(self):
        return [call for call in self.home.calls() if call.startswith("cmu32 ")]

    def test_cmu32_outlives_the_end_of_a_job_that_lets_it_leave(self):
        self.home.write_state(RUNTIME + UPDATE)
        folder = self.home.root / "job"
        folder.mkdir()
        gate = self.home.root / "cmu32-gate"
        run = self.home.start("--changeHIDCompatibility", env={
            "STICKWELL_LAUNCH_JOB": "breakaway:" + native_path(folder), "WIBUCM_SIM_CMU32_GATE": native_path(gate)})
        self.addCleanup(self.end_if_running, run)
        self.wait_for(lambda: "cmu32 begin " + UPDATE_CALL in self.cmu32_calls(), "the update", run)
        # The agent's time limit: the job and the tool in it end.
        (folder / "end-job").write_text("")
        run.wait(timeout=600)
        gate.write_text("")
        # The update goes on to its own end.
        self.wait_for(lambda: any(c.startswith("cmu32 " + UPDATE_CALL + " -> ") for c in self.cmu32_calls()),
                      "the end of the update")
        self.assertIn("cmu32 %s -> 0" % UPDATE_CALL, self.cmu32_calls())
        self.assertIn("stick 3-1 firmware=4.5", self.home.state_file.read_text())

    def test_a_job_that_refuses_breakaway_runs_cmu32_inside_it_and_says_so_once(self):
        self.home.write_state(RUNTIME + UPDATE)
        folder = self.home.root / "job"
        folder.mkdir()
        run = self.change(env={"STICKWELL_LAUNCH_JOB": "no-breakaway:" + native_path(folder)})
        self.assertEqual((run.code, run.stdout), (0, "Success\n"), run.lines)
        self.assertEqual(self.cmu32_calls(), ["cmu32 %s -> 0" % UPDATE_CALL, "cmu32 %s -> 0" % HID_CALL])
        self.assertEqual(run.lines.count(JOB_LINE), 1, run.lines)
        self.assertLess(run.lines.index(JOB_LINE), run.lines.index("Output:"))


if __name__ == "__main__":
    unittest.main()
