"""Every fault of the outside components, one at a time, end to end through
the binary: the runtime library failing at each call, cmu32 failing at each
step, the activity service refusing, resetting, stalling and answering badly,
and the log's folder, name space and device failing. Each row checks the
exit code, the printed lines and the log lines that the fault must leave,
that nothing else is lost, and that no request waits for the transfer
time-out. (How long a run takes is no measure here: under valgrind or on a
loaded machine a good run may take longer than a fixed bound.)"""

import datetime
import errno
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import textwrap
import time
import unittest

from activity import DEFAULT_PORT
from harness import (LOG_NAME, TOOL, TOOL_WRAPPER, WINE, Home, ServiceTestCase, ToolTestCase, drop_file_override,
                     error_line, service_configuration_problem)

RUNTIME = "runtime 7.10.2.500\n"
SUMMARY_NONE = "Internet:yes\nHIDChangeNumber:0\nFirmwareUpdateNumber:0\n"
# libcurl's code for a transfer that ran into its time-out: no row may wait for it.
TIMED_OUT = "CURL error: 28"


def cm_error(condition, function, code):
    """The ERROR line of a failed runtime call, with the runtime's error code."""
    return error_line(condition, function + "; CodeMeterErrorCode: " + code)


STATUS_QUERY = "CodeMeterAPI::CmGetInfo (hCmBox, CM_GEI_BOXSTATUS, &ulBoxStatus, sizeof (ulBoxStatus)) == 0"
BOXINFO_QUERY = "CodeMeterAPI::CmGetInfo (hCmBox, CM_GEI_BOXINFO, &cmBoxInfo, sizeof (cmBoxInfo)) == 0"
FUM_QUERY = ("CodeMeterAPI::CmGetInfo (boxAccess.GetHandle (), CM_GEI_BOXSTATUS, &ulBoxStatus, "
             "sizeof (ulBoxStatus)) == 0")


def file_size_limit(limit):
    """In the child: writes beyond limit bytes fail with EFBIG instead of
    killing the process (SIGXFSZ ignored), as writes to a full disk fail."""
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


@unittest.skipIf(WINE, "the fault matrix drives the Linux build")
class RuntimeFaultTest(ServiceTestCase):
    """The runtime library failing at each of its calls, in turn."""

    def setUp(self):
        super().setUp()
        self.cmu32 = self.home.install_cmu32()

    def reports(self):
        return [r["json"]["Value"] for r in self.service.records() if r["path"] == "/api/report"]

    def test_each_call_failing(self):
        # (name, state, arguments, exit code, standard output, log lines in order, reports as key: value)
        cases = [
            ("subsystem access refused", "last-error -5\nfail subsystem\nstick 3-1 firmware=2.2 firmcodes=104729",
             ["--checkHIDCompatibility"], 101, SUMMARY_NONE,
             [cm_error("!subSystem.IsAccessed ()", "StickwellTool::CheckHIDCompatibility", "-5")], None),
            ("subsystem access refused, change", "last-error -5\nfail subsystem\nstick 3-1 firmware=2.2",
             ["--changeHIDCompatibility"], 101, "",
             [cm_error("!subSystem.IsAccessed ()", "StickwellTool::CheckHIDCompatibility", "-5")], []),
            ("CmGetBoxes fails", "fail boxes\nstick 3-1 firmware=2.2 firmcodes=104729",
             ["--changeHIDCompatibility"], 0, "Success\n", ["No key found.", "Result: Success"], []),
            ("second CmGetBoxes lists more than the room", "extra-boxes 5\nstick 3-1 firmware=2.2 firmcodes=104729\n"
             "stick 3-2 firmware=2.2 status=0x40 firmcodes=104729",
             ["--checkHIDCompatibility"], 0, "Internet:yes\nHIDChangeNumber:1\nFirmwareUpdateNumber:0\n",
             ["HID action for 3-1: Change to HID", "HID action for 3-2: None"], None),
            ("access with the firm code refused", "stick 3-1 firmware=2.2",
             ["--changeHIDCompatibility"], 0, "Success\n", ["Found not relevant key: 3-1", "Result: Success"], []),
            ("access for the FUM test refused", "stick 3-1 firmware=2.2 status=0x00100000 fail=access",
             ["--checkHIDCompatibility"], 0, SUMMARY_NONE, ["Found not relevant key: 3-1"], None),
            ("status query of the FUM test fails", "last-error 7\nstick 3-1 firmware=2.2 fail=status",
             ["--checkHIDCompatibility"], 0, SUMMARY_NONE,
             [cm_error(FUM_QUERY, "StickwellTool::IsFUMMode", "7"), "Found not relevant key: 3-1"], None),
            ("box access of the check refused", "last-error -2147483648\nstick 3-1 firmware=2.2 fail=access",
             ["--handleAllBoxes", "--changeHIDCompatibility"], 1, "",
             [cm_error("boxAccess.GetHandle () == nullptr", "StickwellTool::CheckHIDCompatibility", "-2147483648"),
              "HID action for 3-1: Error"],
             [{"KeyNumber": "3-1", "OriginalVersion": "0.00", "ConversionSuccess": False, "FWUpdate": False}]),
            ("box info query fails", "last-error 2147483647\nstick 3-1 firmware=2.2 firmcodes=104729 fail=boxinfo",
             ["--changeHIDCompatibility"], 1, "",
             [cm_error(BOXINFO_QUERY, "StickwellTool::GetFirmwareVersion", "2147483647"),
              "HID action for 3-1: Error"],
             [{"OriginalVersion": "0.00", "ProgrammedVersion": "0.00", "ConversionSuccess": False}]),
            ("status query of the check fails", "last-error 0\nstick 3-1 firmware=2.2 firmcodes=104729 fail=status",
             ["--checkHIDCompatibility"], 0, SUMMARY_NONE,
             [cm_error(STATUS_QUERY, "StickwellTool::GetHIDMode", "0"), "HID action for 3-1: Error"], None),
            ("runtime version query fails", "fail version\nstick 3-1 firmware=2.2 firmcodes=104729",
             ["--changeHIDCompatibility"], 0, "Success\n", ["HID action for 3-1: Change to HID"],
             [{"DriverVersion": "", "ConversionSuccess": True}]),
        ]
        for name, state, arguments, code, stdout, lines, reports in cases:
            with self.subTest(name):
                self.service.clear_records()
                self.home.write_state(RUNTIME + state + "\n")
                run = self.home.run(*arguments)
                self.assertNotIn(TIMED_OUT, run.lines)
                self.assertEqual((run.code, run.stdout), (code, stdout), run.lines)
                self.assertInOrder(run.lines, lines)
                if reports is not None:
                    got = self.reports()
                    self.assertEqual(len(got), len(reports))
                    for report, expected in zip(got, reports):
                        self.assertEqual({key: report[key] for key in expected}, expected)

    def test_read_back_after_the_update_fails(self):
        # cmu32 updates the firmware, and the stick then refuses access or the
        # box info query: the update still counts, the new version is 0.00.
        for failure, lines in (
                ("access", [cm_error("boxAccess.GetHandle () == nullptr", "StickwellTool::GetFirmwareVersion", "-3")]),
                ("boxinfo", [cm_error(BOXINFO_QUERY, "StickwellTool::GetFirmwareVersion", "-3")])):
            with self.subTest(failure):
                self.service.clear_records()
                self.install_script_cmu32(textwrap.dedent("""\
                    import os, sys
                    state = os.environ["WIBUCM_SIM_STATE"]
                    text = open(state).read()
                    if "--firmware-update" in sys.argv:
                        text = text.replace("firmware=1.0", "firmware=3.0 fail=%s")
                    open(state + ".new", "w").write(text)
                    os.replace(state + ".new", state)
                    print("done")
                    """ % failure))
                self.home.write_state(RUNTIME + "last-error -3\nstick 3-1 firmware=1.0 firmcodes=104729\n")
                run = self.home.run("--changeHIDCompatibility")
                self.assertEqual((run.code, run.stdout), (0, "Success\n"))
                self.assertInOrder(run.lines, ["HID action for 3-1: Firmware update and change to HID",
                                               "Exitcode: 0", "End process."] + lines +
                                   ["Exitcode: 0", "End process.", "Result: Success"])
                [report] = self.reports()
                self.assertEqual((report["ProgrammedVersion"], report["ConversionSuccess"], report["FWUpdate"]),
                                 ("0.00", True, True))

    def install_script_cmu32(self, body):
        self.cmu32.write_text("#!/usr/bin/env python3\n" + body)
        self.cmu32.chmod(0o755)

    def test_cmu32_failing_at_each_step(self):
        old = "stick 3-1 firmware=1.0 firmcodes=104729 update=3.0"
        new = "stick 3-1 firmware=2.2 firmcodes=104729"
        # (name, stick, cmu32 program or None for the stand-in, standard output, log lines in order, report)
        cases = [
            ("firmware update exits 255", old + " exit-firmware=255", None, "SN:3-1 Firmware Error\n",
             ["Exitcode: 255", "Result: SN:3-1 Firmware Error"], (False, False, "0.00")),
            ("switch exits 1 after the update", old + " exit-hid=1", None, "SN:3-1 HID Error\n",
             ["Exitcode: 0", "Exitcode: 1", "Result: SN:3-1 HID Error"], (False, False, "3.00")),
            ("cmu32 killed by a signal", new, "#!/bin/sh\nkill -9 $$\n", "SN:3-1 HID Error\n",
             ["Output:", "", "Exitcode: 137", "End process.", "Result: SN:3-1 HID Error"], (False, False, "0.00")),
            ("cmu32 cannot be started", old, "not a program\n", "SN:3-1 Firmware Error\n",
             [error_line("::CreateProcessW ( nullptr, commandV.get (), nullptr, nullptr, TRUE, 0 , nullptr, "
                         "(LPCWSTR) nullptr, &si, ptrPi) == FALSE", "StickwellTool::CallCreateProcess"),
              "\t8", "Result: SN:3-1 Firmware Error"], (False, False, "0.00")),
            ("cmu32 writes only to standard error", new, "#!/bin/sh\necho failed >&2\nexit 3\n",
             "SN:3-1 HID Error\n", ["Output:", "", "Exitcode: 3", "End process."], (False, False, "0.00")),
        ]
        for name, stick, program, stdout, lines, report in cases:
            with self.subTest(name):
                if name == "cmu32 cannot be started" and TOOL_WRAPPER:
                    # Under valgrind posix_spawn cannot tell that the program did not start.
                    continue
                self.service.clear_records()
                self.cmu32 = self.home.install_cmu32()
                if program is not None:
                    self.cmu32.write_text(program)
                    self.cmu32.chmod(0o755)
                self.home.write_state(RUNTIME + stick + "\n")
                run = self.home.run("--changeHIDCompatibility")
                self.assertEqual((run.code, run.stdout), (1, stdout), run.lines)
                self.assertInOrder(run.lines, lines)
                [got] = self.reports()
                self.assertEqual((got["ConversionSuccess"], got["FWUpdate"], got["ProgrammedVersion"]), report)

    def test_no_descriptor_left_for_cmu32s_pipe(self):
        # The tool may open only a few descriptors: with the lowest limit that
        # lets it reach cmu32, its output pipe cannot be made, cmu32 never
        # runs, and the stick must end as failed, never as "Success". (How
        # many the tool holds on the way depends on the build, so the limit
        # is raised one by one until a run gets that far.)
        if TOOL_WRAPPER:
            self.skipTest("the wrapper's own descriptors count against the tool's limit")
        if b"__ubsan_handle_" in TOOL.read_bytes():
            self.skipTest("UBSan's checks open files of their own and fail first when no descriptor is left")
        self.cmu32 = self.home.install_cmu32()
        pipe_error = error_line("::CreatePipe (ptrhStdOutRead, ptrhStdOutWrite, &saAttr, 0) == FALSE",
                                "StickwellTool::InitStdOutHandles")
        for limit in range(4, 16):
            self.home.write_state(RUNTIME + "stick 3-1 firmware=2.2 firmcodes=104729\n")
            hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
            run = self.home.run("--changeHIDCompatibility",
                                preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard)))
            if any(pipe_error.fullmatch(line) for line in run.lines):
                break
        else:
            self.fail("no limit up to 15 descriptors made the pipe fail:\n" + "\n".join(run.lines))
        self.assertEqual((run.code, run.stdout), (1, "SN:3-1 HID Error\n"), run.lines)
        self.assertInOrder(run.lines, ["HID action for 3-1: Change to HID", re.compile("Start process: .*"),
                                       pipe_error, "\t%d" % errno.EMFILE, "Result: SN:3-1 HID Error"])
        self.assertNotIn("Output:", run.lines)
        self.assertFalse(any(call.startswith("cmu32 ") for call in self.home.calls()))

    def test_large_cmu32_output_is_logged_whole(self):
        self.home.write_state(RUNTIME + "cmu32-output 300000\nstick 3-1 firmware=2.2 firmcodes=104729\n")
        run = self.home.run("--changeHIDCompatibility")
        self.assertEqual((run.code, run.stdout), (0, "Success\n"))
        output = run.lines[run.lines.index("Output:") + 1:run.lines.index("Exitcode: 0")]
        # The stand-in's filler (lines of 63 dots; 300000 = 4687 * 64 + 32) runs
        # into its own first line: every byte is there, none twice.
        self.assertEqual(output[:4687], ["." * 63] * 4687)
        self.assertEqual(output[4687:], ["." * 32 + "CodeMeter Universal Support Tool (stand-in)", "CmStick 3-1",
                                         "Communication set to HID", "Done", ""])

    def assertInOrder(self, lines, expected):
        """Each expected line (str or pattern) occurs after the one before it."""
        at = 0
        for want in expected:
            for index in range(at, len(lines)):
                line = lines[index]
                if (line == want) if isinstance(want, str) else want.fullmatch(line):
                    at = index + 1
                    break
            else:
                self.fail("%r not found in order in:\n%s" % (want, "\n".join(lines)))


@unittest.skipIf(WINE, "the fault matrix drives the Linux build")
class ServiceFaultTest(ServiceTestCase):
    """The activity service failing in every way it can, for the health check
    and for the report; neither changes the counts, the result or the code."""

    def setUp(self):
        super().setUp()
        self.home.install_cmu32()

    def test_health_check_and_report_under_each_fault(self):
        def wrong(status):
            return ["HTTP response:", ".*", "HTTP status code wrong: %d" % status]

        # (control, the lines the request leaves from its answer on, health verdict)
        cases = [
            ({"reset": True}, [r"CURL error: \d+"], False),
            ({"stall": 2.5}, ["HTTP response:", ".*", "HTTP request ok."], True),
            ({"status": 103}, ["CURL error: 52"], False),
            ({"status": 201}, wrong(201), False),
            ({"status": 204}, ["HTTP response: empty", "HTTP status code wrong: 204"], False),
            ({"status": 302, "redirect": "/api/HealthCheck"}, wrong(302), False),
            ({"status": 404}, wrong(404), False),
            ({"status": 500, "body": "failed"}, ["HTTP response:", "failed", "HTTP status code wrong: 500"], False),
            ({"status": 503}, wrong(503), False),
            ({"emptyBody": True}, ["HTTP response: empty", "HTTP request ok."], True),
            ({"body": "\u0000hidden"}, ["HTTP response: empty", "HTTP request ok."], True),
            ({"chunks": ["ab", "\u0000c", "d"], "chunkDelay": 0.05}, ["HTTP response:", "abd", "HTTP request ok."],
             True),
        ]
        self.home.write_state(RUNTIME + "stick 3-1 firmware=2.2 firmcodes=104729\n")
        for control, lines, healthy in cases:
            with self.subTest(control=control):
                self.service.set_control(**control)
                self.home.write_state(RUNTIME + "stick 3-1 firmware=2.2 firmcodes=104729\n")
                started = time.monotonic()
                check = self.home.run("--checkHIDCompatibility")
                change = self.home.run("--changeHIDCompatibility")
                self.assertNotIn(TIMED_OUT, check.lines + change.lines)
                self.assertEqual((check.code, check.stdout),
                                 (0, "Internet:%s\nHIDChangeNumber:1\nFirmwareUpdateNumber:0\n"
                                  % ("yes" if healthy else "no")))
                self.assertEqual((change.code, change.stdout), (0, "Success\n"))
                for run, path in ((check, "/api/HealthCheck"), (change, "/api/report")):
                    at = run.lines.index("HTTP request: https://localhost:%d%s" % (DEFAULT_PORT, path))
                    answer = [line for line in run.lines[at:] if not line.startswith(("== ", "<= ", "=> "))]
                    start = next(i for i, line in enumerate(answer)
                                 if line.startswith(("HTTP response", "CURL error", "HTTP status")))
                    self.assertGreaterEqual(len(answer) - start, len(lines), answer)
                    for want, line in zip(lines, answer[start:]):
                        self.assertRegex(line, "^(%s)$" % want)
                if "stall" in control:
                    self.assertGreaterEqual(time.monotonic() - started, 2 * control["stall"])
                self.assertIn("status=0x00000040", self.home.state_file.read_text())


@unittest.skipIf(WINE, "the fault matrix drives the Linux build")
class RefusedServiceTest(ToolTestCase):
    """Nothing listens on the service's port: the connection is refused."""

    def setUp(self):
        # Only where the test endpoint is the local service's port: elsewhere
        # (a placeholder host) the failure is a different one.
        problem = service_configuration_problem()
        if problem:
            self.skipTest(problem)
        super().setUp()

    def test_refused_connection(self):
        with socket.socket() as probe:
            if probe.connect_ex(("127.0.0.1", DEFAULT_PORT)) == 0:
                self.skipTest("another test's service holds port %d" % DEFAULT_PORT)
        self.home.set_test_mode()
        self.home.install_cmu32()
        self.home.write_state(RUNTIME + "stick 3-1 firmware=2.2 firmcodes=104729\n")
        check = self.home.run("--checkHIDCompatibility")
        change = self.home.run("--changeHIDCompatibility")
        self.assertEqual((check.code, check.stdout), (0, "Internet:no\nHIDChangeNumber:1\nFirmwareUpdateNumber:0\n"))
        self.assertEqual((change.code, change.stdout), (0, "Success\n"))
        for run in (check, change):
            self.assertIn("CURL error: 7", run.lines)
            self.assertFalse(any(line.startswith("HTTP response") for line in run.lines))


@unittest.skipIf(WINE, "the fault matrix drives the Linux build")
class LogFaultTest(ToolTestCase):
    """The log cannot be written: the run goes on and prints as always."""

    def setUp(self):
        super().setUp()
        self.home.write_state(RUNTIME + "stick 3-1 firmware=2.2 firmcodes=104729\n")

    def check(self, home=None, **options):
        # The service is asked through a proxy that refuses at once, so no
        # service is needed and no network is waited for.
        proxy = "http://127.0.0.1:1"
        env = {"https_proxy": proxy, "HTTPS_PROXY": proxy, "no_proxy": None, "NO_PROXY": None}
        return (home or self.home).run("--checkHIDCompatibility", env=env, **options)

    def check_run(self, run):
        self.assertEqual((run.code, run.stdout), (0, "Internet:no\nHIDChangeNumber:1\nFirmwareUpdateNumber:0\n"))

    def test_log_folder_unwritable(self):
        self.home.log_folder.mkdir(parents=True)
        self.home.log_folder.chmod(0o500)
        run = self.check(preexec_fn=drop_file_override)
        self.check_run(run)
        self.assertEqual(list(self.home.log_folder.iterdir()), [])

    def test_all_hundred_names_taken(self):
        # Every candidate name of this second and the next few is taken, in all
        # forms. A run slow enough (valgrind) to start after those seconds finds
        # a free name and shows nothing: it is tried again with more of them.
        for window in (6, 30, 120):
            home = Home()
            self.addCleanup(home.cleanup)
            home.write_state(RUNTIME + "stick 3-1 firmware=2.2 firmcodes=104729\n")
            home.log_folder.mkdir(parents=True)
            now = datetime.datetime.now(datetime.timezone.utc)
            stamps = set()
            taken = []
            # Home.cleanup changes modes along the tree; links are removed before it.
            self.addCleanup(lambda taken=taken: [name.unlink() for name in taken if name.is_symlink()])
            for offset in range(window):
                stamp = (now + datetime.timedelta(seconds=offset)).strftime("%Y-%m-%d-%H.%M.%S")
                stamps.add(stamp)
                for n in range(100):
                    name = home.log_folder / ("KVStickwell-UTC%s%s.log" % (stamp, "-%d" % n if n else ""))
                    if n % 3 == 1:
                        name.mkdir()
                    elif n % 3 == 2:
                        name.symlink_to(home.root / "nowhere")
                    else:
                        name.write_bytes(b"earlier")
                    taken.append(name)
            run = self.check(home)
            if run.log_path is None or LOG_NAME.fullmatch(run.log_path.name).group(1) in stamps:
                break
        self.check_run(run)
        self.assertIsNone(run.log_path)
        self.assertEqual(sorted(home.log_folder.iterdir()), sorted(taken))
        self.assertFalse((home.root / "nowhere").exists())
        self.assertTrue(all(name.read_bytes() == b"earlier" for name in taken if name.is_file()))

    def test_log_write_fails(self):
        # The file size limit makes each write past 200 bytes fail as on a full disk.
        run = self.check(preexec_fn=file_size_limit(200))
        self.check_run(run)
        self.assertIsNotNone(run.log_path)
        self.assertLessEqual(len(run.log_bytes), 200)
        self.assertTrue(run.log_bytes.startswith(b"Start KESTRAVOND Stickwell tool ("), run.log_bytes)

    def test_log_on_a_full_device(self):
        # A tiny tmpfs, filled up, mounted as the log folder in a mount namespace of the run's own.
        namespace = ["unshare", "--mount"] if os.geteuid() == 0 else ["unshare", "--map-root-user", "--mount"]
        if shutil.which("unshare") is None or subprocess.run(namespace + ["true"], capture_output=True).returncode:
            self.skipTest("no mount namespace for a full device here")
        self.home.log_folder.mkdir(parents=True)
        script = ('mount -t tmpfs -o size=64k stickwell-full "$0" && '
                  '(dd if=/dev/zero of="$0/fill" bs=4k 2>/dev/null; true) && "$@"; '
                  'code=$?; ls -l "$0" | grep KVStickwell-UTC >&2; exit $code')
        run = self.check(prefix=namespace + ["sh", "-c", script, str(self.home.log_folder)])
        self.check_run(run)
        # The tool made its log on the full device; nothing of it could be written.
        listed = [line.split() for line in run.stderr.splitlines() if "KVStickwell-UTC" in line]
        self.assertEqual(len(listed), 1, run.stderr)
        self.assertEqual(listed[0][4], "0", run.stderr)


if __name__ == "__main__":
    unittest.main()
