"""Files in the outbox that are not the tool's own entries, an outbox that
cannot be written, and the bound on what one run sends."""

import unittest

from harness import WINE, error_line
from outbox import RUNTIME, OutboxTestCase, stick_lines


class OutboxFilesTest(OutboxTestCase):

    def test_files_that_are_not_the_tools_entries_are_never_sent_and_block_nothing(self):
        _, [attempt] = self.keep_reports([81])
        [good] = self.home.outbox_entries()
        good_text = self.entry_text(good)
        stick = "3-81"
        older = "20000101T000000.%06dZ_test_" + stick + "_%s.txt"
        planted = {
            "truncated": (older % (1, "11111111-1111-4111-8111-111111111111"), good_text.encode()[:-5]),
            "huge": (older % (2, "22222222-2222-4222-8222-222222222222"),
                     good_text.encode() + b" " * (70 * 1024)),
            "binary": (older % (3, "33333333-3333-4333-8333-333333333333"), bytes(range(256)) * 4),
            "another key inside": (older % (4, "44444444-4444-4444-8444-444444444444"), good_text.encode()),
        }
        for name, content in planted.values():
            (self.home.outbox / name).write_bytes(content)
        folder = older % (5, "55555555-5555-4555-8555-555555555555")
        (self.home.outbox / folder).mkdir()
        (self.home.outbox / "notes.txt").write_text("an administrator's note")

        check = self.check()
        self.assertEqual((check.code, check.stdout), (0, "Internet:yes\nHIDChangeNumber:0\nFirmwareUpdateNumber:0\n"))
        [record] = self.report_records()
        self.assertEqual((self.key_of(record), record["bodyHex"]), (self.key_of(attempt), attempt["bodyHex"]))
        self.assertEqual(sorted(self.home.refused_entries()), sorted(name for name, _ in planted.values()))
        self.assertTrue((self.home.outbox / folder).is_dir())
        self.assertEqual((self.home.outbox / "notes.txt").read_text(), "an administrator's note")
        self.assertEqual(self.home.outbox_entries(), ["notes.txt"])
        refused_lines = [line for line in check.lines if line.startswith("ERROR: !(readable && ParseOutboxEntry")]
        self.assertEqual(len(refused_lines), 4, check.lines)
        huge = planted["huge"][0]
        said = [line for line in check.lines if line.startswith("\tLarger than 65536 bytes; moved to ")]
        self.assertEqual(len(said), 1, check.lines)
        self.assertTrue(said[0].endswith("Refused" + ("\\" if WINE else "/") + huge), said)

    @unittest.skipIf(WINE, "a symbolic link planted by the user")
    def test_a_link_in_the_outbox_is_not_followed(self):
        target = self.home.root / "elsewhere.txt"
        _, [attempt] = self.keep_reports([82])
        [good] = self.home.outbox_entries()
        target.write_bytes((self.home.outbox / good).read_bytes())
        link = "20000101T000000.000001Z_test_3-82_66666666-6666-4666-8666-666666666666.txt"
        (self.home.outbox / link).symlink_to(target)
        self.assertEqual(self.check().code, 0)
        [record] = self.report_records()
        self.assertEqual(self.key_of(record), self.key_of(attempt))
        self.assertTrue((self.home.outbox / link).is_symlink())
        self.assertTrue(target.exists())

    def test_one_run_delivers_at_most_a_hundred_entries_oldest_first(self):
        _, [attempt] = self.keep_reports([151])
        [model] = self.home.outbox_entries()
        header, _, body = self.entry_text(model).partition("\n\n")
        made = []
        for number in range(105):
            key = "%08x-0000-4000-8000-%012x" % (number, number)
            stamp = "2001-01-01T00:00:%02d.%06dZ" % (number // 10, number)
            stick = "3-%d" % (5000 + number % 7)
            text = ("KVStickwellTool report\nEndpoint: test\nStick: %s\nIdempotency-Key: %s\nMade: %s\n"
                    "Body-Length: %d\n\n%s" % (stick, key, stamp, len(body.encode()), body))
            name = "%s_test_%s_%s.txt" % (stamp.replace("-", "").replace(":", ""), stick, key)
            (self.home.outbox / name).write_text(text)
            made.append(key)
        self.assertEqual(self.check().code, 0)
        self.assertEqual([self.key_of(r) for r in self.report_records()], made[:100])
        self.assertEqual(len(self.home.outbox_entries()), 6)

        self.service.clear_records()
        self.assertEqual(self.check().code, 0)
        self.assertEqual([self.key_of(r) for r in self.report_records()], made[100:] + [self.key_of(attempt)])
        self.assertEqual(self.home.outbox_entries(), [])

    def test_an_outbox_that_cannot_be_written_still_lets_the_report_go(self):
        self.home.log_folder.mkdir(parents=True)
        self.home.outbox.write_text("not a folder")
        self.home.write_state(RUNTIME + stick_lines(91))
        run = self.change()
        self.assertEqual((run.code, run.stdout), (0, "Success\n"))
        [record] = self.report_records()
        self.key_of(record)
        self.assertTrue(any(error_line("!stored", "StickwellTool::ReportOutbox::SendReport").fullmatch(line)
                            for line in run.lines), run.lines)
        self.assertIn("HTTP request ok.", run.lines)


if __name__ == "__main__":
    unittest.main()
