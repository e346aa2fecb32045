"""What a power cut leaves of the outbox: the steps that decide it, recorded
by a library preloaded into the tool, in the order they happen. An entry's
bytes reach the disk before it gets its name; every name made, removed or
moved (an entry, the Outbox and Refused folders) is flushed into its folder
before that folder changes again."""

import os
import unittest
from pathlib import PurePosixPath

from harness import WINE
from outbox import UNREACHABLE, OutboxTestCase, RUNTIME, preloaded, stick_lines

MUTATIONS = ("mkdir", "rename", "link", "unlink")
SYNCS = ("fsync", "fdatasync")


def parent(path):
    return str(PurePosixPath(path).parent)


@unittest.skipIf(WINE, "the steps are recorded by a library preloaded into Linux programs; Windows has no folder flush")
class OutboxDurabilityTest(OutboxTestCase):

    def test_every_step_reaches_the_disk_in_order(self):
        record = self.home.root / "durability-record.txt"
        env = preloaded(os.environ["STICKWELL_DURABILITY_RECORD"], STICKWELL_RECORD_FILE=str(record),
                        STICKWELL_RECORD_UNDER=str(self.home.log_folder))
        self.home.log_folder.mkdir(parents=True)
        # Made and kept (the outbox folder made on the way), then moved to
        # Refused by a check, then a report made and deleted once delivered.
        self.home.write_state(RUNTIME + stick_lines(181))
        self.service.set_control(**UNREACHABLE)
        self.assertEqual(self.change(env=env).code, 0)
        self.service.set_control(paths={"/api/report": {"status": 400}})
        self.assertEqual(self.check(env=env).code, 0)
        self.service.set_control()
        self.home.write_state(RUNTIME + stick_lines(182))
        self.assertEqual(self.change(env=env).code, 0)
        self.assertEqual(self.home.outbox_entries(), [])

        steps = [line.split(" ") for line in record.read_text().splitlines()]
        outbox = str(self.home.outbox)
        refused = str(self.home.outbox / "Refused")
        # What the runs did: the steps below are checked on these.
        names = [(step[0], parent(step[1]), parent(step[-1])) for step in steps]
        self.assertIn(("mkdir", str(self.home.log_folder), str(self.home.log_folder)), names)
        self.assertIn(("mkdir", outbox, outbox), names)
        self.assertIn(("rename", outbox, refused), names)
        self.assertIn(("unlink", outbox, outbox), names)
        written = [step for step in steps if step[0] == "rename" and PurePosixPath(step[1]).name.startswith(".tmp-")]
        self.assertEqual(len(written), 2, steps)

        for index, step in enumerate(steps):
            if step[0] == "rename" and PurePosixPath(step[1]).name.startswith(".tmp-"):
                # The bytes are written and then flushed before the name is given.
                before = [s[0] for s in steps[:index] if s[0] != "rename" and s[1] == step[1]]
                self.assertIn("write", before, steps)
                self.assertIn(before[-1], SYNCS, steps[:index + 1])
            if step[0] not in MUTATIONS:
                continue
            for folder in {parent(step[1]), parent(step[-1])}:
                # The next thing that happens to that folder is its flush.
                following = next((s for s in steps[index + 1:]
                                  if (s[0] in SYNCS and s[1] == folder) or
                                  (s[0] in MUTATIONS and folder in (parent(s[1]), parent(s[-1])))), None)
                self.assertIsNotNone(following, "%s: %s is never flushed after it" % (step, folder))
                self.assertIn(following[0], SYNCS, "%s: %s changed again (%s) before it was flushed"
                              % (step, folder, following))
                self.assertEqual(following[1], folder)


if __name__ == "__main__":
    unittest.main()
