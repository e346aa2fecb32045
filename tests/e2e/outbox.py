"""What the outbox tests share: a test case with the cmu32 stand-in and the
local activity service, the report requests it records, change runs whose
reports the service does not take, entries written as a test plants them and
runs with a library preloaded."""

import os
import re

from harness import ServiceTestCase

RUNTIME = "runtime 7.10.2.500\n"
KEY_HEADER = re.compile(r'"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"')
ENTRY_NAME = re.compile(r"\d{19}_(test|production)_(\d+-\d+)_([0-9a-f-]{36})\.txt")
UNREACHABLE = {"paths": {"/api/report": {"reset": True}}}
ENTRY_REFUSED_ERROR = "ERROR: !(content == EntryContent::Entry"


def entry_text(stick, key, made, body, order=None, endpoint="test"):
    """An entry as the tool writes it; without an order as the version before
    orders wrote it."""
    order_line = "" if order is None else "Order: %019d\n" % order
    return ("KVStickwellTool report\nEndpoint: %s\nStick: %s\nIdempotency-Key: %s\nMade: %s\n%sBody-Length: %d\n\n%s"
            % (endpoint, stick, key, made, order_line, len(body.encode()), body))


def entry_name(stick, key, made, order=None, endpoint="test"):
    front = made.replace("-", "").replace(":", "") if order is None else "%019d" % order
    return "%s_%s_%s_%s.txt" % (front, endpoint, stick, key)


def preloaded(library, **settings):
    """The environment of a Linux run with library preloaded."""
    return {"LD_PRELOAD": library,
            # A preloaded library ahead of the sanitizer runtime is fine here.
            "ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"])),
            **settings}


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

    def keep_reports(self, serials, control=UNREACHABLE, printed="Success\n", run_options=None, **settings):
        """A change run whose reports the service does not take; returns the
        requests it made (the service records each before failing it)."""
        self.home.write_state(RUNTIME + stick_lines(*serials, **settings))
        self.service.set_control(**control)
        self.service.clear_records()
        run = self.change(**(run_options or {}))
        # Printed and exit code as without an outbox.
        self.assertEqual((run.code, run.stdout), (0 if printed == "Success\n" else 1, printed), run.lines)
        attempts = self.report_records()
        self.assertEqual(len(attempts), len(serials))
        self.service.set_control()
        self.service.clear_records()
        return run, attempts
