"""Checks what scripts/demo showed: each run of the tool with its printed
lines and exit code, and the requests the activity service received, as the
demo prints them for the bundled sample sticks.

    python3 tests/smoke/demo_outcome.py DEMO_OUTPUT_FILE

Exits 1 and names every difference when the outcome is not the expected one."""

import re
import sys

# (command line, printed lines, exit code) of the three runs, in order.
EXPECTED_RUNS = [
    ("--checkHIDCompatibility", ["Internet:yes", "HIDChangeNumber:3", "FirmwareUpdateNumber:1"], 0),
    ("--changeHIDCompatibility --hotfixVersion MURAVANT27", ["Success"], 0),
    ("--checkHIDCompatibility", ["Internet:yes", "HIDChangeNumber:0", "FirmwareUpdateNumber:0"], 0),
]
# What the demo lists after the first two runs: the check's health check,
# then one report for each stick that the change took up.
EXPECTED_REQUESTS = ["GET /api/HealthCheck"] + ["POST /api/report"] * 3


def runs(lines):
    """(command line, printed lines, exit code) for every '$ KVStickwellTool' block."""
    found = []
    for index, line in enumerate(lines):
        if not line.startswith("$ KVStickwellTool"):
            continue
        printed = []
        for following in lines[index + 1:]:
            match = re.fullmatch(r"\(exit code (-?\d+)\)", following)
            if match:
                found.append((line[len("$ KVStickwellTool "):], printed, int(match.group(1))))
                break
            printed.append(following)
    return found


def main():
    lines = open(sys.argv[1], encoding="utf-8", errors="replace").read().splitlines()
    problems = []
    seen = runs(lines)
    if seen != EXPECTED_RUNS:
        problems.append("runs: expected %r,\n      found    %r" % (EXPECTED_RUNS, seen))
    requests = [line for line in lines if re.fullmatch(r"(GET|POST) /api/\S+", line)]
    if requests != EXPECTED_REQUESTS:
        problems.append("requests: expected %r,\n          found    %r" % (EXPECTED_REQUESTS, requests))
    if problems:
        print("demo outcome differs:\n" + "\n".join(problems), file=sys.stderr)
        return 1
    print("demo outcome as expected: %d runs, %d requests" % (len(seen), len(requests)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
