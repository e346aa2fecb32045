"""How the end-to-end harness tells, from a run's log and the stand-ins' call
log, that a cmu32 stand-in started under Wine never ran."""

import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))

from harness import cmu32_start_failures  # noqa: E402

UPDATE = '"Z:\\tmp\\stickwell-e2e-x\\Program Files (x86)\\CodeMeter\\Runtime\\bin\\cmu32.exe" --serial 3-1 ' \
         '--firmware-update'
SWITCH = '"Z:\\tmp\\stickwell-e2e-x\\Program Files (x86)\\CodeMeter\\Runtime\\bin\\cmu32.exe" --serial 3-1 ' \
         '--set-config-disk HidCommunication'


def process_lines(command, output, code):
    """The log lines of one started process, as the tool writes them."""
    return ["Start process: " + command, "Output:", *output, "", "Exitcode: %d" % code, "End process."]


def log(*processes):
    return ["Start KESTRAVOND Stickwell tool (2026-12-14-05.40.00)", "HID action for 3-1: FirmwareUpdateAndChangeToHID",
            *[line for process in processes for line in process], "Result: HID Error", "End (2026-12-14-05.40.01)"]


RAN = ["CodeMeter Universal Support Tool (stand-in)", "CmStick 3-1", "Done"]


class Cmu32StartFailureTest(unittest.TestCase):

    def test_a_cmu32_that_ended_silently_with_no_call_record_never_started(self):
        cases = [
            # (what the case shows, log lines, call log, cmu32 commands that never started)
            ("both ran", log(process_lines(UPDATE, RAN, 0), process_lines(SWITCH, RAN, 0)),
             ["CmAccess2 flags=0x00080000 firmcode=0 mask=0 serial=0 -> H1",
              "cmu32 --serial 3-1 --firmware-update -> 0", "cmu32 --serial 3-1 --set-config-disk HidCommunication -> 0"],
             []),
            ("the update never ran", log(process_lines(UPDATE, [], 1)), ["CmRelease H1"], [UPDATE]),
            ("the second of two never ran", log(process_lines(UPDATE, RAN, 0), process_lines(SWITCH, [], 1)),
             ["cmu32 --serial 3-1 --firmware-update -> 0"], [SWITCH]),
            ("a gated cmu32 began but never ended", log(process_lines(UPDATE, [], 1)),
             ["cmu32 begin --serial 3-1 --firmware-update"], [UPDATE]),
            ("a cmu32 that ran and failed silently left its record", log(process_lines(UPDATE, [], 1)),
             ["cmu32 --serial 3-1 --firmware-update -> 1"], []),
            ("a cmu32 that failed and said so", log(process_lines(UPDATE, ["Firmware update failed"], 1)), [], []),
            ("a cmu32 that printed nothing and ended with another code", log(process_lines(UPDATE, [], 3)), [], []),
            ("a program that is not cmu32", log(process_lines('"Z:\\bin\\other.exe"', [], 1)), [], []),
            ("no process at all", log(), [], []),
        ]
        for what, lines, calls, expected in cases:
            with self.subTest(what):
                self.assertEqual(cmu32_start_failures(lines, calls), expected)


if __name__ == "__main__":
    unittest.main()
