"""Runs the check and the change command against the stand-ins and shows
what a user sees: the printed lines, the exit code, the log and what the
activity service received. Called by scripts/demo after the build."""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from activity import ActivityService, make_certificates  # noqa: E402


def banner(text):
    print("\n" + "=" * 78 + "\n" + text + "\n" + "=" * 78, flush=True)


def run_tool(tool, arguments, env, home):
    log_folder = home / "KESTRAVOND" / "KVStickwell"
    before = set(log_folder.glob("*.log")) if log_folder.is_dir() else set()
    print("$ KVStickwellTool " + " ".join(arguments), flush=True)
    completed = subprocess.run([str(tool), *arguments], env=env, capture_output=True, text=True)
    sys.stdout.write(completed.stdout)
    print("(exit code %d)" % completed.returncode)
    new_logs = sorted(set(log_folder.glob("*.log")) - before)
    for log in new_logs:
        print("\nLog file: %s" % log)
        print("-" * 78)
        # libcurl's trace holds raw TLS bytes: show control characters as escapes.
        for line in log.read_text(encoding="utf-8").split("\n")[:-1]:
            print("".join(c if c.isprintable() or c == "\t" else "\\x%02x" % ord(c) for c in line))
        print("-" * 78, flush=True)


def show_requests(service, first):
    records = service.records()[first:]
    for record in records:
        print("%s %s" % (record["method"], record["path"]))
        if record.get("json") is not None:
            print(json.dumps(record["json"], indent=2, ensure_ascii=False))
    return len(service.records())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, type=Path)
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    options = parser.parse_args()

    build = options.build.resolve()
    tool = build / "bin" / "KVStickwellTool"
    simulator = build / "simulator"
    work = Path(tempfile.mkdtemp(prefix="stickwell-demo-"))
    try:
        home = work / "home"
        home.mkdir()
        (home / "KVStickwellTool.txt").write_text("")  # test mode: reports go to the local service
        state = work / "wibucm-state.txt"
        shutil.copy(ROOT / "simulator" / "sample-state.txt", state)
        program_files = work / "Program Files (x86)"
        cmu_folder = program_files / "CodeMeter" / "Runtime" / "bin"
        cmu_folder.mkdir(parents=True)
        shutil.copy2(simulator / "cmu32", cmu_folder / "cmu32.exe")

        env = dict(os.environ)
        env.update({"HOME": str(home), "LD_LIBRARY_PATH": str(simulator), "WIBUCM_SIM_STATE": str(state),
                    "ProgramFiles(x86)": str(program_files)})

        banner("The sample sticks (runtime stand-in state, %s)" % state)
        sys.stdout.write(state.read_text())

        make_certificates(build / "activity-certs")
        with ActivityService(work / "service", cert_dir=build / "activity-certs") as service:
            banner("Check: which sticks need what (changes nothing)")
            run_tool(tool, ["--checkHIDCompatibility"], env, home)
            print("\nThe activity service received:")
            seen = show_requests(service, 0)

            banner("Change: firmware updates and switches to HID through cmu32, one report per stick")
            run_tool(tool, ["--changeHIDCompatibility", "--hotfixVersion", "MURAVANT27"], env, home)
            print("\nThe activity service received:")
            seen = show_requests(service, seen)

            banner("The sticks afterwards")
            sys.stdout.write(state.read_text())

            banner("Check again: nothing left to do")
            run_tool(tool, ["--checkHIDCompatibility"], env, home)
    finally:
        if options.keep:
            print("\nKept %s" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
