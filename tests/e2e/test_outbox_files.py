"""Files in the outbox that are not the tool's own entries, an outbox that
cannot be written, what a write that never ended leaves, and the bound on
what one run takes up."""

import os
import time
import unittest

from harness import WINE, Home, drop_file_override, error_line, native_path
from outbox import ENTRY_REFUSED_ERROR, RUNTIME, OutboxTestCase, entry_name, entry_text, stick_lines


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
        refused_lines = [line for line in check.lines if line.startswith("ERROR: !(content == EntryContent::Entry")]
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

    def test_entry_shaped_folders_and_links_hold_no_report_back(self):
        # More than a run takes up, older than the kept report, some of its
        # own stick, named in both forms; under Wine folders only.
        _, [attempt] = self.keep_reports([83])
        [kept] = self.home.outbox_entries()
        target = self.home.root / "elsewhere.txt"
        target.write_bytes((self.home.outbox / kept).read_bytes())
        planted = []
        for number in range(120):
            key = "%08x-0000-4000-8000-%012x" % (number, number)
            stick = "3-83" if number % 3 == 0 else "3-%d" % (8300 + number)
            made = "2001-01-01T00:00:%02d.%06dZ" % (number // 60, number)
            path = self.home.outbox / entry_name(stick, key, made, order=None if number % 2 else number + 1)
            if number % 10 == 5 and not WINE:
                path.symlink_to(target)
            else:
                path.mkdir()
            planted.append(path)
        for _ in range(2):
            check = self.check()
            self.assertEqual(check.code, 0)
            self.assertEqual([line for line in check.lines if line.startswith("ERROR")], [])
        [record] = self.report_records()
        self.assertEqual(self.key_of(record), self.key_of(attempt))
        self.assertFalse((self.home.outbox / kept).exists())
        self.assertTrue(all(path.is_symlink() or path.is_dir() for path in planted))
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

    def test_one_run_takes_up_at_most_a_hundred_entries_whatever_becomes_of_them(self):
        # Entries of the earlier form, oldest first by their Made time; every
        # one marked "bad" holds no report of the tool and goes to Refused.
        body = '{"Key": "HIDConversion", "Value": {"KeyNumber": "3-1", "ConversionSuccess": true}}'
        cases = {"all refused": ["bad"] * 150, "refused and delivered": ["bad", "good"] * 60}
        for name, kinds in cases.items():
            with self.subTest(name):
                self.home = Home()
                self.addCleanup(self.home.cleanup)
                self.home.set_test_mode()
                self.home.outbox.mkdir(parents=True)
                planted = []
                for number, kind in enumerate(kinds):
                    key = "%08x-0000-4000-8000-%012x" % (number, number)
                    made = "2001-01-01T00:%02d:%02d.%06dZ" % (number // 60, number % 60, number)
                    stick = "3-%d" % (7000 + number)
                    text = entry_text(stick, key, made, body) if kind == "good" else "not a report"
                    file_name = entry_name(stick, key, made)
                    (self.home.outbox / file_name).write_text(text)
                    planted.append((kind, key, file_name))
                for first, last in ((0, 100), (100, len(planted))):
                    check = self.check()
                    self.assertEqual(check.code, 0)
                    taken = planted[first:last]
                    self.assertEqual([self.key_of(r) for r in self.report_records()],
                                     [key for kind, key, _ in taken if kind == "good"])
                    refused = [line for line in check.lines if line.startswith(ENTRY_REFUSED_ERROR)]
                    self.assertEqual(len(refused), len([kind for kind, _, _ in taken if kind == "bad"]))
                    self.assertEqual(self.home.outbox_entries(), sorted(n for _, _, n in planted[last:]))
                    self.service.clear_records()
                self.assertEqual(sorted(self.home.refused_entries()),
                                 sorted(n for kind, _, n in planted if kind == "bad"))

    def test_what_a_write_that_never_ended_left_counts_toward_the_bound(self):
        # Stale temporary files are taken up first, each one of the hundred a
        # run takes up; the entries get what is left of the bound, oldest first.
        body = '{"Key": "HIDConversion", "Value": {"KeyNumber": "3-1", "ConversionSuccess": true}}'
        said = "Removed what a run left when it ended while writing a report: "
        two_days_ago = time.time() - 2 * 24 * 3600
        cases = [
            # temporaries, entries, then per check: (temporaries removed, entries delivered)
            (60, 60, [(60, 40), (0, 20)]),
            (120, 10, [(100, 0), (20, 10)]),
        ]
        for temporaries, entries, checks in cases:
            with self.subTest(temporaries=temporaries, entries=entries):
                self.home = Home()
                self.addCleanup(self.home.cleanup)
                self.home.set_test_mode()
                self.home.outbox.mkdir(parents=True)
                for number in range(temporaries):
                    stale = self.home.outbox / (".tmp-%016x" % number)
                    stale.write_text("KVStickwellTool report\nEndpoint: te")
                    os.utime(stale, (two_days_ago, two_days_ago))
                keys = []
                for number in range(entries):
                    key = "%08x-0000-4000-8000-%012x" % (number, number)
                    made = "2001-01-01T00:00:00.%06dZ" % number
                    stick = "3-%d" % (7000 + number)
                    (self.home.outbox / entry_name(stick, key, made, order=number + 1)).write_text(
                        entry_text(stick, key, made, body, order=number + 1))
                    keys.append(key)
                delivered = 0
                for removed, sent in checks:
                    self.service.clear_records()
                    check = self.check()
                    self.assertEqual(check.code, 0)
                    self.assertEqual(len([line for line in check.lines if line.startswith(said)]), removed)
                    self.assertEqual([self.key_of(r) for r in self.report_records()],
                                     keys[delivered:delivered + sent])
                    delivered += sent
                self.assertEqual(list(self.home.outbox.iterdir()), [])

    def test_what_a_write_that_never_ended_left_is_removed_once_a_day_old(self):
        self.home.outbox.mkdir(parents=True)
        stale = self.home.outbox / ".tmp-0123456789abcdef"
        fresh = self.home.outbox / ".tmp-fedcba9876543210"
        for path in (stale, fresh):
            path.write_text("KVStickwellTool report\nEndpoint: te")
        two_days_ago = time.time() - 2 * 24 * 3600
        os.utime(stale, (two_days_ago, two_days_ago))
        check = self.check()
        self.assertEqual(check.code, 0)
        self.assertFalse(stale.exists())
        # Another run may be writing that one right now.
        self.assertTrue(fresh.exists())
        said = "Removed what a run left when it ended while writing a report: "
        removed = [line for line in check.lines if line.startswith(said)]
        self.assertEqual(len(removed), 1, check.lines)
        self.assertTrue(removed[0].endswith(("\\" if WINE else "/") + "Outbox" + ("\\" if WINE else "/") + stale.name),
                        removed)

    def test_a_whole_report_left_under_its_temporary_name_is_recovered_and_delivered_in_its_order(self):
        # A run that ended after an entry's flush but before its rename left
        # the older report of 3-84 under its temporary name three days ago;
        # another left a copy of an entry that did get its name (a rename
        # done as a link and an unlink, ended between the two).
        body = '{"Key": "HIDConversion", "Value": {"KeyNumber": "3-84", "ConversionSuccess": %s}}'
        older = ("3-84", "11111111-2222-4333-8444-555555555555", "2001-01-01T00:00:00.000001Z", body % "false", 1000)
        newer = ("3-84", "66666666-7777-4888-8999-aaaaaaaaaaaa", "2001-01-01T00:00:00.000002Z", body % "true", 2000)
        self.home.outbox.mkdir(parents=True)
        recovered = self.home.outbox / ".tmp-00112233aabbccdd"
        recovered.write_text(entry_text(*older))
        copy = self.home.outbox / ".tmp-ffeeddccbbaa9988"
        copy.write_text(entry_text(*newer))
        (self.home.outbox / entry_name(*newer[:3], order=newer[4])).write_text(entry_text(*newer))
        # A whole entry whose name something that is no plain file has taken: it stays as it is.
        blocked = ("3-85", "bbbbbbbb-7777-4888-8999-aaaaaaaaaaaa", "2001-01-01T00:00:00.000003Z", body % "true", 3000)
        stays = self.home.outbox / ".tmp-0123456789abcdef"
        stays.write_text(entry_text(*blocked))
        (self.home.outbox / entry_name(*blocked[:3], order=blocked[4])).mkdir()
        three_days_ago = time.time() - 3 * 24 * 3600
        for path in (recovered, copy, stays):
            os.utime(path, (three_days_ago, three_days_ago))

        check = self.check()
        self.assertEqual(check.code, 0)
        self.assertEqual([(self.key_of(r), r["body"]) for r in self.report_records()],
                         [(older[1], older[3]), (newer[1], newer[3])])
        self.assertEqual([line for line in check.lines if line.startswith("ERROR")], [])
        # Paths as the tool sees its profile (under Wine C:\users\..., not the test's Z:\ path).
        separator = "\\" if WINE else "/"
        said = "Recovered a report that a run left under its temporary name: "
        recovered_lines = [line for line in check.lines if line.startswith(said)]
        self.assertEqual(len(recovered_lines), 1, check.lines)
        self.assertTrue(recovered_lines[0].endswith(separator + "Outbox" + separator + recovered.name + " -> " +
                                                    entry_name(*older[:3], order=older[4])), recovered_lines)
        said = "Removed what a run left when it ended while writing a report: "
        removed = [line for line in check.lines if line.startswith(said)]
        self.assertEqual(len(removed), 1, check.lines)
        self.assertTrue(removed[0].endswith(separator + "Outbox" + separator + copy.name), removed)
        self.assertEqual(sorted(p.name for p in self.home.outbox.iterdir()),
                         sorted([stays.name, entry_name(*blocked[:3], order=blocked[4])]))
        self.assertEqual(stays.read_text(), entry_text(*blocked))

    @unittest.skipIf(WINE, "permissions as a Linux account sees them")
    def test_an_outbox_that_cannot_be_listed_still_lets_the_report_go_unkept(self):
        # Files can be made in it, but its entries cannot be read: no order
        # after them can be found, so the report is not kept.
        self.home.outbox.mkdir(parents=True)
        self.home.outbox.chmod(0o300)
        self.home.write_state(RUNTIME + stick_lines(93))
        self.service.set_control(paths={"/api/report": {"status": 503}})
        run = self.change(preexec_fn=drop_file_override)
        self.assertEqual((run.code, run.stdout), (0, "Success\n"))
        condition = error_line("!ListFolder (folder, &names)", "StickwellTool::ReportOutbox::NextOrder")
        self.assertTrue(any(condition.match(line) for line in run.lines), run.lines)
        self.assertEqual([r["json"]["Value"]["KeyNumber"] for r in self.report_records()], ["3-93"])
        self.home.outbox.chmod(0o700)
        self.assertEqual(list(self.home.outbox.iterdir()), [])

    @unittest.skipIf(WINE, "permissions as a Linux account sees them")
    def test_an_entry_that_cannot_be_opened_keeps_the_newer_ones_of_its_stick_back(self):
        older, newer = [entry_name("3-94", "11111111-2222-4333-8444-%012d" % n, "2026-01-01T00:00:00.000000Z",
                                   order=n) for n in (1, 2)]
        other = entry_name("3-95", "11111111-2222-4333-8444-000000000003", "2026-01-01T00:00:00.000000Z", order=3)
        self.home.outbox.mkdir(parents=True)
        for name, stick, order in ((older, "3-94", 1), (newer, "3-94", 2), (other, "3-95", 3)):
            key = name.split("_")[3][:-len(".txt")]
            body = '{"Key": "HIDConversion", "Value": {"KeyNumber": "%s", "ConversionSuccess": true}}' % stick
            (self.home.outbox / name).write_text(
                entry_text(stick, key, "2026-01-01T00:00:00.000000Z", body, order=order))
        (self.home.outbox / older).chmod(0o000)
        check = self.check(preexec_fn=drop_file_override)
        self.assertEqual(check.code, 0)
        condition = error_line("file.Get () < 0", "StickwellTool::ClaimedFile::Claim")
        self.assertTrue(any(condition.match(line) for line in check.lines), check.lines)
        # Only the other stick's report goes; the newer one of 3-94 waits behind the older.
        self.assertEqual([r["json"]["Value"]["KeyNumber"] for r in self.report_records()], ["3-95"])
        self.assertEqual(self.home.outbox_entries(), [older, newer])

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
