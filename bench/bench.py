"""Benchmarks of the tool: what it adds to a health check over curl, how it
grows with the number of sticks and what a written-through log line costs,
how the cost of capturing a child's output grows with its size, and what
keeping each report in the outbox costs. Prints one Markdown table and exits
1 when a target is missed.

    python3 bench/bench.py --build <build folder> [--rounds-scale F] [--baseline TOOL]

With --baseline, the tool of another build (another commit, built with the
same test endpoint and CA) is timed against this one on the health check and
the 10,000 sticks, so that a change shows whether it moved them.

scripts/bench builds the folder first (Release, local activity service as
the test endpoint) and calls this. The commands of a comparison run
alternately, one hyperfine run per round with the order turned every round,
so that a busy machine slows both alike. Each ratio is taken within a round
and shown as median (minimum-maximum) over the rounds, as are the times. A
target is missed only when even the lowest round's ratio is beyond it (the
median is beyond it by more than its spread); a median beyond it with a
lowest round within it is "unclear", to be run again on a quieter machine.
Short commands are timed in batches of a number of runs in a row, so that
one timed run lasts about half a second. Peak memory comes from GNU time
(maximum resident set size).
"""

import argparse
import json
import os
import shlex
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
MIB = 1024 * 1024
# Case 3: the small output starts here and doubles up to the limit until its
# run lasts SHORTEST_RUN; the large one is GROWTH times the small one.
SMALL_OUTPUT_START = 256 * MIB
SMALL_OUTPUT_LIMIT = 1024 * MIB
GROWTH = 4
# The least wall time of one timed run: batches and sizes are chosen so.
SHORTEST_RUN = 0.5
# Case 2's logger driver: lines per timed run.
LOG_LINES = 100000
# A run of sh that runs the command "$@" $0 times in a row, for the batches.
BATCH_SCRIPT = 'n=$0; while [ "$n" -gt 0 ]; do "$@" > /dev/null || exit 1; n=$((n - 1)); done'


def fail(message):
    print("bench: " + message, file=sys.stderr)
    sys.exit(2)


class Bench:
    def __init__(self, build, work, scale, baseline=None):
        self.build = build
        self.baseline = baseline
        self.work = work
        self.scale = scale
        self.tool = build / "bin" / "KVStickwellTool"
        self.driver = build / "bin" / "stickwell_bench_run_process"
        self.log_driver = build / "bin" / "stickwell_bench_log_lines"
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
            arguments += [shlex.join(commands[index]) for index in order]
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
        """The maximum resident set size of each of runs runs, in KiB."""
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
        return peaks

    def batch_size(self, command, env, between=None):
        """How many runs of command in a row last about SHORTEST_RUN: from
        the fastest of three single runs, at least 3, at most 100."""
        single = min(self.alternate([command], env, 3, between=between)[0])
        return max(3, min(100, int(SHORTEST_RUN / single + 0.999)))

    def row(self, case, what, first, second, ratios, target, unit="ms"):
        """One line of the table from the per-round values: first and second
        are lists of times in seconds (or of KiB with unit "KiB", or of any
        figure with unit "" or "us"), ratios the per-round ratios; any of
        them may be None. A target of None makes a line to read only."""
        verdict = "-"
        if target is not None:
            low, middle, _ = spread(ratios)
            verdict = "met" if middle <= target else "MISSED" if low > target else "unclear"
            self.missed = self.missed or verdict == "MISSED"
        self.rows.append((case, what, show(first, unit), show(second, unit), show(ratios, ""),
                          "none" if target is None else "<= %g" % target, verdict))

    # -- cases -------------------------------------------------------------

    def health_check(self):
        # Like for like: the check with no stick (the stand-in without a state
        # file is a runtime with no sticks) against curl's GET of the same
        # endpoint; both in batches of the same number of runs.
        home = self.work / "home-health"
        home.mkdir()
        (home / "KVStickwellTool.txt").write_text("")
        env = self.environment(home)
        url = "https://localhost:%d/api/HealthCheck" % DEFAULT_PORT
        tool = [str(self.tool), "--checkHIDCompatibility"]
        curl = [shutil.which("curl"), "-s", "-o", "/dev/null", "--cacert", str(self.ca), url]
        probe = subprocess.run(tool, env=env, capture_output=True, text=True)
        if probe.stdout != "Internet:yes\nHIDChangeNumber:0\nFirmwareUpdateNumber:0\n":
            fail("the tool does not reach the local activity service or sees a stick:\n" + probe.stdout)
        clear = lambda: clear_logs(home)  # noqa: E731
        count = self.batch_size(tool, env, between=clear)
        times = self.alternate([batch(count, tool), batch(count, curl)], env, self.rounds(15), between=clear)
        tool_times, curl_times = ([t / count for t in series] for series in times)
        self.row("1. Health check", "tool (no stick) / curl, wall, per run (batches of %d)" % count,
                 tool_times, curl_times, ratios(tool_times, curl_times), 1.25)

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
        clear = lambda: clear_logs(home)  # noqa: E731
        # Batches sized by the shortest command, the same for all three.
        count = self.batch_size(commands[0], env, between=clear)
        times = self.alternate([batch(count, command) for command in commands], env, self.rounds(9),
                               between=clear)
        none, thousand, ten_thousand = ([t / count for t in series] for series in times)
        self.row("2. Sticks", "t(10,000) / t(1,000), wall (batches of %d)" % count, ten_thousand, thousand,
                 ratios(ten_thousand, thousand), 11)
        self.row("2. Sticks", "t(10,000) / t(0), wall", ten_thousand, none, ratios(ten_thousand, none), 3)
        per_stick = [(many - few) / 10000 * 1e6 for many, few in zip(ten_thousand, none)]
        self.row("2. Sticks", "per stick: (t(10,000) - t(0)) / 10,000, wall", per_stick, None, None, None,
                 unit="us")
        if not judged_all:
            self.missed = True
            self.rows.append(("2. Sticks", "all 10,000 sticks judged", "no", "", "", "all", "MISSED"))
        runs = self.rounds(5)
        peak_none = self.peak_kib(commands[0], env, runs, between=clear)
        peak_many = self.peak_kib(commands[2], env, runs, between=clear)
        per_stick_kib = [(many - few) / 10000 for many, few in zip(peak_many, peak_none)]
        self.row("2. Sticks", "peak memory over no sticks, KiB per stick", peak_many, peak_none, per_stick_kib, 1,
                 unit="KiB")

    def log_lines(self):
        # What one log line written through to the system costs: the logger
        # alone, LOG_LINES lines like the check's line per stick against none.
        home = self.work / "home-log"
        home.mkdir()
        env = self.environment(home)
        many = [str(self.log_driver), str(LOG_LINES)]
        none = [str(self.log_driver), "0"]
        clear = lambda: clear_logs(home)  # noqa: E731
        count = self.batch_size(none, env, between=clear)
        many_times, none_times = self.alternate([many, batch(count, none)], env, self.rounds(9), between=clear)
        per_line = [(t - n / count) / LOG_LINES * 1e6 for t, n in zip(many_times, none_times)]
        self.row("2. Sticks", "of which its log line, written through: (t(%d lines) - t(0)) / %d, logger alone"
                 % (LOG_LINES, LOG_LINES), per_line, None, None, None, unit="us")

    def child_output(self):
        # The target is growth, measured on the one machine: GROWTH times the
        # output should take about GROWTH times as long, and a capture that
        # grows worse than linearly (a regrowth that copies too often) fails
        # above 1.25 times that. The small output is made large enough that
        # its run lasts SHORTEST_RUN, so that the fixed part of a run (process
        # start, log, the child's start) and the machine's noise stay small
        # beside it. The ratio to cat depends on the machine (its page
        # faults, its pipe) and is there to read.
        home = self.work / "home-output"
        home.mkdir()
        env = self.environment(home)
        cat = shutil.which("cat")
        small = self.work / "output-small.txt"
        small_size = SMALL_OUTPUT_START
        while True:
            write_text_file(small, small_size)
            runner_small = [str(self.driver), subprocess.list2cmdline([cat, str(small)])]
            check_output_log(runner_small, env, home, small)
            single = min(self.alternate([runner_small], env, 2, between=lambda: clear_logs(home))[0])
            if single >= SHORTEST_RUN or small_size >= SMALL_OUTPUT_LIMIT:
                break
            small_size *= 2
        large_size = GROWTH * small_size
        large = self.work / "output-large.txt"
        write_text_file(large, large_size)
        runner_large = [str(self.driver), subprocess.list2cmdline([cat, str(large)])]
        # cat of the file into a pipe that another cat reads to its end.
        baseline = ["sh", "-c", '"$0" "$1" | "$0" > /dev/null', cat, str(large)]
        check_output_log(runner_large, env, home, large)
        times = self.alternate([runner_large, runner_small, baseline], env, self.rounds(5),
                               between=lambda: clear_logs(home))
        large_times, small_times, cat_times = times
        names = (size_name(large_size), size_name(small_size))
        self.row("3. Child output", "RunProcess t(%s) / t(%s), wall" % names, large_times, small_times,
                 ratios(large_times, small_times), 1.25 * GROWTH)
        self.row("3. Child output %s" % names[0], "RunProcess / cat into a pipe, wall", large_times, cat_times,
                 ratios(large_times, cat_times), None)
        peaks = self.peak_kib(runner_large, env, self.rounds(3), between=lambda: clear_logs(home))
        self.row("3. Child output %s" % names[0], "RunProcess peak memory / output size", peaks,
                 [large_size // 1024] * len(peaks), [peak * 1024 / large_size for peak in peaks], 2.5, unit="KiB")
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
        outbox_times, direct_times = ([t / count for t in series] for series in times)
        self.row("4. Reports", "change, per reported stick: outbox / direct send, wall", outbox_times, direct_times,
                 ratios(outbox_times, direct_times), 1.25)

    def against_baseline(self):
        # The same check by both tools, alternately, each in batches of the
        # same size: with no stick (the health check's time) and with 10,000.
        home = self.work / "home-baseline"
        home.mkdir()
        (home / "KVStickwellTool.txt").write_text("")
        state = write_state(self.work / "sticks-baseline.txt", 10000)
        clear = lambda: clear_logs(home)  # noqa: E731
        for what, extra in (("health check, no stick", []), ("10,000 sticks", ["WIBUCM_SIM_STATE=%s" % state])):
            commands = [["env", *extra, str(tool), "--checkHIDCompatibility"] for tool in (self.tool, self.baseline)]
            env = self.environment(home)
            outputs = [subprocess.run(command, env=env, capture_output=True, text=True).stdout
                       for command in commands]
            if outputs[0] != outputs[1] or "Internet:yes" not in outputs[0]:
                fail("the two tools do not print the same check:\n" + outputs[0] + "--\n" + outputs[1])
            count = self.batch_size(commands[0], env, between=clear)
            times = self.alternate([batch(count, command) for command in commands], env, self.rounds(15),
                                   between=clear)
            this, base = ([t / count for t in series] for series in times)
            self.row("5. Baseline", "%s: this build / baseline, wall (batches of %d)" % (what, count),
                     this, base, ratios(this, base), 1.1)

    # -- report ------------------------------------------------------------

    def table(self):
        lines = ["Figures: median (minimum-maximum) over the rounds.", "",
                 "| Case | Measure | First | Second | Ratio | Target | Result |",
                 "|---|---|---|---|---|---|---|"]
        # In the order of the cases, whichever ran first.
        rows = sorted(self.rows, key=lambda row: int(row[0].split(".")[0]))
        lines += ["| " + " | ".join(row) + " |" for row in rows]
        return "\n".join(lines)


def spread(values):
    return min(values), statistics.median(values), max(values)


def show(values, unit):
    """median (minimum-maximum) of values in the unit, or "" for None."""
    if values is None:
        return ""
    if unit == "ms":
        values, unit, form = [v * 1000 for v in values], " ms", "%.1f"
    elif unit == "KiB":
        unit, form = " KiB", "%d"
    elif unit == "us":
        unit, form = " µs", "%.2f"
    else:
        form = "%.2f"
    low, middle, high = (form % value for value in spread(values))
    return "%s (%s-%s)%s" % (middle, low, high, unit)


def ratios(first, second):
    return [a / b for a, b in zip(first, second)]


def batch(count, command):
    """command run count times in a row, by sh."""
    return ["sh", "-c", BATCH_SCRIPT, str(count), *command]


def size_name(size):
    return "%d GiB" % (size // (1024 * MIB)) if size % (1024 * MIB) == 0 else "%d MiB" % (size // MIB)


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
    parser.add_argument("--baseline", type=Path,
                        help="the KVStickwellTool of another build to time against this one")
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
        baseline = arguments.baseline.resolve() if arguments.baseline else None
        bench = Bench(build, work, arguments.rounds_scale, baseline)
        certificates = make_certificates(build / "activity-certs")
        # Other test runs on this machine may hold the port for a while.
        service = ActivityService(work / "service", cert_dir=certificates).start(timeout=600)
        try:
            bench.health_check()
            bench.stick_count()
            bench.reports()
            if baseline is not None:
                bench.against_baseline()
        finally:
            service.stop()
        bench.log_lines()
        bench.child_output()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print(bench.table())
    return 1 if bench.missed else 0


if __name__ == "__main__":
    sys.exit(main())
