"""What the outbox tests share: a test case with the cmu32 stand-in and the
local activity service, the report requests it records, and change runs
whose reports the service does not take."""

import re

from harness import ServiceTestCase

RUNTIME = "runtime 7.10.2.500\n"
KEY_HEADER = re.compile(r'"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"')
ENTRY_NAME = re.compile(r"\d{8}T\d{6}\.\d{6}Z_(test|production)_(\d+-\d+)_([0-9a-f-]{36})\.txt")
UNREACHABLE = {"paths": {"/api/report": {"reset": True}}}


def stick_lines(*serials, **settings):
    extra = "".join(" %s=%s" % item for item in settings.items())
    return "".join("stick 3-%d firmware=2.2 firmcodes=104729%s\n" % (serial, extra) for serial in serials)


class OutboxTestCase(ServiceTestCase):

    def setUp(self):
        super().setUp()
        self.home.install_cmu32()

    def change(self, *extra, **options):
        return self.home.run("--changeHIDCompatibility", *extra, **options)

    def check(self, **options):
        return self.home.run("--checkHIDCompatibility", **options)

    def report_records(self):
        return [r for r in self.service.records() if r["path"] == "/api/report"]

    def key_of(self, record):
        value = next((v for k, v in record["headers"] if k.lower() == "idempotency-key"), None)
        self.assertIsNotNone(value, record["headers"])
        self.assertRegex(value, KEY_HEADER)
        return value.strip('"')

    def entry_text(self, name):
        return (self.home.outbox / name).read_bytes().decode("utf-8")

    def keep_reports(self, serials, control=UNREACHABLE, printed="Success\n", **settings):
        """A change run whose reports the service does not take; returns the
        requests it made (the service records each before failing it)."""
        self.home.write_state(RUNTIME + stick_lines(*serials, **settings))
        self.service.set_control(**control)
        self.service.clear_records()
        run = self.change()
        # Printed and exit code as without an outbox.
        self.assertEqual((run.code, run.stdout), (0 if printed == "Success\n" else 1, printed), run.lines)
        attempts = self.report_records()
        self.assertEqual(len(attempts), len(serials))
        self.service.set_control()
        self.service.clear_records()
        return run, attempts
