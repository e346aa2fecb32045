"""The local activity service itself: answers, control, records, certificates.

Runs on a free port with certificates in a temporary folder, so it neither
needs a configured build nor disturbs tests that use the fixed port.
"""

import http.client
import json
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

from activity import SERVICE_SCRIPT, ActivityService, header, make_certificates, service_skip_reason
from harness import wait_until


class ActivityServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.temp = tempfile.TemporaryDirectory(prefix="stickwell-activity-")
        cls.certs = make_certificates(Path(cls.temp.name) / "certs")

    @classmethod
    def tearDownClass(cls):
        cls.temp.cleanup()

    def start(self, certificate="localhost"):
        work = tempfile.mkdtemp(dir=self.temp.name)
        service = ActivityService(work, port=0, cert_dir=self.certs, certificate=certificate).start()
        self.addCleanup(service.stop)
        return service

    def context(self):
        return ssl.create_default_context(cafile=str(self.certs / "ca.pem"))

    def request(self, service, method, path, body=None, headers=None):
        connection = http.client.HTTPSConnection("localhost", service.port, context=self.context(), timeout=30)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            connection.close()

    def test_default_answers_and_records(self):
        service = self.start()
        status, _, body = self.request(service, "GET", "/api/HealthCheck", headers={"Accept": "*/*"})
        self.assertEqual((status, body), (200, b'{"status": "Healthy"}'))
        report = '{"Key": "HIDConversion", "Value": {"HotFixVersion": "a\\"b"}}'.encode("utf-8")
        status, _, body = self.request(service, "POST", "/api/report", body=report,
                                       headers={"Content-Type": "application/json;charset=utf-8"})
        self.assertEqual((status, body), (200, b'{"result": "recorded"}'))
        status, _, _ = self.request(service, "POST", "/api/report", body=b'{"broken": "a"b"}')
        self.assertEqual(status, 200)
        status, _, _ = self.request(service, "GET", "/api/other")
        self.assertEqual(status, 404)

        records = service.records()
        self.assertEqual([(r["method"], r["path"]) for r in records],
                         [("GET", "/api/HealthCheck"), ("POST", "/api/report"), ("POST", "/api/report"),
                          ("GET", "/api/other")])
        self.assertEqual(header(records[0], "accept"), "*/*")
        self.assertEqual(header(records[0], "Host"), f"localhost:{service.port}")
        self.assertEqual(records[0]["body"], "")
        self.assertEqual(header(records[1], "Content-Type"), "application/json;charset=utf-8")
        self.assertEqual(bytes.fromhex(records[1]["bodyHex"]), report)
        self.assertTrue(records[1]["jsonValid"])
        self.assertEqual(records[1]["json"]["Value"]["HotFixVersion"], 'a"b')
        self.assertFalse(records[2]["jsonValid"])
        self.assertNotIn("jsonValid", records[0])

    def test_control_changes_the_answer(self):
        service = self.start()
        cases = [
            ({"status": 204}, "/api/HealthCheck", 204, b"", None),
            ({"status": 500, "body": "failed"}, "/api/report", 500, b"failed", None),
            ({"emptyBody": True}, "/api/HealthCheck", 200, b"", None),
            ({"body": "ab\u0000cd"}, "/api/HealthCheck", 200, b"ab\x00cd", None),
            ({"bodyBase64": "AP8="}, "/api/HealthCheck", 200, b"\x00\xff", None),
            ({"chunks": ["ab", "\u0000c"], "chunkDelay": 0.05}, "/api/HealthCheck", 200, b"ab\x00c", None),
            ({"redirect": "https://elsewhere.example/"}, "/api/HealthCheck", 302, None, "https://elsewhere.example/"),
            ({"status": 301, "redirect": "/x"}, "/api/HealthCheck", 301, None, "/x"),
            ({"paths": {"/api/report": {"status": 503}}}, "/api/HealthCheck", 200, b'{"status": "Healthy"}', None),
            ({"paths": {"/api/report": {"status": 503}}}, "/api/report", 503, b'{"result": "recorded"}', None),
            ({"status": 201}, "/api/nothing", 404, b'{"error": "not found"}', None),
        ]
        for control, path, status, body, location in cases:
            with self.subTest(control=control, path=path):
                service.set_control(**control)
                method = "POST" if path == "/api/report" else "GET"
                got_status, headers, got_body = self.request(service, method, path, body=b"{}")
                self.assertEqual(got_status, status)
                if body is not None:
                    self.assertEqual(got_body, body)
                if location is not None:
                    self.assertEqual(headers.get("Location"), location)
        service.set_control()
        self.assertEqual(self.request(service, "GET", "/api/HealthCheck")[0], 200)
        service.control_path.unlink()
        self.assertEqual(self.request(service, "GET", "/api/HealthCheck")[0], 200)
        service.control_path.write_text("not json", encoding="utf-8")
        self.assertEqual(self.request(service, "GET", "/api/HealthCheck")[0], 200)

    def test_stall_and_reset(self):
        service = self.start()
        service.set_control(stall=0.6)
        started = time.monotonic()
        self.assertEqual(self.request(service, "GET", "/api/HealthCheck")[0], 200)
        self.assertGreaterEqual(time.monotonic() - started, 0.6)

        service.set_control(reset=True)
        with self.assertRaises((ConnectionError, http.client.HTTPException, ssl.SSLError, OSError)):
            self.request(service, "GET", "/api/HealthCheck")
        # The request was recorded before the connection went down.
        self.assertEqual(len(service.records()), 2)

    def test_certificates_for_the_refusal_tests(self):
        cases = [
            ("localhost", None),
            ("otherhost", "Hostname mismatch"),
            ("untrusted", "unable to get local issuer certificate"),
        ]
        for certificate, error in cases:
            with self.subTest(certificate=certificate):
                service = self.start(certificate)
                if error is None:
                    self.assertEqual(self.request(service, "GET", "/api/HealthCheck")[0], 200)
                else:
                    with self.assertRaises(ssl.SSLCertVerificationError) as raised:
                        self.request(service, "GET", "/api/HealthCheck")
                    self.assertIn(error, str(raised.exception))
                    self.assertEqual(service.records(), [])
                service.stop()

        # Made once: a second call keeps the same CA.
        before = (self.certs / "ca.pem").read_bytes()
        make_certificates(self.certs)
        self.assertEqual((self.certs / "ca.pem").read_bytes(), before)

    def test_ends_on_sigterm_and_refuses_a_taken_port(self):
        service = self.start()
        process = service.process
        second = ActivityService(tempfile.mkdtemp(dir=self.temp.name), port=service.port, cert_dir=self.certs)
        with self.assertRaises(RuntimeError):
            second.start(timeout=1.0)
        service.stop()
        self.assertEqual(process.returncode, 0)
        self.assertFalse(service.ready_path.exists())
        with socket.socket() as probe:
            self.assertNotEqual(probe.connect_ex(("127.0.0.1", service.port)), 0)

    def test_a_lease_holds_the_service_until_its_connection_closes(self):
        # A starter that can neither signal nor wait for the service (a
        # Windows test under Wine) holds it by a connection: the service ends
        # when the starter closes it, and when the starter dies holding it.
        holder = ("import socket, sys, time\n"
                  "lease = socket.create_connection(('127.0.0.1', int(open(sys.argv[1]).read())))\n"
                  "print('held', flush=True)\n"
                  "sys.stdin.read() if sys.argv[2] == 'close' else time.sleep(600)\n")
        for ending in ("close", "kill"):
            with self.subTest(ending=ending):
                work = Path(tempfile.mkdtemp(dir=self.temp.name))
                ready, lease = work / "ready", work / "lease"
                service = subprocess.Popen(
                    [sys.executable, str(SERVICE_SCRIPT), "--port", "0", "--cert", str(self.certs / "localhost.pem"),
                     "--key", str(self.certs / "localhost.key"), "--ready-file", str(ready), "--lease-file",
                     str(lease)], stdout=subprocess.DEVNULL)
                self.addCleanup(lambda process=service: process.poll() is None and process.kill())
                wait_until(ready.exists, "the service's ready file", service)
                port = int(ready.read_text())
                starter = subprocess.Popen([sys.executable, "-c", holder, str(lease), ending], stdin=subprocess.PIPE,
                                           stdout=subprocess.PIPE)
                self.addCleanup(lambda process=starter: process.poll() is None and process.kill())
                self.assertEqual(starter.stdout.readline(), b"held\n")
                # Held: the service serves beyond the moment a lease that
                # nobody took would end it.
                status, _, _ = self.request(type("Running", (), {"port": port}), "GET", "/api/HealthCheck")
                self.assertEqual(status, 200)
                self.assertIsNone(service.poll())
                if ending == "close":
                    starter.stdin.close()
                else:
                    starter.kill()
                starter.wait(timeout=120)
                self.assertEqual(service.wait(timeout=120), 0)
                self.assertFalse(ready.exists())
                self.assertFalse(lease.exists())
                with socket.socket() as probe:
                    self.assertNotEqual(probe.connect_ex(("127.0.0.1", port)), 0)

    def test_skip_reason_reads_the_build_configuration(self):
        build = Path(tempfile.mkdtemp(dir=self.temp.name))
        ca = build / "activity-certs" / "ca.pem"
        cases = [
            (f"STICKWELL_ACTIVITY_TEST_URL:STRING=https://localhost:48443\nSTICKWELL_CA_BUNDLE:STRING={ca}\n", None),
            (f"STICKWELL_ACTIVITY_TEST_URL:STRING=https://x.example\nSTICKWELL_CA_BUNDLE:STRING={ca}\n",
             "STICKWELL_ACTIVITY_TEST_URL"),
            ("STICKWELL_ACTIVITY_TEST_URL:STRING=https://localhost:48443\nSTICKWELL_CA_BUNDLE:STRING=\n",
             "STICKWELL_CA_BUNDLE"),
        ]
        for cache, expected in cases:
            with self.subTest(cache=cache):
                (build / "CMakeCache.txt").write_text(cache, encoding="utf-8")
                reason = service_skip_reason(build)
                if expected is None:
                    self.assertIsNone(reason)
                else:
                    self.assertIn(expected, reason)

    def test_command_line_needs_certificate(self):
        result = subprocess.run([sys.executable, str(SERVICE_SCRIPT)], capture_output=True, text=True)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("--cert", result.stderr)


if __name__ == "__main__":
    unittest.main()
