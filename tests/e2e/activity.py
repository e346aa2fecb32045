"""The local HTTPS activity service for end-to-end tests and the demo.

    from activity import ActivityService, make_certificates

    certs = make_certificates(build_dir / "activity-certs")
    with ActivityService(work_dir, cert_dir=certs) as service:
        service.set_control(status=500)
        ... run the tool ...
        requests = service.records()

The tool trusts the service when it was built with
-DSTICKWELL_ACTIVITY_TEST_URL=https://localhost:48443 and
-DSTICKWELL_CA_BUNDLE=<build>/activity-certs/ca.pem, and finds it when the
test-mode marker file lies in its HOME. Standard library only.
"""

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

DEFAULT_PORT = 48443
SOURCE_DIR = Path(os.environ.get("STICKWELL_SOURCE_DIR") or Path(__file__).resolve().parents[2])
SERVICE_SCRIPT = SOURCE_DIR / "simulator" / "activity_service.py"
CERT_SCRIPT = SOURCE_DIR / "simulator" / "make_test_certs.sh"
EXIT_ADDRESS_IN_USE = 3

# Certificate pairs made by make_certificates, by the name a test picks.
CERTIFICATES = {
    "localhost": ("localhost.pem", "localhost.key"),  # trusted, right host
    "otherhost": ("otherhost.pem", "otherhost.key"),  # trusted CA, another host name
    "untrusted": ("untrusted-localhost.pem", "untrusted-localhost.key"),  # right host, unknown CA
    # trusted, right host, its revocation list on a server that cannot be reached
    "revocation-offline": ("revocation-offline.pem", "revocation-offline.key"),
}


def default_cert_dir():
    """<build>/activity-certs, where a test build's CA bundle points."""
    build_dir = os.environ.get("STICKWELL_BUILD_DIR")
    if not build_dir:
        raise RuntimeError("STICKWELL_BUILD_DIR is not set; pass cert_dir")
    return Path(build_dir) / "activity-certs"


def service_skip_reason(build_dir=None):
    """Why the built tool cannot talk to the service on the default port, or
    None: the build must have been configured with the test URL and the CA
    bundle in <build>/activity-certs."""
    build_dir = Path(build_dir or os.environ.get("STICKWELL_BUILD_DIR") or ".")
    cache = build_dir / "CMakeCache.txt"
    if not cache.exists():
        return f"no CMakeCache.txt in {build_dir}"
    settings = {}
    for line in cache.read_text(encoding="utf-8", errors="replace").splitlines():
        name, _, value = line.partition("=")
        settings[name.split(":")[0]] = value
    expected_url = f"https://localhost:{DEFAULT_PORT}"
    if settings.get("STICKWELL_ACTIVITY_TEST_URL") != expected_url:
        return f"build not configured with -DSTICKWELL_ACTIVITY_TEST_URL={expected_url}"
    expected_ca = build_dir / "activity-certs" / "ca.pem"
    if Path(settings.get("STICKWELL_CA_BUNDLE") or "/nonexistent").resolve() != expected_ca.resolve():
        return f"build not configured with -DSTICKWELL_CA_BUNDLE={expected_ca}"
    return None


def make_certificates(folder=None):
    """Makes the test CA and server certificates in folder (idempotent)."""
    folder = Path(folder) if folder is not None else default_cert_dir()
    subprocess.run(["sh", str(CERT_SCRIPT), str(folder)], check=True)
    return folder


def stop_process(process):
    """Ends a started server with SIGTERM, killed after 10 s; None is left alone."""
    if process is None or process.poll() is not None:
        return
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class ActivityService:
    """One run of simulator/activity_service.py with its control and record files."""

    def __init__(self, work_dir, port=DEFAULT_PORT, cert_dir=None, certificate="localhost", host="localhost"):
        self.work_dir = Path(work_dir)
        self.port = port
        self.host = host
        self.cert_dir = Path(cert_dir) if cert_dir is not None else None
        self.certificate = certificate
        self.control_path = self.work_dir / "activity-control.json"
        self.record_path = self.work_dir / "activity-records.jsonl"
        self.ready_path = self.work_dir / "activity-ready"
        self.log_path = self.work_dir / "activity-service.log"
        self.process = None

    @property
    def url(self):
        return f"https://{self.host}:{self.port}"

    def start(self, timeout=60.0):
        """Starts the service and waits until it listens.

        While another service holds the port (a parallel test), start waits
        for it to go, up to timeout seconds.
        """
        if self.process is not None:
            raise RuntimeError("activity service already started")
        cert_dir = make_certificates(self.cert_dir)
        cert, key = CERTIFICATES[self.certificate]
        self.work_dir.mkdir(parents=True, exist_ok=True)
        self.record_path.write_text("", encoding="utf-8")
        deadline = time.monotonic() + timeout
        while True:
            if self.ready_path.exists():
                self.ready_path.unlink()
            with open(self.log_path, "ab") as log:
                process = subprocess.Popen(
                    [sys.executable, str(SERVICE_SCRIPT), "--host", self.host, "--port", str(self.port),
                     "--cert", str(cert_dir / cert), "--key", str(cert_dir / key),
                     "--record", str(self.record_path), "--control", str(self.control_path),
                     "--ready-file", str(self.ready_path), "--exit-with-parent"],
                    stdout=log, stderr=log)
            while time.monotonic() < deadline:
                if self.ready_path.exists():
                    self.process = process
                    self.port = int(self.ready_path.read_text(encoding="utf-8").strip())
                    return self
                if process.poll() is not None:
                    break
                time.sleep(0.05)
            code = process.poll()
            if code is None:
                process.kill()
                process.wait()
                raise RuntimeError(f"activity service did not start within {timeout} s; see {self.log_path}")
            if code != EXIT_ADDRESS_IN_USE or time.monotonic() >= deadline:
                raise RuntimeError(f"activity service ended with code {code}; see {self.log_path}")
            time.sleep(0.25)

    def stop(self):
        """Ends the service with SIGTERM (killed after 10 s)."""
        stop_process(self.process)
        self.process = None

    def set_control(self, **settings):
        """Replaces the control file: status, body, bodyBase64, emptyBody,
        chunks, chunkDelay, redirect, stall, reset, paths (per-path overrides).
        No arguments restores the defaults."""
        temporary = self.control_path.with_suffix(".tmp")
        temporary.write_text(json.dumps(settings), encoding="utf-8")
        os.replace(temporary, self.control_path)

    def records(self):
        """Every request so far, oldest first, as dicts (method, path,
        headers as [name, value] pairs, body, bodyHex; for POST also
        jsonValid and json)."""
        if not self.record_path.exists():
            return []
        lines = self.record_path.read_text(encoding="utf-8").splitlines()
        return [json.loads(line) for line in lines if line.strip()]

    def clear_records(self):
        self.record_path.write_text("", encoding="utf-8")

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False


def header(record, name):
    """The value of the first header called name (case-insensitive), or None."""
    for key, value in record["headers"]:
        if key.lower() == name.lower():
            return value
    return None


if __name__ == "__main__":
    # For the demo and by hand: serve until interrupted.
    import argparse

    parser = argparse.ArgumentParser(description="Run the local activity service.")
    parser.add_argument("work_dir")
    parser.add_argument("--port", type=int, default=DEFAULT_PORT)
    parser.add_argument("--cert-dir")
    parser.add_argument("--certificate", choices=sorted(CERTIFICATES), default="localhost")
    arguments = parser.parse_args()
    with ActivityService(arguments.work_dir, arguments.port, arguments.cert_dir, arguments.certificate) as running:
        print(f"listening on {running.url}; records in {running.record_path}", flush=True)
        try:
            while running.process.poll() is None:
                time.sleep(0.5)
        except KeyboardInterrupt:
            pass
