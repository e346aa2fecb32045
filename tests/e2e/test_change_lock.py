"""The machine-wide change lock as other accounts and the system meet it:
where it lives, that every cmu32 call happens while its run holds it, that a
lock file another account made makes change runs wait or fail but is never
skipped, also when it is replaced while held; under Wine the Global\\ mutex,
and a holder killed while another run waits for it (the mutex is left
abandoned, which counts as free, and the run then waits for the holder's
cmu32).

The lock folders of the POSIX tests are the test's own (a mount namespace);
the lock's abstract socket name is the machine's (the network namespace is
shared, so that the tool reaches the local activity service, but for one
run that has a network namespace of its own): a run of the machine's own
that holds it makes these runs wait a while, never fail.

What Wine cannot show: a mutex that another account made first with a
security descriptor that refuses this account (Wine does not enforce
descriptors, so opening an existing mutex after an access-denied create is
never reached under it)."""

import errno
import fcntl
import os
import re
import shutil
import subprocess
import threading
import unittest
from contextlib import contextmanager
from pathlib import Path

from harness import TOOL, WINE, native_path, wait_until
from outbox import RUNTIME, OutboxTestCase, stick_lines

LOCK_NAME = "KVStickwellTool-change"
LOCK_FILE = "/run/lock/" + LOCK_NAME + ".lock"
LOCK_MUTEX = "Global\\" + LOCK_NAME
WAITING = "Another change run is working; waiting for it to end."
CHILD_WAITING = re.compile(r"A cmu32 that an earlier change run started is still working \(process \d+\); "
                           r"waiting for it to end\.")
# Made-up accounts without a passwd entry: the one that made the lock file
# and the one that runs the tool.
OWNER, RUNNER = 61001, 61002
# Three sticks that take four cmu32 calls, 200 ms each.
THREE_STICKS = (RUNTIME + "cmu32-delay 200\n" + stick_lines(1, 2) +
                "stick 3-3 firmware=1.30 firmcodes=104729 update=4.5\n")
THREE_STICKS_CALLS = ["--serial 3-1 --set-config-disk HidCommunication",
                      "--serial 3-2 --set-config-disk HidCommunication",
                      "--serial 3-3 --firmware-update",
                      "--serial 3-3 --set-config-disk HidCommunication"]


def log_lines(path):
    line_end = "\r\n" if WINE else "\n"
    return path.read_bytes().decode("utf-8").split(line_end)[:-1]


class ChangeLockCase(OutboxTestCase):
    """Helpers: wait for a line of a run's log or of the call log, end the
    runs a failed test started."""

    def wait_for(self, condition, what, process=None):
        wait_until(condition, what, process)

    def end_if_running(self, process, program=None):
        """For a test that failed half-way: no started run outlives it."""
        if process.poll() is None:
            self.home.kill_tool(process, program)

    def new_log(self, before):
        """The log file a run started after the listing before made (or None)."""
        new = sorted(set(self.home.log_files()) - set(before))
        return new[0] if new else None

    def log_shows(self, before, line):
        path = self.new_log(before)
        return path is not None and line in log_lines(path)

    def cmu32_began(self):
        return any(call.startswith("cmu32 begin") for call in self.home.calls())

    def work_log_env(self):
        """The setting that makes each cmu32 record when it begins and when
        its work is done (simulator/README.md)."""
        return {"WIBUCM_SIM_CMU32_WORKLOG": native_path(self.home.root / "cmu32-work.txt")}

    def assertNoOverlap(self, expected):
        """The cmu32 calls of the work log, each begun after the one before
        was done: never two at work at once."""
        work_log = self.home.root / "cmu32-work.txt"
        self.assertEqual(work_log.read_text().splitlines() if work_log.exists() else [],
                         [line for call in expected for line in ("begin " + call, "end " + call)])

    def assertTookTurns(self, expected):
        """cmu32 ran the expected calls one after another, each while the lock
        was held (begin, the look at the lock, end)."""
        cmu32 = [call for call in self.home.calls() if call.startswith("cmu32 ")]
        self.assertEqual(cmu32, [line for call in expected for line in (
            "cmu32 begin " + call, "cmu32 lock held " + call, "cmu32 " + call + " -> 0")])


class PrivateLockFolders:
    """A mount namespace of the test's own in which /run/lock and /tmp are
    empty folders, sticky and world-writable as the system's, and the Home's
    folder is the same as outside: the test owns the lock files there, while
    the machine's, which other runs on the machine use, stay untouched. The
    tool is run in it through prefix(); the test reaches its files through
    /proc/<pid>/root."""

    def __init__(self, home_root):
        # /tmp is covered from its own folder, so that the folders of the test
        # that lie in the old /tmp (the Home, and a build or checkout folder
        # there: the tool, the stand-ins, valgrind's logs) can still be
        # reached by their relative names and bound into the new /tmp (-c:
        # mount would otherwise make the name absolute, the new /tmp's). Only
        # those folders are bound: the lock file names of the old /tmp stay
        # outside.
        script = ('cd /tmp && mount -t tmpfs -o mode=1777 stickwell-lock /run/lock && '
                  'mount -t tmpfs -o mode=1777 stickwell-tmp /tmp && '
                  'for name; do mkdir -p "/tmp/$name" && mount -c --bind "$name" "/tmp/$name" || exit 1; done && '
                  'echo ready && exec cat')
        self.process = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
             *self.folders_in_tmp(home_root)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        ready = self.process.stdout.readline()
        if ready != b"ready\n":
            self.close()
            raise AssertionError("the mount namespace was not made: %r" % ready)
        root = Path("/proc/%d/root" % self.process.pid)
        self.run_lock = root / "run" / "lock"
        self.tmp = root / "tmp"

    @staticmethod
    def folders_in_tmp(home_root):
        """The names of /tmp's own folders that the Home or a path of the
        test's environment lies in."""
        paths = [str(Path(home_root).resolve())]
        for value in os.environ.values():
            paths += re.findall(r"(?<![\w./-])/tmp/[^/\s:;=]+", value)
        names = set()
        for path in paths:
            parts = Path(path).parts
            if len(parts) > 2 and parts[:2] == ("/", "tmp") and (Path("/tmp") / parts[2]).is_dir():
                names.add(parts[2])
        return sorted(names)

    def prefix(self, uid=None):
        command = ["nsenter", "--mount=/proc/%d/ns/mnt" % self.process.pid, "--"]
        if uid is not None:
            command += ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"]
        return command

    def close(self):
        # The namespace ends with its last process; cat ends at the end of its input.
        self.process.stdin.close()
        self.process.wait(timeout=60)


@contextmanager
def holding_flock(path):
    descriptor = os.open(path, os.O_RDONLY | os.O_CREAT, 0o644)
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX)
        yield
    finally:
        os.close(descriptor)


@unittest.skipIf(WINE, "the lock file of POSIX systems")
class ChangeLockFileTest(ChangeLockCase):

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("needs root: runs as other accounts in a mount namespace")
        if not Path("/run/lock").is_dir():
            self.skipTest("this machine has no /run/lock")
        folders = PrivateLockFolders(self.home.root)
        self.addCleanup(folders.close)
        self.folders = folders
        self.lock_file = folders.run_lock / (LOCK_NAME + ".lock")

    def give_home(self, uid):
        for folder, dirs, files in os.walk(self.home.root):
            for name in [folder, *(os.path.join(folder, entry) for entry in dirs + files)]:
                os.lchown(name, uid, uid)

    def plant_lock_file(self, owner, mode):
        self.lock_file.write_text("")
        os.chown(self.lock_file, owner, owner)
        os.chmod(self.lock_file, mode)

    def change_as(self, uid, **options):
        self.give_home(uid)
        return self.change(prefix=self.folders.prefix(uid), env={"WIBUCM_SIM_CMU32_LOCK": LOCK_FILE}, **options)

    def test_the_lock_is_the_file_in_run_lock(self):
        # /run/lock is the same for every process, services with a private
        # /tmp included: a lock held there makes the run wait, one held on the
        # same name in /tmp does not.
        for folder, waits in ((self.folders.run_lock, True), (self.folders.tmp, False)):
            with self.subTest(folder=folder.name):
                self.home.write_state(RUNTIME + stick_lines(1))
                before = self.home.log_files()
                runs = []
                with holding_flock(folder / (LOCK_NAME + ".lock")):
                    thread = threading.Thread(target=lambda: runs.append(self.change(prefix=self.folders.prefix())))
                    thread.start()
                    if waits:
                        self.wait_for(lambda: self.log_shows(before, WAITING) or not thread.is_alive(),
                                      "the waiting line")
                    else:
                        thread.join()
                thread.join()
                [run] = runs
                self.assertEqual((run.code, run.stdout), (0, "Success\n"), run.lines)
                self.assertEqual(WAITING in run.lines, waits, run.lines)

    def test_a_lock_file_another_account_made_unreadable_stops_the_change(self):
        # A lock that cannot be had is never skipped: no stick is listed or
        # worked on, nothing is printed, the run fails, the log says why.
        # (Where fs.protected_regular is on, an O_CREAT open of another
        # account's file fails the same way, even for a readable file.)
        self.plant_lock_file(OWNER, 0o600)
        state = RUNTIME + stick_lines(1)
        self.home.write_state(state)
        run = self.change_as(RUNNER)
        self.assertEqual((run.code, run.stdout), (1, ""), run.lines)
        self.assertEqual(self.home.calls(), [])
        self.assertEqual(self.home.state_file.read_text(), state)
        self.assertEqual(self.report_records(), [])
        lines = self.assertFrame(run, ["--changeHIDCompatibility"])
        self.assertTrue(any(line.startswith("ERROR: ") and "StickwellTool::ChangeHIDCompatibility" in line
                            for line in lines), lines)
        self.assertTrue(any(line.startswith("\t") and LOCK_FILE in line and str(errno.EACCES) in line.split()
                            for line in lines), lines)
        self.assertNotIn("Result: Success", lines)
        self.assertEqual((self.lock_file.stat().st_uid, self.lock_file.stat().st_mode & 0o777), (OWNER, 0o600))

    def test_a_lock_file_another_account_made_readable_makes_runs_take_turns(self):
        self.plant_lock_file(OWNER, 0o644)
        self.home.write_state(THREE_STICKS)
        self.give_home(RUNNER)
        runs = []
        first = threading.Thread(target=lambda: runs.append(self.change_as(RUNNER)))
        first.start()
        self.wait_for(lambda: self.cmu32_began() or not first.is_alive(), "cmu32 of the first run")
        second = threading.Thread(target=lambda: runs.append(self.change_as(RUNNER)))
        second.start()
        first.join()
        second.join()
        self.assertEqual([(r.code, r.stdout) for r in runs], [(0, "Success\n")] * 2)
        self.assertTookTurns(THREE_STICKS_CALLS)
        # The second waited and then found the sticks converted. (Runs at once
        # cannot tell their logs apart by time: the second is the one that
        # found nothing to do.)
        [second] = [lines for lines in self.home.all_log_lines() if "HID action for 3-3: None" in lines]
        self.assertIn(WAITING, second)
        self.assertEqual((self.lock_file.stat().st_uid, self.lock_file.stat().st_mode & 0o777), (OWNER, 0o644))

    def replace_lock_file_while_held(self, second_prefix):
        """The file's owner or root removes the lock file while a run holds
        its flock and makes it anew; a second run, started then with
        second_prefix, locks the new file. Its cmu32 never works beside the
        holder's, which works at a gate meanwhile."""
        gate = self.home.root / "cmu32-gate"
        self.home.write_state(RUNTIME + stick_lines(1, 2))
        runs = []
        holder = threading.Thread(target=lambda: runs.append(self.change(
            prefix=self.folders.prefix(), env={"WIBUCM_SIM_CMU32_GATE": str(gate), **self.work_log_env()})))
        # A test that fails half-way opens the gate and lets the run end
        # before its folders go: a cmu32 in the namespace may not see them go.
        self.addCleanup(holder.join)
        self.addCleanup(gate.write_text, "")
        holder.start()
        self.wait_for(lambda: self.cmu32_began() or not holder.is_alive(), "cmu32 of the holder")
        self.lock_file.unlink()
        self.lock_file.write_text("")
        before = self.home.log_files()
        second = threading.Thread(target=lambda: runs.append(self.change(prefix=[*self.folders.prefix(),
                                                                                  *second_prefix],
                                                                          env=self.work_log_env())))
        second.start()
        self.wait_for(lambda: self.log_shows(before, WAITING) or not second.is_alive(), "the waiting line")
        gate.write_text("")
        holder.join()
        second.join()
        self.assertEqual([(r.code, r.stdout) for r in runs], [(0, "Success\n")] * 2)
        self.assertNoOverlap(["--serial 3-1 --set-config-disk HidCommunication",
                              "--serial 3-2 --set-config-disk HidCommunication"])
        [waited] = [lines for lines in self.home.all_log_lines() if WAITING in lines]
        self.assertIn("HID action for 3-2: None", waited)

    def test_a_lock_file_replaced_while_held_lets_no_second_run_in(self):
        self.replace_lock_file_while_held([])

    def test_a_lock_file_replaced_while_held_lets_no_run_of_another_network_namespace_in(self):
        # The second run has an abstract socket name of its own there, and
        # no route to the activity service: its report waits in the outbox.
        self.replace_lock_file_while_held(["unshare", "--net"])

    def test_a_lock_file_made_under_a_strict_umask_serves_other_accounts(self):
        self.home.write_state(RUNTIME + "cmu32-delay 1\n" + stick_lines(1))
        run = self.change_as(OWNER, preexec_fn=lambda: os.umask(0o077))
        self.assertEqual((run.code, run.stdout), (0, "Success\n"), run.lines)
        self.assertEqual((self.lock_file.stat().st_uid, self.lock_file.stat().st_mode & 0o777), (OWNER, 0o644))
        self.home.write_state(RUNTIME + "cmu32-delay 1\n" + stick_lines(2))
        run = self.change_as(RUNNER)
        self.assertEqual((run.code, run.stdout), (0, "Success\n"), run.lines)
        self.assertTookTurns(["--serial 3-1 --set-config-disk HidCommunication",
                              "--serial 3-2 --set-config-disk HidCommunication"])


@unittest.skipUnless(WINE, "the Windows mutex")
class ChangeLockMutexTest(ChangeLockCase):

    def test_the_lock_is_the_global_mutex(self):
        # Global\ is one namespace for every session and account; a mutex in
        # Local\ would keep out only the runs of the same session.
        self.home.write_state(THREE_STICKS)
        run = self.change(env={"WIBUCM_SIM_CMU32_LOCK": LOCK_MUTEX})
        self.assertEqual((run.code, run.stdout), (0, "Success\n"), run.lines)
        self.assertTookTurns(THREE_STICKS_CALLS)

    def test_a_run_waiting_when_the_holder_is_killed_takes_the_lock(self):
        # The holder is a copy of the tool under another name, so that
        # taskkill ends it alone; its cmu32 waits at a gate that stays shut.
        holder_tool = self.home.root / "holder" / "KVStickwellHolder.exe"
        holder_tool.parent.mkdir()
        shutil.copy2(TOOL, holder_tool)
        gate = self.home.root / "cmu32-gate"
        self.addCleanup(gate.write_text, "")
        self.home.write_state(RUNTIME + stick_lines(1))
        holder = self.home.start("--changeHIDCompatibility", program=holder_tool,
                                 env={"WIBUCM_SIM_CMU32_GATE": native_path(gate), **self.work_log_env()})
        self.addCleanup(self.end_if_running, holder, holder_tool)
        self.wait_for(self.cmu32_began, "cmu32 of the holder", holder)

        before = self.home.log_files()
        runs = []
        waiting = threading.Thread(target=lambda: runs.append(self.change(
            env={"WIBUCM_SIM_CMU32_LOCK": LOCK_MUTEX, **self.work_log_env()})))
        waiting.start()
        self.wait_for(lambda: self.log_shows(before, WAITING) or not waiting.is_alive(), "the waiting line")
        # Killed while the other run waits: the mutex is left abandoned, and
        # the holder's cmu32 still works. The waiting run takes the mutex,
        # then waits for that cmu32, and finds the stick converted.
        self.home.kill_tool(holder, holder_tool)
        self.wait_for(lambda: any(CHILD_WAITING.fullmatch(line) for line in log_lines(self.new_log(before)))
                      or not waiting.is_alive(), "the wait for the holder's cmu32")
        gate.write_text("")
        waiting.join()
        [run] = runs
        self.assertEqual((run.code, run.stdout), (0, "Success\n"), run.lines)
        self.assertIn(WAITING, run.lines)
        self.assertEqual(len([line for line in run.lines if CHILD_WAITING.fullmatch(line)]), 1, run.lines)
        self.assertIn("HID action for 3-1: None", run.lines)
        self.assertNoOverlap(["--serial 3-1 --set-config-disk HidCommunication"])


if __name__ == "__main__":
    unittest.main()
