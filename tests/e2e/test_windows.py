"""What only the Windows build does, run under Wine: the command line as
CommandLineToArgvW splits it, cmu32.exe started by its quoted path through
CreateProcessW, 32-bit exit codes, WibuCm64.dll found by the loader's search
(but never in the working folder), "ProgramFiles(x86)" read as wide text,
the log in the Wine profile, and CR LF line ends from text-mode streams."""

import datetime
import os
import re
import shutil
import unittest
from unittest import mock

from harness import (AS_WINE_SETS_IT, LOG_NAME, PROGRAM, SIMULATOR_DIR, STAMP, TOOL, WINE, WINE_PREFIX, WINE_PROFILE,
                     ToolTestCase, error_line, native_path)


def bare_line_feeds(data):
    """How many line feeds in data are not preceded by a carriage return."""
    return data.replace(b"\r\n", b"").count(b"\n")


@unittest.skipUnless(WINE, "Windows build only (STICKWELL_WINE=1)")
class WindowsCommandLineTest(ToolTestCase):

    def test_command_line_split_by_windows_rules(self):
        program = '"%s"' % PROGRAM
        cases = [
            # (arguments as written on the command line, arguments the tool sees)
            (r'--hotfixVersion "a \"quoted\" value" --handleAllBoxes',
             ["--hotfixVersion", 'a "quoted" value', "--handleAllBoxes"]),
            # Backslashes are literal unless they stand before a double quote.
            (r'--hotfixVersion C:\dir\sub\ --handleAllBoxes', ["--hotfixVersion", "C:\\dir\\sub\\", "--handleAllBoxes"]),
            (r'--hotfixVersion "C:\dir\\" --handleAllBoxes', ["--hotfixVersion", "C:\\dir\\", "--handleAllBoxes"]),
            (r'--hotfixVersion a\\\"b', ["--hotfixVersion", 'a\\"b']),
            ('--handleAllBoxes \t  --hotfixVersion  "two  blanks"', ["--handleAllBoxes", "--hotfixVersion", "two  blanks"]),
            ('"--handleAllBoxes"', ["--handleAllBoxes"]),
            ('"--checkHIDCompatibility"x', ["--checkHIDCompatibilityx"]),
        ]
        for written, seen in cases:
            with self.subTest(written=written):
                run = self.home.run_command_line(program + " " + written, runtime=False)
                wrong = seen[-1] == "--checkHIDCompatibilityx"
                self.assertEqual(run.code, 10 if wrong else 0, run.stderr)
                self.assertLines(self.assertFrame(run, seen), [
                    error_line('"Wrong command line parameters"', "StickwellTool::Main")] if wrong else [])

    def test_runtime_library_next_to_the_tool(self):
        # A program path with blanks, unquoted by the split; the loader looks
        # beside the program first, and the stand-ins' folder is not on PATH.
        folder = self.home.root / "tool folder with blanks"
        folder.mkdir()
        tool = folder / TOOL.name
        shutil.copy2(TOOL, tool)
        self.home.set_test_mode()  # no service runs: the health check fails fast
        self.home.write_state("stick 3-1 firmware=2.2 firmcodes=104729\n")
        for with_library, code in ((False, 100), (True, 0)):
            with self.subTest(with_library=with_library):
                if with_library:
                    shutil.copy2(SIMULATOR_DIR / "WibuCm64.dll", folder / "WibuCm64.dll")
                run = self.home.run_command_line('"%s" --checkHIDCompatibility' % native_path(tool), runtime=False)
                self.assertEqual(run.code, code, run.stdout)
                self.assertEqual(run.lines[1], "Command: %s --checkHIDCompatibility" % native_path(tool))
                loaded = not any(error_line("!CodeMeterAPI::IsLoaded ()",
                                            "StickwellTool::CheckHIDCompatibility").match(line) for line in run.lines)
                self.assertEqual(loaded, with_library, run.lines)
                self.assertEqual("HID action for 3-1: Change to HID" in run.lines, with_library)
                self.assertEqual(self.home.calls() != [], with_library)

    def test_runtime_library_in_the_working_folder_is_not_loaded(self):
        # The tool usually runs elevated; a WibuCm64.dll planted in the folder
        # it is started from must not run inside it. On PATH it still loads.
        working_folder = self.home.root / "working folder"
        working_folder.mkdir()
        shutil.copy2(SIMULATOR_DIR / "WibuCm64.dll", working_folder / "WibuCm64.dll")
        self.home.set_test_mode()  # no service runs: the health check fails fast
        self.home.write_state("stick 3-1 firmware=2.2 firmcodes=104729\n")
        for on_path, code in ((False, 100), (True, 0)):
            with self.subTest(on_path=on_path):
                run = self.home.run_command_line('"%s" --checkHIDCompatibility' % PROGRAM, runtime=on_path,
                                                 cwd=working_folder)
                self.assertEqual(run.code, code, run.stdout)
                not_loaded = [line for line in run.lines
                              if error_line("!CodeMeterAPI::IsLoaded ()",
                                            "StickwellTool::CheckHIDCompatibility").match(line)]
                self.assertEqual(len(not_loaded), 0 if on_path else 1, run.lines)
                self.assertEqual("HID action for 3-1: Change to HID" in run.lines, on_path)


@unittest.skipUnless(WINE, "Windows build only (STICKWELL_WINE=1)")
class WindowsProgramFilesTest(ToolTestCase):

    def test_program_files_outside_the_ansi_code_page(self):
        # "ProgramFiles(x86)" is read from the process's wide environment. A
        # narrow main's C runtime would build its wide environment from the
        # ANSI one and turn these letters into '?', so cmu32 would not be
        # found. Wine builds that environment without loss, so under Wine this
        # test passes with either way of reading; it covers the wide path and
        # the name's way into the command line and the log.
        folder_name = "Programme \u0416\u6f22 (x86)"
        cmu32 = self.home.install_cmu32(folder_name)
        self.home.set_test_mode()  # no service runs: the report fails fast
        self.home.write_state("stick 3-1 firmware=2.2 firmcodes=104729\n")
        run = self.home.run("--changeHIDCompatibility")
        self.assertEqual((run.code, run.stdout), (0, "Success\n"))
        self.assertIn('Start process: "%s" --serial 3-1 --set-config-disk HidCommunication' % native_path(cmu32),
                      run.lines)
        self.assertIn("cmu32 --serial 3-1 --set-config-disk HidCommunication -> 0", self.home.calls())


@unittest.skipUnless(WINE, "Windows build only (STICKWELL_WINE=1)")
class WindowsChildProcessTest(ToolTestCase):
    """cmu32.exe where Wine's own "ProgramFiles(x86)" points: C:\\Program Files (x86)."""

    def setUp(self):
        super().setUp()
        program_files = WINE_PREFIX / "drive_c" / "Program Files (x86)"
        self.assertTrue(program_files.is_dir(), program_files)
        target = program_files / "CodeMeter" / "Runtime" / "bin"
        target.mkdir(parents=True)
        self.addCleanup(shutil.rmtree, program_files / "CodeMeter", ignore_errors=True)
        shutil.copy2(SIMULATOR_DIR / "cmu32.exe", target / "cmu32.exe")
        # No service runs: each report fails fast; the change is judged by cmu32 alone.
        self.home.set_test_mode()

    def test_quoted_path_with_blanks_and_32_bit_exit_codes(self):
        start = 'Start process: "C:\\Program Files (x86)\\CodeMeter\\Runtime\\bin\\cmu32.exe"' \
                ' --serial 3-1 --set-config-disk HidCommunication'
        cases = [
            # (cmu32's exit code, as the log shows it, the tool's exit code and output)
            ("0", "0", 0, "Success"),
            ("-1073741819", "-1073741819", 1, "SN:3-1 HID Error"),  # 0xC0000005
            ("-1", "-1", 1, "SN:3-1 HID Error"),  # 0xFFFFFFFF
        ]
        for exit_hid, logged, code, printed in cases:
            with self.subTest(exit_hid=exit_hid):
                self.home.write_state("stick 3-1 firmware=2.2 firmcodes=104729 exit-hid=%s\n" % exit_hid)
                self.home.call_log.unlink(missing_ok=True)
                run = self.home.run("--changeHIDCompatibility", env={"ProgramFiles(x86)": AS_WINE_SETS_IT})
                self.assertEqual((run.code, run.stdout), (code, printed + "\n"))
                at = run.lines.index(start)
                end = run.lines.index("End process.", at)
                self.assertEqual(run.lines[end - 1], "Exitcode: " + logged)
                self.assertEqual([c for c in self.home.calls() if c.startswith("cmu32")],
                                 ["cmu32 --serial 3-1 --set-config-disk HidCommunication -> " + logged])
                # A failing cmu32 names its failure on its standard error: neither shown nor logged.
                self.assertEqual(run.stderr, "")
                self.assertFalse(any("cmu32: error" in line for line in run.lines), run.lines)
                # Text mode: CR LF on standard output and in the log; cmu32's
                # own CR LF lines are logged with the log's line end, not CR CR LF.
                self.assertEqual(run.stdout_bytes, (printed + "\r\n").encode())
                self.assertEqual(bare_line_feeds(run.log_bytes), 0)
                self.assertTrue(run.log_bytes.endswith(b")\r\n"), run.log_bytes[-40:])
                self.assertIn(b"\r\nOutput:\r\n", run.log_bytes)
                self.assertNotIn(b"\r\r\n", run.log_bytes)
                self.assertIn(b"\r\nCmStick 3-1\r\n", run.log_bytes)

    def test_cmu32_gets_none_of_the_tools_inheritable_handles(self):
        # The launcher gives the tool an inheritable handle (an event) and
        # names it in WIBUCM_SIM_INHERIT_PROBE; the cmu32 stand-in says
        # whether the handle reached it (Process.ChildInheritsNoHandleButItsOutput
        # shows that it tells both apart under Wine).
        inheritance = self.home.root / "inheritance.txt"
        self.home.write_state("stick 3-1 firmware=2.2 firmcodes=104729\n")
        run = self.home.run("--changeHIDCompatibility", env={"ProgramFiles(x86)": AS_WINE_SETS_IT,
                                                             "WIBUCM_SIM_INHERITLOG": native_path(inheritance),
                                                             "WIBUCM_SIM_INHERIT_PROBE": "new"})
        self.assertEqual((run.code, run.stdout), (0, "Success\n"))
        self.assertEqual(inheritance.read_text(), "cmu32 fds=unknown ignored=unknown blocked=unknown handle=absent\n")


@unittest.skipUnless(WINE, "Windows build only (STICKWELL_WINE=1)")
class WindowsLogFileTest(ToolTestCase):

    def test_log_in_the_wine_profile(self):
        run = self.home.run("--hotfixVersion", "x")
        self.assertEqual(run.code, 0)
        # The tool asked Windows for the profile: C:\users\<user> in the prefix,
        # which the harness links to this test's folder.
        log_folder = WINE_PROFILE / "KESTRAVOND" / "KVStickwell"
        self.assertEqual(WINE_PROFILE.resolve(), self.home.path.resolve())
        self.assertEqual(run.log_path.parent, self.home.log_folder)
        self.assertIsNotNone(LOG_NAME.fullmatch(run.log_path.name), run.log_path.name)
        self.assertEqual([p.name for p in log_folder.iterdir()], [run.log_path.name])
        self.assertEqual(bare_line_feeds(run.log_bytes), 0)
        self.assertEqual(run.log_bytes.count(b"\r\n"), 3)



def utc_now():
    return datetime.datetime.now(datetime.timezone.utc)


@unittest.skipUnless(WINE, "Windows build only (STICKWELL_WINE=1)")
class WindowsTimeZoneTest(ToolTestCase):
    """Times that the tool promises in UTC, written in time zones with odd
    offsets, where local time cannot pass for UTC at any hour. The other
    Windows tests run in UTC, where the two agree."""

    # POSIX TZ values, which both Wine (for the Windows time zone) and the C
    # runtime read: Nepal 5:45 ahead of UTC, Newfoundland 3:30 behind.
    ZONES = {"NPT-5:45": datetime.timedelta(hours=5, minutes=45),
             "NST3:30": -datetime.timedelta(hours=3, minutes=30)}

    def in_zone(self, zone):
        """Wine takes the Windows time zone from the TZ of its Linux
        process, which the launcher's own settings do not reach: the
        harness passes this environment on to Wine."""
        patch = mock.patch.dict(os.environ, {"TZ": zone})
        patch.start()
        self.addCleanup(patch.stop)

    def assertZoneHonoured(self, offset):
        # Windows' own local time: cmd.exe's %TIME% ("18:52:07.12" or, as
        # Wine writes it, "6:52 PM"), between two readings of the Linux
        # clock in that zone.
        before = utc_now() + offset
        run = self.home.run_command_line('cmd.exe /c "echo %TIME%"', runtime=False)
        after = utc_now() + offset
        shown = re.fullmatch(r"\s*(\d+):(\d\d)\S*\s*(AM|PM)?\s*", run.stdout)
        self.assertIsNotNone(shown, run.stdout)
        hour = int(shown.group(1)) % 12 + 12 if shown.group(3) == "PM" else int(shown.group(1))
        hour = hour % 12 if shown.group(3) == "AM" else hour
        minutes = hour * 60 + int(shown.group(2))
        if not any(abs(minutes - (t.hour * 60 + t.minute)) % (24 * 60) <= 1 for t in (before, after)):
            self.skipTest("Wine does not take the time zone from TZ=%s (local time %s)" % (zone, run.stdout.strip()))

    def test_log_and_outbox_times_are_utc_in_any_time_zone(self):
        def utc(text, form):
            return datetime.datetime.strptime(text, form).replace(tzinfo=datetime.timezone.utc)

        self.home.install_cmu32()
        self.home.set_test_mode()  # no service runs: the report is kept in the outbox
        for zone, offset in self.ZONES.items():
            with self.subTest(zone=zone):
                self.in_zone(zone)
                self.assertZoneHonoured(offset)
                shutil.rmtree(self.home.outbox, ignore_errors=True)
                self.home.write_state("stick 3-1 firmware=2.2 firmcodes=104729\n")
                # Readings taken in order, seconds apart on a slow machine:
                # each lies between the one before and the end of the run.
                before = utc_now().replace(microsecond=0)
                run = self.home.run("--changeHIDCompatibility")
                after = utc_now()
                self.assertEqual((run.code, run.stdout), (0, "Success\n"))
                stamp = "%Y-%m-%d-%H.%M.%S"
                named = utc(LOG_NAME.fullmatch(run.log_path.name).group(1), stamp)
                started = utc(re.fullmatch(r"Start KESTRAVOND Stickwell tool \((%s)\)" % STAMP, run.lines[0]).group(1),
                              stamp)
                ended = utc(re.fullmatch(r"End \((%s)\)" % STAMP, run.lines[-1]).group(1), stamp)
                entries = self.home.outbox_entries()
                self.assertEqual(len(entries), 1, entries)
                entry = (self.home.outbox / entries[0]).read_text()
                made = re.search(r"^Made: (\S+)$", entry, re.MULTILINE)
                self.assertIsNotNone(made, entry)
                made = utc(made.group(1), "%Y-%m-%dT%H:%M:%S.%fZ")
                self.assertTrue(before <= named <= started <= made.replace(microsecond=0) <= ended <= after,
                                (before, named, started, made, ended, after))


if __name__ == "__main__":
    unittest.main()
