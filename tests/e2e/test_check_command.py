"""The check command end to end: the runtime stand-in, the local HTTPS
activity service and the built tool, read as a user reads them."""

import unittest

from activity import ActivityService, header
from harness import (BUILD_DIR, PRODUCTION_URL, TEST_URL, Home, ServiceTestCase, ToolTestCase, error_line,
                     service_configuration_problem)

SUMMARY_NONE = "Internet:yes\nHIDChangeNumber:0\nFirmwareUpdateNumber:0\n"

# One stick per verdict; the comment names the action the check must find.
MIXED_STICKS = """
runtime 7.10.2.500
stick 3-1001 firmware=2.2 status=0x40 firmcodes=104729     # None
stick 3-1002 firmware=2.2 status=0x00 firmcodes=104729     # Change to HID
stick 3-1003 firmware=1.30 firmcodes=104729                # Firmware update and change to HID
stick 1-1004 firmware=2.1 firmcodes=104729                 # Not support
stick 3-1005 firmware=2.2 firmcodes=104729 fail=status     # Error
stick 3-1006 firmware=3.0 status=0x00100000                # FUM mode, no firm code: Change to HID
stick 3-1007 firmware=2.0 firmcodes=10                     # not relevant
stick 128-1008 firmware=2.2 firmcodes=104729               # ignored mask
"""


class CheckCommandTest(ServiceTestCase):

    def test_no_stick(self):
        run = self.home.run("--checkHIDCompatibility")
        self.assertEqual(run.code, 0)
        self.assertEqual(run.stdout, SUMMARY_NONE)
        lines = self.assertFrame(run, ["--checkHIDCompatibility"])
        self.assertEqual(lines[0], "Check HID compatibility")
        self.assertEqual(lines[1], "HTTP request: %s/api/HealthCheck" % TEST_URL)
        self.assertEqual(lines[-5:], ["HTTP request ok.", "No key found.", "Result: Internet:yes",
                                      "Result: HIDChangeNumber:0", "Result: FirmwareUpdateNumber:0"])
        # libcurl's trace stands between the request and the response.
        trace = lines[2:lines.index("HTTP response:")]
        self.assertTrue(any(line.startswith("== Info: ") for line in trace), trace)
        # A header item keeps its inner line breaks; only its last one is dropped.
        self.assertIn("=> Send header: GET /api/HealthCheck HTTP/1.1\r", trace)
        self.assertTrue(any(line.startswith("<= Recv header: HTTP/1.") for line in trace), trace)
        # The health check is one GET with the two headers, and nothing else is sent.
        records = self.service.records()
        self.assertEqual([(r["method"], r["path"]) for r in records], [("GET", "/api/HealthCheck")])
        self.assertEqual(header(records[0], "Accept"), "*/*")
        self.assertEqual(header(records[0], "Content-Type"), "application/json;charset=utf-8")

    def test_counts_of_mixed_sticks(self):
        self.home.write_state(MIXED_STICKS)
        for arguments, hid_changes, firmware_updates in (
                (["--checkHIDCompatibility"], 3, 1),
                (["--handleAllBoxes", "--checkHIDCompatibility"], 4, 2)):
            with self.subTest(arguments=arguments):
                run = self.home.run(*arguments)
                self.assertEqual(run.code, 0)
                self.assertEqual(run.stdout, "Internet:yes\nHIDChangeNumber:%d\nFirmwareUpdateNumber:%d\n"
                                 % (hid_changes, firmware_updates))
                verdicts = [line for line in run.lines if line.startswith("HID action for ")]
                expected = [
                    "HID action for 3-1001: None",
                    "HID action for 3-1002: Change to HID",
                    "HID action for 3-1003: Firmware update and change to HID",
                    "HID action for 1-1004: Not support",
                    "HID action for 3-1005: Error",
                    "HID action for 3-1006: Change to HID",
                ]
                if "--handleAllBoxes" in arguments:
                    expected.append("HID action for 3-1007: Firmware update and change to HID")
                self.assertEqual(verdicts, expected)
                # Relevance (and with it the FUM warning) is asked only without --handleAllBoxes.
                self.assertEqual("WARNING: The 3-1006 CmStick is in FUM mode." in run.lines,
                                 "--handleAllBoxes" not in arguments)
                self.assertIn("Found not relevant key: 128-1008", run.lines)
                self.assertEqual("Found not relevant key: 3-1007" in run.lines, "--handleAllBoxes" not in arguments)
        # The check changes nothing: cmu32 is never run and only health checks are sent.
        self.assertFalse(any(call.startswith("cmu32") for call in self.home.calls()))
        self.assertEqual({r["path"] for r in self.service.records()}, {"/api/HealthCheck"})

    def test_runtime_failures_still_print_the_summary(self):
        cases = [
            ("library absent", False, "", 100, error_line("!CodeMeterAPI::IsLoaded ()",
                                                           "StickwellTool::CheckHIDCompatibility")),
            ("subsystem refused", True, "last-error -42\nfail subsystem\nstick 3-1 firmware=2.2",
             101, error_line("!subSystem.IsAccessed ()", "StickwellTool::CheckHIDCompatibility")),
        ]
        for name, runtime, state, code, error in cases:
            with self.subTest(name):
                self.home.write_state(state)
                run = self.home.run("--checkHIDCompatibility", runtime=runtime)
                self.assertEqual(run.code, code)
                self.assertEqual(run.stdout, SUMMARY_NONE)
                errors = [line for line in run.lines if line.startswith("ERROR: ")]
                self.assertEqual(len(errors), 1, errors)
                self.assertRegex(errors[0], error)
                if runtime:
                    self.assertTrue(errors[0].endswith("; CodeMeterErrorCode: -42"), errors[0])
                else:
                    self.assertEqual(self.home.calls(), [])

    def test_answers_other_than_200_mean_no_internet(self):
        cases = [
            ({"status": 201}, "HTTP status code wrong: 201"),
            ({"status": 204}, "HTTP status code wrong: 204"),
            ({"status": 301, "redirect": "/api/HealthCheck"}, "HTTP status code wrong: 301"),
            ({"status": 500}, "HTTP status code wrong: 500"),
            ({"reset": True}, None),
        ]
        self.home.write_state("stick 3-2 firmware=2.2 firmcodes=104729")
        for control, verdict in cases:
            with self.subTest(control=control):
                self.service.set_control(**control)
                run = self.home.run("--checkHIDCompatibility")
                self.assertEqual(run.code, 0)
                self.assertEqual(run.stdout, "Internet:no\nHIDChangeNumber:1\nFirmwareUpdateNumber:0\n")
                if verdict:
                    self.assertIn(verdict, run.lines)
                else:
                    self.assertTrue(any(line.startswith("CURL error: ") for line in run.lines), run.lines)
                self.assertNotIn("HTTP request ok.", run.lines)

    def test_empty_answer_is_still_healthy(self):
        self.service.set_control(emptyBody=True)
        run = self.home.run("--checkHIDCompatibility")
        self.assertEqual(run.stdout, SUMMARY_NONE)
        at = run.lines.index("HTTP response: empty")
        self.assertEqual(run.lines[at + 1], "HTTP request ok.")

    def test_without_the_marker_the_production_endpoint_is_asked(self):
        self.home.set_test_mode(False)
        run = self.home.run("--checkHIDCompatibility")
        self.assertEqual(run.code, 0)
        self.assertIn("HTTP request: %s/api/HealthCheck" % PRODUCTION_URL, run.lines)
        self.assertEqual(self.service.records(), [])
        if ".example" in PRODUCTION_URL:
            self.assertEqual(run.stdout.splitlines()[0], "Internet:no")

    def test_marker_without_extension_switches_test_mode_too(self):
        self.home.set_test_mode(False)
        (self.home.path / "KVStickwellTool").write_text("")
        run = self.home.run("--checkHIDCompatibility")
        self.assertEqual(run.stdout, SUMMARY_NONE)


class UntrustedServiceTest(ToolTestCase):
    """A service that cannot prove it is the test endpoint is not believed.

    Under Wine too: with the CA file of the build, Schannel refuses both
    certificates (Wine accepts an untrusted one only when no CA file is set,
    which no test build does)."""

    def test_refused_certificates(self):
        problem = service_configuration_problem()
        if problem:
            self.skipTest(problem)
        self.home.set_test_mode()
        for certificate in ("untrusted", "otherhost"):
            with self.subTest(certificate=certificate):
                # The service before may have left the port in TIME_WAIT (60 s).
                service = ActivityService(self.home.root / certificate, cert_dir=BUILD_DIR / "activity-certs",
                                          certificate=certificate).start(timeout=150)
                try:
                    run = self.home.run("--checkHIDCompatibility")
                    self.assertEqual(run.stdout.splitlines()[0], "Internet:no")
                    errors = [line for line in run.lines if line.startswith("CURL error: ")]
                    self.assertIn(errors, (["CURL error: 60"], ["CURL error: 51"]))
                    self.assertEqual(service.records(), [])
                finally:
                    service.stop()

    def test_unreachable_service(self):
        self.home.set_test_mode()
        run = self.home.run("--checkHIDCompatibility")
        self.assertEqual(run.code, 0)
        self.assertEqual(run.stdout.splitlines()[0], "Internet:no")
        self.assertTrue(any(line.startswith("CURL error: ") for line in run.lines), run.lines)
        self.assertFalse(any(line.startswith("HTTP response") for line in run.lines))


if __name__ == "__main__":
    unittest.main()
