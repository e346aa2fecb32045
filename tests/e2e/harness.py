"""Helpers for end-to-end tests: run the built tool as a user would, with a
temporary profile folder, the stand-ins and the local activity service, and
read back its exit code, standard output and log."""

import os
import re
import shutil
import stat
import subprocess
import tempfile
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

STAMP = r"\d{4}-\d{2}-\d{2}-\d{2}\.\d{2}\.\d{2}"
LOG_NAME = re.compile(r"KVStickwell-UTC(" + STAMP + r")(-([1-9][0-9]?))?\.log")
START_LINE = re.compile(r"Start KESTRAVOND Stickwell tool \(" + STAMP + r"\)")
END_LINE = re.compile(r"End \(" + STAMP + r"\)")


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
                try:
                    os.chmod(os.path.join(folder, entry), 0o700, follow_symlinks=False)
                except OSError:
                    pass
        shutil.rmtree(self.root, ignore_errors=True)

    @property
    def log_folder(self):
        return self.path / "KESTRAVOND" / "KVStickwell"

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
        shutil.copy2(SIMULATOR_DIR / "cmu32", target / "cmu32.exe")
        return target / "cmu32.exe"

    def environment(self, runtime=True, extra=None):
        env = {key: value for key, value in os.environ.items()
               if key not in ("LD_LIBRARY_PATH", "WIBUCM_SIM_STATE", "WIBUCM_SIM_CALLLOG", "ProgramFiles(x86)")}
        env["HOME"] = str(self.path)
        if runtime:
            env["LD_LIBRARY_PATH"] = str(SIMULATOR_DIR)
        env["WIBUCM_SIM_STATE"] = str(self.state_file)
        env["WIBUCM_SIM_CALLLOG"] = str(self.call_log)
        if self.program_files is not None:
            env["ProgramFiles(x86)"] = str(self.program_files)
        env.update(extra or {})
        return {key: value for key, value in env.items() if value is not None}

    def run(self, *arguments, runtime=True, env=None, timeout=300):
        before = set(self.log_files())
        completed = subprocess.run([str(TOOL), *arguments], env=self.environment(runtime, env),
                                   stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        new_logs = sorted(set(self.log_files()) - before)
        log_path = new_logs[-1] if new_logs else None
        log_bytes = log_path.read_bytes() if log_path else b""
        return Run(code=completed.returncode,
                   stdout=completed.stdout.decode("utf-8", "replace"),
                   stderr=completed.stderr.decode("utf-8", "replace"),
                   log_path=log_path, log_bytes=log_bytes,
                   lines=log_bytes.decode("utf-8").split("\n")[:-1] if log_bytes else [])


class ToolTestCase(unittest.TestCase):
    """Base class: a fresh Home per test, removed afterwards."""

    def setUp(self):
        if not TOOL.is_file():
            self.fail("STICKWELL_TOOL does not name the built tool: %r" % str(TOOL))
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
        self.assertEqual(run.lines[1], "Command: " + " ".join([str(TOOL), *command_line]))
        self.assertRegex(run.lines[-1], END_LINE)
        return run.lines[2:-1]


def service_configuration_problem():
    """Why the local activity service cannot stand in for the test endpoint
    of this build, or None when it can."""
    from activity import DEFAULT_PORT
    if TEST_URL != "https://localhost:%d" % DEFAULT_PORT:
        return "the tool was built with STICKWELL_ACTIVITY_TEST_URL=%r, not https://localhost:%d" % (
            TEST_URL, DEFAULT_PORT)
    if Path(CA_BUNDLE) != BUILD_DIR / "activity-certs" / "ca.pem":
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
        cls.service = ActivityService(cls.service_dir, cert_dir=BUILD_DIR / "activity-certs").start()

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
