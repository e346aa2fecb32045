"""What a power cut leaves of the outbox: the steps that decide it, recorded
by a library preloaded into the tool, in the order they happen. An entry's
bytes reach the disk before it gets its name; every name made or moved (an
entry, the Outbox and Refused folders) is flushed into its folder before
that folder changes again; a deleted entry's folder is flushed before the
run sends anything else and before it ends."""

import os
import time
import unittest
from pathlib import PurePosixPath

from harness import WINE
from outbox import UNREACHABLE, OutboxTestCase, RUNTIME, preloaded, stick_lines

MADE = ("mkdir", "rename", "link")
SYNCS = ("fsync", "fdatasync")


def parent(path):
    return str(PurePosixPath(path).parent)


def folders(step):
    """The folders whose names a step changes."""
    return {parent(step[1]), parent(step[-1])} if step[0] in MADE + ("unlink",) else set()


@unittest.skipIf(WINE, "the steps are recorded by a library preloaded into Linux programs; Windows has no folder flush")
class OutboxDurabilityTest(OutboxTestCase):

    def test_every_step_reaches_the_disk_in_order(self):
        record = self.home.root / "durability-record.txt"
        env = preloaded(os.environ["STICKWELL_DURABILITY_RECORD"], STICKWELL_RECORD_FILE=str(record),
                        STICKWELL_RECORD_UNDER=str(self.home.log_folder))
        self.home.log_folder.mkdir(parents=True)
        # Three entries made and kept (the outbox folder made on the way);
        # a check that moves the first to Refused and delivers the other two,
        # one after the other; a change run whose own report is delivered.
        self.home.write_state(RUNTIME + stick_lines(181, 182, 183))
        self.service.set_control(**UNREACHABLE)
        self.assertEqual(self.change(env=env).code, 0)
        self.service.set_control(paths={"/api/report": {"sequence": [{"status": 400}, {}, {}]}})
        # What a run left when it ended while writing, two days ago: the
        # check removes it before it sends anything.
        stale = self.home.outbox / ".tmp-00000000000000ab"
        stale.write_text("KVStickwellTool report\nEndpoint: te")
        two_days_ago = time.time() - 2 * 24 * 60 * 60
        os.utime(stale, (two_days_ago, two_days_ago))
        self.assertEqual(self.check(env=env).code, 0)
        self.assertFalse(stale.exists())
        self.assertEqual(len(self.home.refused_entries()), 1)
        self.service.set_control()
        self.home.write_state(RUNTIME + stick_lines(184))
        self.assertEqual(self.change(env=env).code, 0)
        self.assertEqual(self.home.outbox_entries(), [])

        steps = [line.split(" ") for line in record.read_text().splitlines()]
        outbox = str(self.home.outbox)
        refused = str(self.home.outbox / "Refused")
        # What the runs did: the rules below are checked on these.
        done = [(step[0], parent(step[1]), parent(step[-1])) for step in steps if step[0] in MADE + ("unlink",)]
        self.assertIn(("mkdir", str(self.home.log_folder), str(self.home.log_folder)), done)
        self.assertIn(("mkdir", outbox, outbox), done)
        self.assertIn(("rename", outbox, refused), done)
        self.assertEqual(done.count(("unlink", outbox, outbox)), 4, steps)
        written = [step for step in steps if step[0] == "rename" and PurePosixPath(step[1]).name.startswith(".tmp-")]
        self.assertEqual(len(written), 4, steps)

        for index, step in enumerate(steps):
            if step[0] == "rename" and PurePosixPath(step[1]).name.startswith(".tmp-"):
                # The bytes are written and then flushed before the name is given.
                before = [s[0] for s in steps[:index] if s[0] not in MADE and s[1] == step[1]]
                self.assertIn("write", before, steps)
                self.assertIn(before[-1], SYNCS, steps[:index + 1])
            for folder in folders(step):
                if step[0] == "unlink":
                    # Flushed before anything else is sent and before the run ends.
                    following = next((s for s in steps[index + 1:] if s[0] in ("connect", "end") or
                                      (s[0] in SYNCS and s[1] == folder)), None)
                else:
                    # Flushed before the folder changes again.
                    following = next((s for s in steps[index + 1:] if s[0] == "end" or folder in folders(s) or
                                      (s[0] in SYNCS and s[1] == folder)), None)
                self.assertTrue(following is not None and following[0] in SYNCS and following[1] == folder,
                                "%s: %s is not flushed before %s" % (step, folder, following))


if __name__ == "__main__":
    unittest.main()
