"""The tool's driver: command line, exit codes and the log file, run as a user runs it."""

import concurrent.futures
import datetime
import os
import re
import unittest

from harness import Home, LOG_NAME, PROGRAM, SOURCE_DIR, STAMP, START_LINE, END_LINE, WINE, ToolTestCase, error_line

WRONG_COMMAND_LINE = error_line('"Wrong command line parameters"', "StickwellTool::Main", "Main.cpp")


class CommandLineTest(ToolTestCase):

    def test_command_lines_without_a_command(self):
        cases = [
            # (arguments, exit code, lines between the command line and the end line)
            ([], 10, [WRONG_COMMAND_LINE]),
            (["--handleAllBoxes"], 0, []),
            (["--hotfixVersion", "MURAVANT27"], 0, []),
            (["--hotfixVersion"], 0, []),
            (["--hotfixVersion", "--checkHIDCompatibility"], 0, []),
            (["--handleAllBoxes", "--handleAllBoxes", "--hotfixVersion", "a", "--hotfixVersion", "b"], 0, []),
            (["--checkhidcompatibility"], 10, [WRONG_COMMAND_LINE]),
            (["checkHIDCompatibility"], 10, [WRONG_COMMAND_LINE]),
            (["--checkHIDCompatibility=1"], 10, [WRONG_COMMAND_LINE]),
            (["--changeHIDCompatibility", "extra"], 10, [WRONG_COMMAND_LINE]),
            (["--check"], 10, [WRONG_COMMAND_LINE]),
            ([""], 10, [WRONG_COMMAND_LINE]),
        ]
        for arguments, code, middle in cases:
            with self.subTest(arguments=arguments):
                run = self.home.run(*arguments)
                self.assertEqual(run.code, code)
                self.assertEqual(run.stdout, "")
                self.assertEqual(run.stderr, "")
                self.assertLines(self.assertFrame(run, arguments), middle)

    def test_hotfix_value_with_blanks_arrives_whole(self):
        run = self.home.run("--hotfixVersion", "HF 3 with blanks", "--handleAllBoxes")
        self.assertEqual(run.code, 0)
        self.assertEqual(run.lines[1], "Command: %s --hotfixVersion HF 3 with blanks --handleAllBoxes" % PROGRAM)

    def test_wrong_command_line_names_this_check(self):
        run = self.home.run()
        match = re.fullmatch(r'ERROR: "Wrong command line parameters"; in file (.*):(\d+), function: (.*)', run.lines[2])
        self.assertIsNotNone(match, run.lines[2])
        source, line_number, function = match.groups()
        # Named relative to the project, never by the builder's own folders.
        self.assertEqual(source, "Sources/Main/Main.cpp")
        self.assertEqual(function, "StickwellTool::Main")
        with open(SOURCE_DIR / source, encoding="utf-8") as file:
            source_lines = file.read().splitlines()
        self.assertIn("Wrong command line parameters", source_lines[int(line_number) - 1])


class LogFileTest(ToolTestCase):

    def test_log_folders_are_created_and_nothing_else_is_written(self):
        for existing in ([], ["KESTRAVOND"], ["KESTRAVOND/KVStickwell"]):
            with self.subTest(existing=existing):
                home = Home()
                self.addCleanup(home.cleanup)
                for folder in existing:
                    (home.path / folder).mkdir(parents=True)
                run = home.run("--handleAllBoxes")
                self.assertEqual(run.code, 0)
                self.assertEqual(LOG_NAME.fullmatch(run.log_path.name) is not None, True)
                # Under Wine the harness seeds every profile with an AppData folder.
                written = sorted(str(p.relative_to(home.path)) for p in home.path.rglob("*")
                                 if not (WINE and p.relative_to(home.path).parts[0] == "AppData"))
                self.assertEqual(written, ["KESTRAVOND", "KESTRAVOND/KVStickwell",
                                           "KESTRAVOND/KVStickwell/" + run.log_path.name])

    def test_log_name_is_the_start_time_in_utc(self):
        # The name, the start line and the end line are three readings of the
        # clock, taken in that order: on a slow run (valgrind, Wine) seconds
        # may pass between them, so each lies between the one before and the
        # end of the run, never necessarily equal to it.
        def utc(stamp):
            return datetime.datetime.strptime(stamp, "%Y-%m-%d-%H.%M.%S").replace(tzinfo=datetime.timezone.utc)

        before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        run = self.home.run("--handleAllBoxes")
        after = datetime.datetime.now(datetime.timezone.utc)
        named = utc(LOG_NAME.fullmatch(run.log_path.name).group(1))
        started = utc(re.fullmatch(r"Start KESTRAVOND Stickwell tool \((%s)\)" % STAMP, run.lines[0]).group(1))
        ended = utc(re.fullmatch(r"End \((%s)\)" % STAMP, run.lines[-1]).group(1))
        self.assertTrue(before <= named <= started <= ended <= after, (before, named, started, ended, after))

    def test_taken_names_are_skipped_and_left_intact(self):
        # Occupy the plain name of this second and the next few, one as an
        # unreadable file and one as a folder, so the run must take a suffix.
        # On Windows a folder is no file: the run would take its name and fail
        # to open it, so there every name is held by a file. A slow run
        # (valgrind, Wine) may start after the occupied seconds and then shows
        # nothing: it is tried again with more of them.
        for window in (15, 60, 240):
            home = Home()
            self.addCleanup(home.cleanup)
            home.log_folder.mkdir(parents=True)
            now = datetime.datetime.now(datetime.timezone.utc)
            stamps = set()
            occupied = {}
            for offset in range(0, window):
                stamp = (now + datetime.timedelta(seconds=offset)).strftime("%Y-%m-%d-%H.%M.%S")
                stamps.add(stamp)
                name = home.log_folder / ("KVStickwell-UTC%s.log" % stamp)
                if offset % 2 and not WINE:
                    name.mkdir()
                else:
                    name.write_bytes(b"earlier run\x00\xff")
                    os.chmod(name, 0)
                    occupied[name] = b"earlier run\x00\xff"
            run = home.run("--handleAllBoxes")
            self.assertEqual(run.code, 0)
            if LOG_NAME.fullmatch(run.log_path.name).group(1) in stamps:
                break
        self.assertEqual(LOG_NAME.fullmatch(run.log_path.name).group(3), "1")
        self.assertRegex(run.lines[0], START_LINE)
        for name, content in occupied.items():
            os.chmod(name, 0o600)
            self.assertEqual(name.read_bytes(), content)

    def test_first_runs_started_at_once_each_write_their_own_complete_log(self):
        # No log folder yet: all ten find it missing and try to create it.
        # On Linux a preloaded mkdir holds each of them until all ten have
        # found it missing, so the race is certain; under Wine it is likely.
        self.assertFalse((self.home.path / "KESTRAVOND").exists())
        env = {}
        if not WINE:
            barrier = self.home.root / "barrier"
            barrier.mkdir()
            env = {"LD_PRELOAD": os.environ["STICKWELL_MKDIR_BARRIER"], "STICKWELL_BARRIER_DIR": str(barrier),
                   "STICKWELL_BARRIER_COUNT": "10",
                   # A preloaded library ahead of the sanitizer runtime is fine here.
                   "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"}

        def one_run(index):
            return self.home.run("--hotfixVersion", "run%d" % index, env=env)

        with concurrent.futures.ThreadPoolExecutor(max_workers=10) as pool:
            runs = list(pool.map(one_run, range(10)))
        logs = self.home.log_files()
        self.assertEqual(len(logs), 10)
        seen = set()
        for log in logs:
            lines = log.read_text(encoding="utf-8").split("\n")[:-1]
            self.assertEqual(len(lines), 3, lines)
            self.assertRegex(lines[0], START_LINE)
            self.assertRegex(lines[2], END_LINE)
            seen.add(lines[1].rsplit(" ", 1)[1])
        self.assertEqual(seen, {"run%d" % i for i in range(10)})
        self.assertTrue(all(run.code == 0 for run in runs))

    def test_a_profile_that_cannot_hold_the_log_still_runs(self):
        cases = {
            "profile is a file": lambda home: home.path.rmdir() or home.path.write_text("x"),
            "KESTRAVOND is a file": lambda home: (home.path / "KESTRAVOND").write_text("x"),
        }
        for name, spoil in cases.items():
            with self.subTest(name):
                home = Home()
                self.addCleanup(home.cleanup)
                spoil(home)
                for arguments, code in ((["--handleAllBoxes"], 0), ([], 10)):
                    run = home.run(*arguments)
                    self.assertEqual(run.code, code)
                    self.assertIsNone(run.log_path)
                    self.assertEqual(run.stdout, "")

    @unittest.skipIf(WINE or os.name != "posix" or os.geteuid() != 0,
                     "needs an account without a home: root on Linux runs the tool as an id that has no passwd entry")
    def test_a_run_that_finds_no_profile_ends_without_a_log(self):
        # No HOME and no passwd entry: the log's folder cannot be found. The
        # failed lookup reports itself through the logger that is being set up.
        home = Home()
        self.addCleanup(home.cleanup)
        no_account = ("setpriv", "--reuid", "54321", "--regid", "54321", "--clear-groups")
        for arguments, code in ((["--handleAllBoxes"], 0), ([], 10)):
            with self.subTest(arguments=arguments):
                run = home.run(*arguments, env={"HOME": None}, prefix=no_account, timeout=120)
                self.assertEqual(run.code, code)
                self.assertEqual(run.stdout, "")
                self.assertEqual(list(home.path.rglob("*.log")), [])

    def test_non_ascii_profile_and_arguments_reach_the_log_as_utf8(self):
        # Under Wine the profile's Windows path stays C:\users\<user>, whatever
        # folder it links to: there only the arguments carry non-ASCII text.
        home = Home("J\u00fcrgen \U0001F600")
        self.addCleanup(home.cleanup)
        run = home.run("--hotfixVersion", "\u00e9t\u00e9 \U0001F600")
        self.assertEqual(run.code, 0)
        text = run.log_bytes.decode("utf-8", "strict")
        self.assertIn("--hotfixVersion \u00e9t\u00e9 \U0001F600", text)
        self.assertTrue(str(run.log_path).startswith(str(home.path)))


if __name__ == "__main__":
    unittest.main()
