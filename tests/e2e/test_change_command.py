"""The change command end to end: the check, cmu32 runs through the stand-in,
the read-back of the firmware, the activity reports and the printed result."""

import json
import os
import re
import signal
import unittest

from harness import OS_NAME, WINE, ServiceTestCase, error_line, native_path

RUNTIME = "runtime 7.10.2.500\n"
REPORT_KEYS = ["OS", "Converter", "HotFixType", "HotFixVersion", "DriverVersion", "KeyNumber",
               "OriginalVersion", "ProgrammedVersion", "ConversionSuccess", "FWUpdate"]


class ChangeCommandTest(ServiceTestCase):

    def setUp(self):
        super().setUp()
        self.cmu32 = self.home.install_cmu32()

    def change(self, *extra, **options):
        return self.home.run("--changeHIDCompatibility", *extra, **options)

    def cmu_calls(self):
        return [call for call in self.home.calls() if call.startswith("cmu32 ")]

    def reports(self):
        records = [r for r in self.service.records() if r["path"] == "/api/report"]
        for record in records:
            self.assertEqual(record["method"], "POST")
            self.assertTrue(record["jsonValid"], record["body"])
            self.assertEqual(record["json"]["Key"], "HIDConversion")
            self.assertEqual(list(record["json"]["Value"]), REPORT_KEYS)
        return [r["json"]["Value"] for r in records]

    def command_line(self, stick, argument):
        return '"%s" --serial %s %s' % (native_path(self.cmu32), stick, argument)

    def test_nothing_to_change(self):
        for state in ("", RUNTIME + "stick 3-1 firmware=2.2 status=0x40 firmcodes=104729\n"
                              "stick 1-2 firmware=1.0 firmcodes=104729\n"):
            with self.subTest(state=state):
                self.home.write_state(state)
                run = self.change()
                self.assertEqual((run.code, run.stdout), (0, "Success\n"))
                self.assertEqual(self.cmu_calls(), [])
                self.assertEqual(self.reports(), [])
                self.assertEqual(run.lines[-2], "Result: Success")
        # The change command never asks for the service's health.
        self.assertEqual(self.service.records(), [])

    def test_switch_to_hid(self):
        self.home.write_state(RUNTIME + "stick 3-1002 firmware=2.2 firmcodes=104729\n")
        run = self.change()
        self.assertEqual((run.code, run.stdout), (0, "Success\n"))
        self.assertEqual(self.cmu_calls(), ["cmu32 --serial 3-1002 --set-config-disk HidCommunication -> 0"])
        lines = run.lines
        start = lines.index("Start process: " + self.command_line("3-1002", "--set-config-disk HidCommunication"))
        self.assertEqual(lines[start + 1], "Output:")
        end = lines.index("End process.", start)
        self.assertEqual(lines[end - 1], "Exitcode: 0")
        self.assertGreater(end - 1, start + 2, "cmu32's output is logged")
        report = lines.index("HTTP request: https://localhost:48443/api/report", end)
        self.assertEqual(lines[report + 1], "Post data:")
        self.assertEqual(lines[-2], "Result: Success")
        self.assertEqual(self.reports(), [{
            "OS": OS_NAME, "Converter": "KVStickwellTool", "HotFixType": "", "HotFixVersion": "",
            "DriverVersion": "7.10.2.500", "KeyNumber": "3-1002", "OriginalVersion": "2.02",
            "ProgrammedVersion": "0.00", "ConversionSuccess": True, "FWUpdate": False}])
        self.assertIn("status=0x00000040", self.home.state_file.read_text())

    def test_firmware_update_then_switch(self):
        self.home.write_state(RUNTIME + "stick 3-1003 firmware=1.30 firmcodes=104729 update=4.5\n")
        run = self.change("--hotfixVersion", "MURAVANT27")
        self.assertEqual((run.code, run.stdout), (0, "Success\n"))
        self.assertEqual(self.cmu_calls(), ["cmu32 --serial 3-1003 --firmware-update -> 0",
                                            "cmu32 --serial 3-1003 --set-config-disk HidCommunication -> 0"])
        # The firmware is read back between the two runs.
        calls = self.home.calls()
        between = calls[calls.index(self.cmu_calls()[0]) + 1:calls.index(self.cmu_calls()[1])]
        self.assertTrue(any(call.startswith("CmGetInfo") and "query=1 " in call for call in between), between)
        self.assertEqual(self.reports(), [{
            "OS": OS_NAME, "Converter": "KVStickwellTool", "HotFixType": "MV", "HotFixVersion": "MURAVANT 27",
            "DriverVersion": "7.10.2.500", "KeyNumber": "3-1003", "OriginalVersion": "1.30",
            "ProgrammedVersion": "4.05", "ConversionSuccess": True, "FWUpdate": True}])
        # The body is the tool's template, tabs and all.
        body = [r for r in self.service.records() if r["path"] == "/api/report"][0]["body"]
        self.assertTrue(body.startswith('{\n\t"Key": "HIDConversion",\n\t\t"Value" : {\n\t\t"OS": "%s",\n' % OS_NAME), body)
        self.assertTrue(body.endswith('\t\t\t"FWUpdate" : true\n\t}\n}'), body)

    @unittest.skipIf(WINE, "POSIX signal dispositions and descriptors")
    def test_parent_that_ignores_sigchld(self):
        # Deployment agents and init scripts start programs with SIGCHLD
        # ignored, other signals ignored or blocked, and descriptors of their
        # own; cmu32 must get none of it, and its exit codes must arrive.
        def hostile_parent():
            signal.signal(signal.SIGCHLD, signal.SIG_IGN)
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
        inheritance = self.home.root / "inheritance.txt"
        self.home.write_state(RUNTIME + "stick 3-1003 firmware=1.30 firmcodes=104729 update=4.5\n")
        run = self.change(preexec_fn=hostile_parent, env={"WIBUCM_SIM_INHERITLOG": str(inheritance)})
        self.assertEqual((run.code, run.stdout), (0, "Success\n"))
        self.assertEqual(self.cmu_calls(), ["cmu32 --serial 3-1003 --firmware-update -> 0",
                                            "cmu32 --serial 3-1003 --set-config-disk HidCommunication -> 0"])
        self.assertEqual(run.lines.count("Exitcode: 0"), 2)
        # Only standard input, output and error: not the log file, not the
        # pipe's read end. No signal blocked or ignored, but glibc's own 32
        # and 33 (thread cancellation, set*id), which posix_spawn cannot reset,
        # and SIGPIPE (13), so that a killed tool's pipe cannot end cmu32.
        lines = inheritance.read_text().splitlines()
        self.assertEqual(len(lines), 2, lines)
        for line in lines:
            fds, ignored, blocked = re.fullmatch(r"cmu32 fds=(\S+) ignored=([0-9a-f]+) blocked=([0-9a-f]+)", line).groups()
            self.assertEqual((fds, int(ignored, 16) & ~0x180000000, int(blocked, 16)), ("0,1,2", 1 << (signal.SIGPIPE - 1), 0), line)
        [report] = self.reports()
        self.assertEqual((report["ConversionSuccess"], report["FWUpdate"]), (True, True))

    def test_failing_steps(self):
        cases = [
            # (stick, cmu32 calls, printed line, report values)
            ("stick 3-7 firmware=2.1 firmcodes=104729 update=3.0 exit-firmware=5",
             ["--firmware-update -> 5"], "SN:3-7 Firmware Error",
             {"ProgrammedVersion": "0.00", "ConversionSuccess": False, "FWUpdate": False}),
            ("stick 3-7 firmware=2.1 firmcodes=104729 update=3.0 exit-hid=4",
             ["--firmware-update -> 0", "--set-config-disk HidCommunication -> 4"], "SN:3-7 HID Error",
             {"ProgrammedVersion": "3.00", "ConversionSuccess": False, "FWUpdate": False}),
            ("stick 3-7 firmware=2.2 firmcodes=104729 exit-hid=1",
             ["--set-config-disk HidCommunication -> 1"], "SN:3-7 HID Error",
             {"ProgrammedVersion": "0.00", "ConversionSuccess": False, "FWUpdate": False}),
        ]
        for stick, calls, printed, values in cases:
            with self.subTest(stick=stick):
                self.service.clear_records()
                self.home.write_state(RUNTIME + stick + "\n")
                self.home.call_log.unlink(missing_ok=True)
                run = self.change()
                self.assertEqual((run.code, run.stdout), (1, printed + "\n"))
                self.assertEqual(self.cmu_calls(), ["cmu32 --serial 3-7 " + call for call in calls])
                # cmu32 names its failure on its standard error: neither shown nor logged.
                self.assertEqual(run.stderr, "")
                self.assertFalse(any("cmu32: error" in line for line in run.lines), run.lines)
                [report] = self.reports()
                for key, value in values.items():
                    self.assertEqual(report[key], value, key)
                self.assertIn("Result: " + printed, run.lines)

    def test_error_stick_between_two_good_ones(self):
        self.home.write_state(RUNTIME +
                              "stick 3-1 firmware=2.2 firmcodes=104729\n"
                              "stick 3-2 firmware=2.2 firmcodes=104729 fail=status\n"
                              "stick 3-3 firmware=1.0 firmcodes=104729 update=2.2\n")
        run = self.change()
        # Nobody names the Error stick, yet the run is not a success.
        self.assertEqual((run.code, run.stdout), (1, ""))
        self.assertEqual([r["KeyNumber"] for r in self.reports()], ["3-1", "3-2", "3-3"])
        error_report = self.reports()[1]
        self.assertEqual((error_report["OriginalVersion"], error_report["ProgrammedVersion"],
                          error_report["ConversionSuccess"], error_report["FWUpdate"]),
                         ("2.02", "0.00", False, False))
        self.assertEqual(len(self.cmu_calls()), 3)

    def test_cmu32_not_found(self):
        cases = [
            ("cmu32.exe missing", lambda: self.cmu32.unlink(), {},
             [error_line("!IsFileExist (*result)", "StickwellTool::GetCMUPath"),
              "\t" + native_path(self.cmu32)]),
            ("ProgramFiles(x86) unset", lambda: None, {"ProgramFiles(x86)": None},
             [error_line('!GetEnvironmentVar (L"ProgramFiles(x86)", &programFilesX86)',
                         "StickwellTool::GetCMUPath")]),
        ]
        for name, spoil, env, errors in cases:
            with self.subTest(name):
                spoil()
                for state, printed in (("stick 3-1 firmware=2.2 firmcodes=104729\n", ""), ("", "Success\n")):
                    self.home.write_state(RUNTIME + state)
                    run = self.change(env=env)
                    self.assertEqual((run.code, run.stdout), (1, printed))
                    at = [i for i, line in enumerate(run.lines) if line.startswith("ERROR: ")][0]
                    self.assertLines(run.lines[at:at + len(errors) + 1], errors + [
                        error_line("!GetCMUPath (&cmuPath)", "StickwellTool::ChangeHIDCompatibility")])
                    if state:
                        self.assertIn("HID action for 3-1: Change to HID", run.lines)
                    self.assertEqual(self.cmu_calls(), [])
                    self.assertEqual(self.reports(), [])

    def test_runtime_absent(self):
        run = self.change(runtime=False)
        self.assertEqual((run.code, run.stdout), (100, ""))
        self.assertEqual(self.service.records(), [])

    def test_options_in_any_order_and_which_command_runs(self):
        # 3-1 needs a switch to HID; 3-2 lacks the firm code and counts only with --handleAllBoxes.
        state = RUNTIME + "stick 3-1 firmware=2.2 firmcodes=104729\nstick 3-2 firmware=2.2 firmcodes=10\n"
        check = "Internet:yes\nHIDChangeNumber:%d\nFirmwareUpdateNumber:0\n"
        cases = [
            # (arguments, exit code, printed, command logged, sticks switched, hotfix reported)
            (["--checkHIDCompatibility", "--changeHIDCompatibility"], 0, check % 1, "Check", [], None),
            (["--changeHIDCompatibility", "--checkHIDCompatibility"], 0, check % 1, "Check", [], None),
            (["--changeHIDCompatibility", "--hotfixVersion", "fix-a", "--checkHIDCompatibility", "--handleAllBoxes"],
             0, check % 2, "Check", [], None),
            (["--hotfixVersion", "fix-a", "--handleAllBoxes", "--changeHIDCompatibility", "--hotfixVersion", "fix-b"],
             0, "Success\n", "Change", ["3-1", "3-2"], "fix-b"),
            (["--changeHIDCompatibility", "--hotfixVersion", "fix-a", "--hotfixVersion"],
             0, "Success\n", "Change", ["3-1"], "fix-a"),
            (["--changeHIDCompatibility", "--hotfixVersion"], 0, "Success\n", "Change", ["3-1"], ""),
            # The value of --hotfixVersion is never taken as a command.
            (["--hotfixVersion", "--changeHIDCompatibility"], 0, "", None, [], None),
        ]
        for arguments, code, printed, command, switched, hotfix in cases:
            with self.subTest(arguments=arguments):
                self.service.clear_records()
                self.home.write_state(state)
                self.home.call_log.unlink(missing_ok=True)
                run = self.home.run(*arguments)
                self.assertEqual((run.code, run.stdout), (code, printed))
                lines = self.assertFrame(run, arguments)
                commands = [line for line in lines if line.endswith(" HID compatibility")]
                self.assertEqual(commands, ["%s HID compatibility" % command] if command else [])
                self.assertEqual(self.cmu_calls(), ["cmu32 --serial %s --set-config-disk HidCommunication -> 0" % stick
                                                    for stick in switched])
                reports = self.reports()
                self.assertEqual([r["KeyNumber"] for r in reports], switched)
                self.assertTrue(all(r["HotFixVersion"] == hotfix for r in reports), reports)
                health = [r for r in self.service.records() if r["path"] == "/api/HealthCheck"]
                self.assertEqual(len(health), 1 if command == "Check" else 0)

    def test_hotfix_text_is_escaped_for_json(self):
        self.home.write_state(RUNTIME + "stick 3-1 firmware=2.2 firmcodes=104729\n")
        hotfix = 'HF "quoted" back\\slash J\u00fcrgen\ttab'
        run = self.change("--hotfixVersion", hotfix)
        self.assertEqual(run.code, 0)
        [report] = self.reports()
        self.assertEqual(report["HotFixVersion"], hotfix)
        self.assertEqual(report["HotFixType"], "")

    def test_program_files_with_shell_metacharacters_runs_nothing_else(self):
        folder = "PF; touch pwned $(touch pwned2) `touch pwned3` 'q' & x|y"
        if WINE:
            folder = folder.replace("|", "!")  # no Windows path may hold a '|'
        self.cmu32 = self.home.install_cmu32(folder)
        self.home.write_state(RUNTIME + "stick 3-1 firmware=2.2 firmcodes=104729\n")
        cwd = self.home.root / "cwd"
        cwd.mkdir()
        old = os.getcwd()
        os.chdir(cwd)
        try:
            run = self.change()
        finally:
            os.chdir(old)
        self.assertEqual(sorted(os.listdir(cwd)), [])
        self.assertFalse(any("pwned" in name for name in os.listdir(self.home.root) if name != folder))
        self.assertEqual((run.code, run.stdout), (0, "Success\n"))
        self.assertEqual(self.cmu_calls(), ["cmu32 --serial 3-1 --set-config-disk HidCommunication -> 0"])


if __name__ == "__main__":
    unittest.main()
