"""Helpers for end-to-end tests: run the built tool as a user would, with a
temporary profile folder, the stand-ins and the local activity service, and
read back its exit code, standard output and log.

With STICKWELL_WINE=1 the tool is the Windows build, run under Wine: every
run goes through the tests' launcher (STICKWELL_LAUNCHER), which hands the
tool an exact Windows command line and sets or removes "ProgramFiles(x86)"
(Wine sets that variable itself for processes started from Linux). The
profile folder is the prefix's drive_c/users/<user>, made a symbolic link
to the Home's folder for each run; paths the tool sees are Z:\... paths;
standard output and the log end their lines in CR LF, which Run turns back
into LF (the raw bytes stay in stdout_bytes and log_bytes)."""

import atexit
import ctypes
import getpass
import os
import re
import shlex
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from dataclasses import dataclass, field
from pathlib import Path

TOOL = Path(os.environ.get("STICKWELL_TOOL", ""))
SIMULATOR_DIR = Path(os.environ.get("STICKWELL_SIMULATOR_DIR", ""))
BUILD_DIR = Path(os.environ.get("STICKWELL_BUILD_DIR", ""))
SOURCE_DIR = Path(os.environ.get("STICKWELL_SOURCE_DIR", Path(__file__).resolve().parents[2]))

TEST_URL = os.environ.get("STICKWELL_ACTIVITY_TEST_URL", "")
PRODUCTION_URL = os.environ.get("STICKWELL_ACTIVITY_PRODUCTION_URL", "")
CA_BUNDLE = os.environ.get("STICKWELL_CA_BUNDLE", "")
# A command put before the tool on every (Linux) run, such as valgrind (scripts/valgrind).
TOOL_WRAPPER = shlex.split(os.environ.get("STICKWELL_TOOL_WRAPPER", ""))

WINE = os.environ.get("STICKWELL_WINE") == "1"
LAUNCHER = Path(os.environ.get("STICKWELL_LAUNCHER", ""))
WINE_PREFIX = Path(os.environ.get("WINEPREFIX") or BUILD_DIR / "wine-prefix")
# What the tool reports as its operating system, and its stand-in of cmu32.
OS_NAME = "Windows" if WINE else "Linux"
CMU32_FILE = "cmu32.exe" if WINE else "cmu32"


def native_path(path):
    """A path as the tool sees it: under Wine on drive Z: with backslashes."""
    return "Z:" + str(path).replace("/", "\\") if WINE else str(path)


# An environment value for Home.run under Wine: leave the variable as Wine sets it.
AS_WINE_SETS_IT = ...

# The proxy variables that libcurl (and under Wine, WinHTTP) reads: a test
# run starts without them, whatever the machine's environment holds, and a
# test that wants a proxy sets them itself.
PROXY_VARIABLES = ("http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY")

# What a Windows profile must hold for Wine's TLS to work (see Home.run_command_line).
WINE_PROFILE_SEED = Path("AppData", "LocalLow", "Microsoft", "CryptnetUrlCache", "Content")

# The program path that the tool finds as the first element of its command line.
PROGRAM = native_path(TOOL)

STAMP = r"\d{4}-\d{2}-\d{2}-\d{2}\.\d{2}\.\d{2}"
LOG_NAME = re.compile(r"KVStickwell-UTC(" + STAMP + r")(-([1-9][0-9]?))?\.log")
START_LINE = re.compile(r"Start KESTRAVOND Stickwell tool \(" + STAMP + r"\)")
END_LINE = re.compile(r"End \(" + STAMP + r"\)")


# How long a test waits for a line, a record or a call to appear: far more
# than a run takes to get there on a slow machine (valgrind, Wine, a loaded
# CI), far less than the test program's own limit (600 s, tests/CMakeLists.txt),
# so that a line that never comes fails its test, naming what it waited for,
# and leaves the program's other tests their time.
WAIT_LIMIT = 120


def wait_until(condition, what, process=None, limit=WAIT_LIMIT):
    """Waits until condition() gives a true value and returns that value.
    Fails the test (AssertionError) naming what it waited for when limit
    seconds pass first, or when process (a Popen, if given) ends first."""
    deadline = time.monotonic() + limit
    while True:
        value = condition()
        if value:
            return value
        if process is not None and process.poll() is not None:
            # What the process did just before it ended counts.
            value = condition()
            if value:
                return value
            raise AssertionError("the run ended with exit code %d before %s" % (process.returncode, what))
        if time.monotonic() > deadline:
            raise AssertionError("gave up after %d s waiting for %s" % (limit, what))
        time.sleep(0.02)


def drop_file_override():
    """In the child: give up root's right to write where the permissions say
    no (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER), so that an
    unwritable folder is unwritable for a test run as root too."""
    if os.geteuid() != 0:
        return
    libc = ctypes.CDLL(None, use_errno=True)
    pr_capbset_drop = 24
    for capability in (1, 2, 3):
        if libc.prctl(pr_capbset_drop, capability, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_CAPBSET_DROP)")


def error_line(condition, function, source_suffix=None):
    """A regular expression for the ERROR line of a failed check."""
    source = r".*" if source_suffix is None else r".*" + re.escape(source_suffix)
    return re.compile(
        "ERROR: " + re.escape(condition) + "; in file " + source + r":\d+, function: " + re.escape(function))


@dataclass
class Run:
    code: int
    stdout: str
    stderr: str
    log_path: Path | None
    log_bytes: bytes = b""
    lines: list = field(default_factory=list)
    stdout_bytes: bytes = b""

    def stdout_lines(self):
        return self.stdout.splitlines()


class Home:
    """A temporary profile folder, with optional runtime stand-in state and
    a cmu32 stand-in installed under a temporary ProgramFiles(x86) tree."""

    def __init__(self, name="home"):
        self.root = Path(tempfile.mkdtemp(prefix="stickwell-e2e-"))
        self.path = self.root / name
        self.path.mkdir(parents=True)
        self.state_file = self.root / "wibucm-state.txt"
        self.call_log = self.root / "wibucm-calls.txt"
        self.program_files = None

    def cleanup(self):
        for folder, dirs, files in os.walk(self.root):
            for entry in dirs + files:
                path = os.path.join(folder, entry)
                if os.path.islink(path):
                    continue
                try:
                    os.chmod(path, 0o700)
                except OSError:
                    pass
        shutil.rmtree(self.root, ignore_errors=True)

    @property
    def log_folder(self):
        return self.path / "KESTRAVOND" / "KVStickwell"

    @property
    def outbox(self):
        return self.log_folder / "Outbox"

    def outbox_entries(self):
        """The names of the reports waiting in the outbox, oldest first."""
        if not self.outbox.is_dir():
            return []
        return sorted(p.name for p in self.outbox.iterdir() if p.is_file() and not p.name.startswith("."))

    def refused_entries(self):
        folder = self.outbox / "Refused"
        return sorted(p.name for p in folder.iterdir()) if folder.is_dir() else []

    def all_log_lines(self):
        """The lines of every log file of this Home, file by file."""
        line_end = "\r\n" if WINE else "\n"
        return [path.read_bytes().decode("utf-8").split(line_end)[:-1] for path in self.log_files()]

    def log_files(self):
        if not self.log_folder.is_dir():
            return []
        return sorted(p for p in self.log_folder.iterdir() if LOG_NAME.fullmatch(p.name))

    def set_test_mode(self, on=True):
        marker = self.path / "KVStickwellTool.txt"
        if on:
            marker.write_text("")
        elif marker.exists():
            marker.unlink()

    def write_state(self, text):
        """Writes the runtime stand-in's state file (format: simulator/README.md)."""
        self.state_file.write_text(text)

    def calls(self):
        return self.call_log.read_text().splitlines() if self.call_log.exists() else []

    def install_cmu32(self, folder_name="Program Files (x86)"):
        """Installs the cmu32 stand-in as <ProgramFiles(x86)>/CodeMeter/Runtime/bin/cmu32.exe."""
        self.program_files = self.root / folder_name
        target = self.program_files / "CodeMeter" / "Runtime" / "bin"
        target.mkdir(parents=True, exist_ok=True)
        shutil.copy2(SIMULATOR_DIR / CMU32_FILE, target / "cmu32.exe")
        return target / "cmu32.exe"

    def environment(self, runtime=True, extra=None):
        env = {key: value for key, value in os.environ.items()
               if key not in ("LD_LIBRARY_PATH", "WIBUCM_SIM_STATE", "WIBUCM_SIM_CALLLOG", "ProgramFiles(x86)")
               and key not in PROXY_VARIABLES}
        env["HOME"] = str(self.path)
        if runtime:
            env["LD_LIBRARY_PATH"] = str(SIMULATOR_DIR)
        env["WIBUCM_SIM_STATE"] = str(self.state_file)
        env["WIBUCM_SIM_CALLLOG"] = str(self.call_log)
        if self.program_files is not None:
            env["ProgramFiles(x86)"] = str(self.program_files)
        env.update(extra or {})
        return {key: value for key, value in env.items() if value is not None}

    def wine_environment(self, runtime=True, extra=None):
        """Under Wine: the Linux environment of the launcher (Wine passes it
        through to Windows programs) and the launcher's own settings."""
        env = {key: value for key, value in os.environ.items()
               if key not in ("WINEPATH", "WIBUCM_SIM_STATE", "WIBUCM_SIM_CALLLOG", "ProgramFiles(x86)")
               and key not in PROXY_VARIABLES}
        env["WINEDEBUG"] = "-all"
        env["WINEPREFIX"] = str(WINE_PREFIX)
        if runtime:
            # Wine builds the Windows PATH, which the loader searches, from WINEPATH.
            env["WINEPATH"] = native_path(SIMULATOR_DIR)
        env["WIBUCM_SIM_STATE"] = native_path(self.state_file)
        env["WIBUCM_SIM_CALLLOG"] = native_path(self.call_log)
        settings = {"ProgramFiles(x86)": native_path(self.program_files) if self.program_files is not None else None}
        settings.update(extra or {})
        return env, [name if value is None else "%s=%s" % (name, value)
                     for name, value in settings.items() if value is not AS_WINE_SETS_IT]

    def run(self, *arguments, runtime=True, env=None, timeout=300, prefix=(), preexec_fn=None):
        """Runs the tool. On Linux, prefix goes before the wrapper and the
        tool (a command that sets the stage and then runs its arguments), and
        preexec_fn runs in the child before the first of them starts."""
        if WINE:
            return self.run_command_line(subprocess.list2cmdline([PROGRAM, *arguments]), runtime, env, timeout)
        return self._execute([*prefix, *TOOL_WRAPPER, str(TOOL), *arguments], self.environment(runtime, env),
                             timeout, preexec_fn)

    def start(self, *arguments, env=None, program=None):
        """Starts the tool (or program, a copy of it under another name)
        without waiting for it; the caller ends or waits for the process.
        Its output is discarded; the log stays."""
        tool = TOOL if program is None else Path(program)
        if WINE:
            command, linux_env = self._wine_command(subprocess.list2cmdline([native_path(tool), *arguments]), True, env)
        else:
            linux_env, command = self.environment(True, env), [*TOOL_WRAPPER, str(tool), *arguments]
        return subprocess.Popen(command, env=linux_env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

    def kill_tool(self, process, program=None):
        """Ends a started tool at once, as a crash or a power cut would: SIGKILL,
        or under Wine TerminateProcess (taskkill /f) on the tool itself, which
        ends every running program of that file name (TOOL's, or program's)."""
        if WINE:
            image = (TOOL if program is None else Path(program)).name
            subprocess.run(["wine", "taskkill", "/f", "/im", image], env=self.wine_environment(True)[0],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        else:
            process.kill()
        process.wait(timeout=120)

    def run_command_line(self, command_line, runtime=True, env=None, timeout=300, cwd=None):
        """Under Wine: starts a Windows command line as it is, through the
        launcher, in the working folder cwd (default: the test's own)."""
        command, linux_env = self._wine_command(command_line, runtime, env)
        return self._execute(command, linux_env, timeout, cwd=cwd)

    def _wine_command(self, command_line, runtime, env):
        """The launcher's command for a Windows command line, and its Linux
        environment, with the Wine profile pointed at this Home."""
        linux_env, settings = self.wine_environment(runtime, env)
        if self.path.is_dir():
            # Wine's certificate revocation check crashes the process when the
            # profile lacks this cache folder, which every Wine profile has.
            (self.path / WINE_PROFILE_SEED).mkdir(parents=True, exist_ok=True)
        point_wine_profile(self.path)
        return ["wine", str(LAUNCHER), command_line, *settings], linux_env

    def _execute(self, command, env, timeout, preexec_fn=None, cwd=None):
        before = set(self.log_files())
        completed = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout,
                                   preexec_fn=preexec_fn, cwd=cwd)
        new_logs = sorted(set(self.log_files()) - before)
        log_path = new_logs[-1] if new_logs else None
        if WINE and not new_logs and not completed.stdout and not completed.stderr and self._can_hold_log():
            wine_start_failure(command, "ended with exit code %d, printed nothing and made no log" % completed.returncode)
        log_bytes = log_path.read_bytes() if log_path else b""
        line_end = "\r\n" if WINE else "\n"
        log_text = log_bytes.decode("utf-8")
        if WINE:
            for cmu32 in cmu32_start_failures(log_text.split(line_end)[:-1], self.calls()):
                wine_start_failure(command, "started %s, which ended with exit code 1, printed nothing and left no "
                                            "call record" % cmu32)
        return Run(code=completed.returncode,
                   stdout=completed.stdout.decode("utf-8", "replace").replace(line_end, "\n"),
                   stderr=completed.stderr.decode("utf-8", "replace").replace(line_end, "\n"),
                   log_path=log_path, log_bytes=log_bytes,
                   lines=log_text.split(line_end)[:-1] if log_bytes else [],
                   stdout_bytes=completed.stdout)

    def _can_hold_log(self):
        """Whether a run can write its log here: every part of the log folder
        that exists is a folder (a test that spoils it expects no log)."""
        folders = (self.path, self.path / "KESTRAVOND", self.log_folder)
        return self.path.is_dir() and not any(folder.exists() and not folder.is_dir() for folder in folders)


# A run under Wine that printed nothing and made no log where it could have,
# or a cmu32 stand-in that a run started and that did not run: that program
# never started (scripts/test-windows gives such a test program a second run
# when nothing failed before, and only such a program). The whole test
# program ends here with this line last, so that no later failure is mixed
# into its output.
WINE_START_FAILURE = "WINE-START-FAILURE:"
WINE_START_FAILURE_EXIT = 75

# Under Wine's loader failure a new process ends with exit code 1 before its
# first instruction: a cmu32 stand-in that ran always prints something, and
# appends its call record ("cmu32 <arguments> -> <exit code>") as it ends.
CMU32_RECORD = re.compile(r"cmu32 .* -> -?\d+")


def cmu32_start_failures(log_lines, calls):
    """The cmu32 command lines of a run's log whose process never started:
    ended with exit code 1 and no output at all, while the call log holds
    fewer ends of cmu32 than the log holds starts."""
    starts = []
    silent = []
    for index, line in enumerate(log_lines):
        if line.startswith("Start process: ") and "cmu32" in line:
            starts.append(line[len("Start process: "):])
            if log_lines[index + 1:index + 4] == ["Output:", "", "Exitcode: 1"]:
                silent.append(starts[-1])
    ends = [call for call in calls if CMU32_RECORD.fullmatch(call)]
    return silent if len(ends) < len(starts) else []


def wine_start_failure(command, what):
    sys.stdout.flush()
    print("\n%s %s %s" % (WINE_START_FAILURE, subprocess.list2cmdline([str(part) for part in command]), what),
          file=sys.stderr, flush=True)
    restore_wine_profile()
    os._exit(WINE_START_FAILURE_EXIT)


WINE_PROFILE = WINE_PREFIX / "drive_c" / "users" / getpass.getuser()
WINE_PROFILE_SAVED = WINE_PROFILE.with_name("." + WINE_PROFILE.name + "-wine")
_AT_EXIT = []
_WINE_PROFILE_LOCK = threading.Lock()


def point_wine_profile(folder):
    """Makes the Wine profile folder a symbolic link to folder; Wine's own
    profile is kept aside and put back at exit (scripts/test-windows also
    puts it back after a run that was killed). Runs started at once from
    several threads share one Home, and so one link."""
    with _WINE_PROFILE_LOCK:
        if WINE_PROFILE.is_symlink() and os.readlink(WINE_PROFILE) == str(folder):
            return
        if not WINE_PROFILE.is_symlink() and WINE_PROFILE.is_dir():
            WINE_PROFILE.rename(WINE_PROFILE_SAVED)
        if restore_wine_profile not in _AT_EXIT:
            _AT_EXIT.append(restore_wine_profile)
            atexit.register(restore_wine_profile)
        temporary = WINE_PROFILE.with_name("." + WINE_PROFILE.name + "-link")
        temporary.unlink(missing_ok=True)
        temporary.symlink_to(folder)
        os.replace(temporary, WINE_PROFILE)


def restore_wine_profile():
    if WINE_PROFILE.is_symlink() and WINE_PROFILE_SAVED.is_dir():
        WINE_PROFILE.unlink()
        WINE_PROFILE_SAVED.rename(WINE_PROFILE)


class ToolTestCase(unittest.TestCase):
    """Base class: a fresh Home per test, removed afterwards."""

    def setUp(self):
        if not TOOL.is_file():
            self.fail("STICKWELL_TOOL does not name the built tool: %r" % str(TOOL))
        if WINE and not LAUNCHER.is_file():
            self.fail("STICKWELL_LAUNCHER does not name the tests' launcher: %r" % str(LAUNCHER))
        self.home = Home()
        self.addCleanup(self.home.cleanup)

    def assertLines(self, lines, expected):
        """Compares log lines; an expected item may be a str or a compiled pattern."""
        self.assertEqual(len(lines), len(expected), "\n".join(lines))
        for line, want in zip(lines, expected):
            if isinstance(want, re.Pattern):
                self.assertRegex(line, want)
            else:
                self.assertEqual(line, want)

    def assertFrame(self, run, command_line):
        """Start line, command line, ..., end line; returns the lines in between."""
        self.assertIsNotNone(run.log_path, "no log file was written")
        self.assertGreaterEqual(len(run.lines), 3, run.lines)
        self.assertRegex(run.lines[0], START_LINE)
        self.assertEqual(run.lines[1], "Command: " + " ".join([PROGRAM, *command_line]))
        self.assertRegex(run.lines[-1], END_LINE)
        return run.lines[2:-1]


def service_configuration_problem():
    """Why the local activity service cannot stand in for the test endpoint
    of this build, or None when it can."""
    from activity import DEFAULT_PORT
    if TEST_URL != "https://localhost:%d" % DEFAULT_PORT:
        return "the tool was built with STICKWELL_ACTIVITY_TEST_URL=%r, not https://localhost:%d" % (
            TEST_URL, DEFAULT_PORT)
    expected_bundle = BUILD_DIR / "activity-certs" / "ca.pem"
    if (CA_BUNDLE != native_path(expected_bundle)) if WINE else (Path(CA_BUNDLE) != expected_bundle):
        return "the tool was built with STICKWELL_CA_BUNDLE=%r, not <build>/activity-certs/ca.pem" % CA_BUNDLE
    return None


class ServiceTestCase(ToolTestCase):
    """A ToolTestCase with the local activity service running for the class
    and test mode on; each test starts with default answers and no records."""

    service = None

    @classmethod
    def setUpClass(cls):
        problem = service_configuration_problem()
        if problem:
            raise unittest.SkipTest(problem)
        from activity import ActivityService
        cls.service_dir = Path(tempfile.mkdtemp(prefix="stickwell-service-"))
        # The service of the test class before may have left the port in
        # TIME_WAIT, which holds it for 60 s: wait longer than that.
        cls.service = ActivityService(cls.service_dir, cert_dir=BUILD_DIR / "activity-certs").start(timeout=150)

    @classmethod
    def tearDownClass(cls):
        if cls.service is not None:
            cls.service.stop()
            shutil.rmtree(cls.service_dir, ignore_errors=True)

    def setUp(self):
        super().setUp()
        self.service.set_control()
        self.service.clear_records()
        self.home.set_test_mode()
