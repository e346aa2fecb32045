"""Benchmarks of the tool: what it adds to a health check over curl, how it
grows with the number of sticks, how the cost of capturing a child's output
grows with its size, and what keeping each report in the outbox costs.
Prints one Markdown table and exits 1 when a target is missed.

    python3 bench/bench.py --build <build folder> [--rounds-scale F]

scripts/bench builds the folder first (Release, local activity service as
the test endpoint) and calls this. The two or three commands of a comparison
run alternately, one hyperfine run per round with the order turned every
round, so that a busy machine slows both alike; the table shows the medians
over the rounds. Peak memory comes from GNU time (maximum resident set size).
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SOURCE_DIR / "tests" / "e2e"))

from activity import DEFAULT_PORT, ActivityService, make_certificates, service_skip_reason  # noqa: E402

GNU_TIME = "/usr/bin/time"
OUTPUT_SIZE = 256 * 1024 * 1024
SMALL_OUTPUT_SIZE = 32 * 1024 * 1024


def fail(message):
    print("bench: " + message, file=sys.stderr)
    sys.exit(2)


class Bench:
    def __init__(self, build, work, scale):
        self.build = build
        self.work = work
        self.scale = scale
        self.tool = build / "bin" / "KVStickwellTool"
        self.driver = build / "bin" / "stickwell_bench_run_process"
        self.simulator = build / "simulator"
        self.ca = build / "activity-certs" / "ca.pem"
        self.rows = []
        self.missed = False

    def rounds(self, count):
        return max(3, int(round(count * self.scale)))

    # -- running -----------------------------------------------------------

    def environment(self, home, state=None):
        env = {key: value for key, value in os.environ.items()
               if key not in ("WIBUCM_SIM_STATE", "WIBUCM_SIM_CALLLOG", "ProgramFiles(x86)")}
        env["HOME"] = str(home)
        env["LD_LIBRARY_PATH"] = str(self.simulator)
        if state is not None:
            env["WIBUCM_SIM_STATE"] = str(state)
        return env

    def alternate(self, commands, env, rounds, between=None):
        """Runs the commands (lists of arguments) once each per round, in an
        order turned by one every round; returns the wall times in seconds,
        one list per command."""
        times = [[] for _ in commands]
        result_file = self.work / "hyperfine.json"
        for number in range(rounds):
            order = [(number + k) % len(commands) for k in range(len(commands))]
            arguments = ["hyperfine", "--shell=none", "--runs", "1", "--style", "none",
                         "--export-json", str(result_file)]
            arguments += [subprocess.list2cmdline(commands[index]) for index in order]
            completed = subprocess.run(arguments, env=env, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.PIPE, text=True)
            if completed.returncode != 0:
                fail("hyperfine failed: " + completed.stderr.strip())
            results = json.loads(result_file.read_text())["results"]
            for position, index in enumerate(order):
                times[index].append(results[position]["times"][0])
            if between is not None:
                between()
        return times

    def peak_kib(self, command, env, runs, between=None):
        """The median over runs of the maximum resident set size, in KiB."""
        peaks = []
        report = self.work / "time.txt"
        for _ in range(runs):
            completed = subprocess.run([GNU_TIME, "-f", "%M", "-o", str(report), *command], env=env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if completed.returncode != 0:
                fail("%s ended with %d" % (command[0], completed.returncode))
            peaks.append(int(report.read_text().split()[-1]))
            if between is not None:
                between()
        return statistics.median(peaks)

    def row(self, case, what, first, second, ratio, target, unit="ms"):
        """One line of the table; a target of None makes a line to read only."""
        met = target is None or ratio <= target
        self.missed = self.missed or not met
        if unit == "ms":
            shown = ("%.1f ms" % (first * 1000), "%.1f ms" % (second * 1000))
        else:
            shown = (first, second)
        self.rows.append((case, what, shown[0], shown[1], "%.2f" % ratio,
                          "none" if target is None else "<= %g" % target,
                          "-" if target is None else "met" if met else "MISSED"))

    # -- cases -------------------------------------------------------------

    def health_check(self):
        home = self.work / "home-health"
        home.mkdir()
        (home / "KVStickwellTool.txt").write_text("")
        env = self.environment(home, self.work / "no-sticks.txt")
        url = "https://localhost:%d/api/HealthCheck" % DEFAULT_PORT
        tool = [str(self.tool), "--checkHIDCompatibility"]
        curl = [shutil.which("curl"), "-s", "-o", "/dev/null", "--cacert", str(self.ca), url]
        probe = subprocess.run(tool, env=env, capture_output=True, text=True)
        if "Internet:yes" not in probe.stdout:
            fail("the tool does not reach the local activity service:\n" + probe.stdout)
        times = self.alternate([tool, curl], env, self.rounds(30), between=lambda: clear_logs(home))
        tool_time, curl_time = (statistics.median(t) for t in times)
        self.row("1. Health check", "tool / curl, wall", tool_time, curl_time, tool_time / curl_time, 1.25)

    def stick_count(self):
        home = self.work / "home-sticks"
        home.mkdir()
        (home / "KVStickwellTool.txt").write_text("")
        states = {count: write_state(self.work / ("sticks-%d.txt" % count), count) for count in (0, 1000, 10000)}
        tool = [str(self.tool), "--checkHIDCompatibility"]
        # One environment for the round: each command names its state itself.
        commands = [["env", "WIBUCM_SIM_STATE=%s" % states[count], *tool] for count in (0, 1000, 10000)]
        env = self.environment(home)
        probe = subprocess.run(commands[2], env=env, capture_output=True, text=True)
        if "Internet:yes" not in probe.stdout:
            fail("the tool does not reach the local activity service:\n" + probe.stdout)
        # 6,667 of the sticks need the switch; fewer means the tool did not judge them all.
        judged_all = "HIDChangeNumber:6667\n" in probe.stdout
        if not judged_all:
            print("bench: the tool did not judge all 10,000 sticks:\n" + probe.stdout, file=sys.stderr)
        times = self.alternate(commands, env, self.rounds(15), between=lambda: clear_logs(home))
        none, thousand, ten_thousand = (statistics.median(t) for t in times)
        self.row("2. Sticks", "t(10,000) / t(1,000), wall", ten_thousand, thousand, ten_thousand / thousand, 11)
        self.row("2. Sticks", "t(10,000) / t(0), wall", ten_thousand, none, ten_thousand / none, 3)
        if not judged_all:
            self.missed = True
            self.rows.append(("2. Sticks", "all 10,000 sticks judged", "no", "", "", "all", "MISSED"))
        runs = self.rounds(5)
        peak_none = self.peak_kib(commands[0], env, runs, between=lambda: clear_logs(home))
        peak_many = self.peak_kib(commands[2], env, runs, between=lambda: clear_logs(home))
        per_stick = (peak_many - peak_none) / 10000
        self.row("2. Sticks", "peak memory over no sticks, KiB per stick", "%d KiB" % peak_many,
                 "%d KiB" % peak_none, per_stick, 1, unit="KiB")

    def child_output(self):
        # The target is growth, measured on the one machine: 8 times the output
        # should take about 8 times as long, and a capture that grows worse
        # than linearly (a regrowth that copies too often) fails above 10.
        # The ratio to cat depends on the machine (its page faults, its pipe)
        # and is there to read.
        home = self.work / "home-output"
        home.mkdir()
        large = self.work / "output-large.txt"
        small = self.work / "output-small.txt"
        write_text_file(large, OUTPUT_SIZE)
        write_text_file(small, SMALL_OUTPUT_SIZE)
        cat = shutil.which("cat")
        runner_large = [str(self.driver), subprocess.list2cmdline([cat, str(large)])]
        runner_small = [str(self.driver), subprocess.list2cmdline([cat, str(small)])]
        # cat of the file into a pipe that another cat reads to its end.
        baseline = ["sh", "-c", '"$0" "$1" | "$0" > /dev/null', cat, str(large)]
        env = self.environment(home)
        check_output_log(runner_large, env, home, large)
        check_output_log(runner_small, env, home, small)
        times = self.alternate([runner_large, runner_small, baseline], env, self.rounds(5),
                               between=lambda: clear_logs(home))
        large_time, small_time, cat_time = (statistics.median(t) for t in times)
        self.row("3. Child output", "RunProcess t(256 MiB) / t(32 MiB), wall", large_time, small_time,
                 large_time / small_time, 10)
        self.row("3. Child output 256 MiB", "RunProcess / cat into a pipe, wall", large_time, cat_time,
                 large_time / cat_time, None)
        peak = self.peak_kib(runner_large, env, self.rounds(3), between=lambda: clear_logs(home))
        self.row("3. Child output 256 MiB", "RunProcess peak memory / output size", "%d KiB" % peak,
                 "%d KiB" % (OUTPUT_SIZE // 1024), peak * 1024 / OUTPUT_SIZE, 2.5, unit="KiB")
        large.unlink()
        small.unlink()

    def reports(self):
        # The change command over sticks that each need the switch and get a
        # report, once with the outbox and once with an outbox that cannot be
        # written (a file stands in its place), where every report goes
        # straight to the service as it did before there was an outbox.
        count = 20
        program_files = self.work / "program-files"
        cmu32 = program_files / "CodeMeter" / "Runtime" / "bin" / "cmu32.exe"
        cmu32.parent.mkdir(parents=True)
        shutil.copy2(self.simulator / "cmu32", cmu32)
        homes = {name: self.work / ("home-" + name) for name in ("outbox", "direct")}
        states = {name: self.work / ("reports-%s.txt" % name) for name in homes}
        commands = []
        for name, home in homes.items():
            home.mkdir()
            (home / "KVStickwellTool.txt").write_text("")
            commands.append(["env", "HOME=%s" % home, "WIBUCM_SIM_STATE=%s" % states[name],
                             str(self.tool), "--changeHIDCompatibility"])

        def reset():
            for name, home in homes.items():
                clear_logs(home)
                write_switch_state(states[name], count)
            blocked = homes["direct"] / "KESTRAVOND" / "KVStickwell"
            blocked.mkdir(parents=True)
            (blocked / "Outbox").write_text("not a folder: reports go straight out")

        env = self.environment(self.work)
        env["ProgramFiles(x86)"] = str(program_files)
        reset()
        for command in commands:
            probe = subprocess.run(command, env=env, capture_output=True, text=True)
            log = next((homes["outbox"] if "home-outbox" in command[1] else homes["direct"]).glob(
                "KESTRAVOND/KVStickwell/*.log")).read_text()
            if probe.stdout != "Success\n" or log.count("HTTP request ok.") != count:
                fail("the change run did not convert and report every stick:\n" + probe.stdout)
        reset()
        times = self.alternate(commands, env, self.rounds(9), between=reset)
        outbox_time, direct_time = (statistics.median(t) / count for t in times)
        self.row("4. Reports", "change, per reported stick: outbox / direct send, wall", outbox_time, direct_time,
                 outbox_time / direct_time, 1.25)

    # -- report ------------------------------------------------------------

    def table(self):
        lines = ["| Case | Measure | First | Second | Ratio | Target | Result |",
                 "|---|---|---|---|---|---|---|"]
        # In the order of the cases, whichever ran first.
        rows = sorted(self.rows, key=lambda row: int(row[0].split(".")[0]))
        lines += ["| " + " | ".join(row) + " |" for row in rows]
        return "\n".join(lines)


def clear_logs(home):
    shutil.rmtree(home / "KESTRAVOND", ignore_errors=True)


def write_state(path, count):
    """A runtime stand-in state with count sticks: a third each already HID,
    needing the switch, needing a firmware update first."""
    kinds = ["firmware=2.2 status=0x00000040", "firmware=2.2 status=0x00000000",
             "firmware=2.1 status=0x00000000"]
    lines = ["runtime 7.10.2.500"]
    lines += ["stick 3-%d %s firmcodes=104729" % (1000000 + i, kinds[(i + 1) % 3]) for i in range(count)]
    path.write_text("\n".join(lines) + "\n")
    return path


def write_switch_state(path, count):
    """count sticks that each need the switch to HID."""
    lines = ["runtime 7.10.2.500"]
    lines += ["stick 3-%d firmware=2.2 status=0x00000000 firmcodes=104729" % (2000000 + i) for i in range(count)]
    path.write_text("\n".join(lines) + "\n")


def write_text_file(path, size):
    line = (b"Stickwell benchmark output: the quick brown fox jumps over the lazy dog 0123456789 " * 2)[:127] + b"\n"
    block = line * (1024 * 1024 // len(line))
    with open(path, "wb") as stream:
        for _ in range(size // len(block)):
            stream.write(block)


def check_output_log(runner, env, home, output):
    """The runner's log holds exactly the process lines and the child's whole
    output as one line."""
    clear_logs(home)
    completed = subprocess.run(runner, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if completed.returncode != 0:
        fail("the runner driver ended with %d" % completed.returncode)
    logs = list((home / "KESTRAVOND" / "KVStickwell").glob("*.log"))
    if len(logs) != 1:
        fail("expected one log of the runner driver, found %s" % logs)
    head = ("Start process: %s\nOutput:\n" % runner[1]).encode()
    tail = b"\nExitcode: 0\nEnd process.\n"
    chunk = 1024 * 1024
    with open(logs[0], "rb") as log, open(output, "rb") as expected:
        same = log.read(len(head)) == head
        while same:
            block = expected.read(chunk)
            if not block:
                break
            same = log.read(len(block)) == block
        same = same and log.read() == tail
    if not same:
        fail("the runner's log is not the command, the child's output and the exit code: " + str(logs[0]))
    clear_logs(home)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, type=Path)
    parser.add_argument("--rounds-scale", type=float, default=1.0,
                        help="multiplies the number of rounds of every case (at least 3 each)")
    arguments = parser.parse_args()
    build = arguments.build.resolve()
    for program in ("hyperfine", "curl", GNU_TIME):
        if shutil.which(program) is None:
            fail(program + " is missing; scripts/install-deps installs it")
    problem = service_skip_reason(build)
    if problem:
        fail(problem)

    work = Path(tempfile.mkdtemp(prefix="stickwell-bench-"))
    try:
        (work / "no-sticks.txt").write_text("runtime 7.10.2.500\n")
        bench = Bench(build, work, arguments.rounds_scale)
        certificates = make_certificates(build / "activity-certs")
        # Other test runs on this machine may hold the port for a while.
        service = ActivityService(work / "service", cert_dir=certificates).start(timeout=600)
        try:
            bench.health_check()
            bench.stick_count()
            bench.reports()
        finally:
            service.stop()
        bench.child_output()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print(bench.table())
    return 1 if bench.missed else 0


if __name__ == "__main__":
    sys.exit(main())
