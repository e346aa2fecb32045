"""The local CONNECT proxy (simulator/connect_proxy.py) for end-to-end tests.

    with ConnectProxy(work_dir) as proxy:
        proxy.set_control(refuse=403)
        ... run the tool with https_proxy=proxy.url ...
        tunnels = proxy.targets()

Standard library only.
"""

import json
import os
import subprocess
import sys
import time
from pathlib import Path

from activity import SOURCE_DIR, stop_process

PROXY_SCRIPT = SOURCE_DIR / "simulator" / "connect_proxy.py"


class ConnectProxy:
    """One run of simulator/connect_proxy.py on a free port of 127.0.0.1."""

    def __init__(self, work_dir):
        self.work_dir = Path(work_dir)
        self.control_path = self.work_dir / "proxy-control.json"
        self.record_path = self.work_dir / "proxy-records.jsonl"
        self.ready_path = self.work_dir / "proxy-ready"
        self.log_path = self.work_dir / "proxy.log"
        self.process = None
        self.port = None

    @property
    def address(self):
        return "127.0.0.1:%d" % self.port

    @property
    def url(self):
        return "http://" + self.address

    def start(self, timeout=30.0):
        self.work_dir.mkdir(parents=True, exist_ok=True)
        self.record_path.write_text("", encoding="utf-8")
        self.ready_path.unlink(missing_ok=True)
        with open(self.log_path, "ab") as log:
            self.process = subprocess.Popen(
                [sys.executable, str(PROXY_SCRIPT), "--record", str(self.record_path),
                 "--control", str(self.control_path), "--ready-file", str(self.ready_path), "--exit-with-parent"],
                stdout=log, stderr=log)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.ready_path.exists():
                self.port = int(self.ready_path.read_text(encoding="utf-8").strip())
                return self
            if self.process.poll() is not None:
                break
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("connect proxy did not start; see %s" % self.log_path)

    def stop(self):
        stop_process(self.process)
        self.process = None

    def set_control(self, **settings):
        """refuse=<status> answers CONNECT with that status, drop=True closes
        the connection unanswered, pac=<text> is served at /proxy.pac. No
        arguments: every tunnel is opened."""
        temporary = self.control_path.with_suffix(".tmp")
        temporary.write_text(json.dumps(settings), encoding="utf-8")
        os.replace(temporary, self.control_path)

    def records(self):
        lines = self.record_path.read_text(encoding="utf-8").splitlines()
        return [json.loads(line) for line in lines if line.strip()]

    def targets(self, method="CONNECT"):
        """The host:port of every tunnel asked for, oldest first."""
        return [record["target"] for record in self.records() if record["method"] == method]

    def authorizations(self):
        """The Proxy-Authorization value of every tunnel asked for (None
        where there was none), oldest first."""
        return [record.get("authorization") for record in self.records() if record["method"] == "CONNECT"]

    def clear_records(self):
        self.record_path.write_text("", encoding="utf-8")

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False
