#!/usr/bin/env python3
"""Times whole commands in interleaved rounds, so that a change of the
machine's load during the run falls on every command alike:

    winetime.py OUT.json RUNS WARMUP PAUSE NAME=COMMAND...

Each COMMAND is split like a shell line (shlex) and run without a shell,
with its output discarded; each round runs every command once, in an order
shuffled from round to round (seeded: the same on every run), after PAUSE
seconds of rest (not timed), so that no command always follows the same one. The
first WARMUP rounds are not recorded. OUT.json holds, per command, its times
in seconds, round by round, and their mean, standard deviation, median,
lowest and highest, and the exit codes seen.

In the recorded rounds every command runs with GXHOST_ENTRY_TIMES set to
entry-NAME.txt (in the current folder), so that a host among them appends
the time of each plug-in's entry point there; the others ignore it."""

import json
import os
import random
import shlex
import statistics
import subprocess
import sys
import time


def main():
    out, runs, warmup, pause = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
    commands = []
    for arg in sys.argv[5:]:
        name, command = arg.split("=", 1)
        commands.append((name, shlex.split(command)))
    times = {name: [] for name, _ in commands}
    codes = {name: set() for name, _ in commands}
    for name, _ in commands:
        if os.path.exists("entry-%s.txt" % name):
            os.remove("entry-%s.txt" % name)
    shuffle = random.Random(13)
    for round_index in range(warmup + runs):
        order = list(commands)
        shuffle.shuffle(order)
        for name, argv in order:
            env = dict(os.environ)
            if round_index >= warmup:
                env["GXHOST_ENTRY_TIMES"] = "entry-%s.txt" % name
            time.sleep(pause)
            start = time.perf_counter()
            code = subprocess.run(
                argv,
                stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
                env=env,
            ).returncode
            elapsed = time.perf_counter() - start
            if round_index >= warmup:
                times[name].append(elapsed)
                codes[name].add(code)
    results = []
    for name, argv in commands:
        t = times[name]
        results.append(
            {
                "command": name,
                "argv": argv,
                "times": t,
                "mean": statistics.mean(t),
                "stddev": statistics.stdev(t) if len(t) > 1 else 0.0,
                "median": statistics.median(t),
                "min": min(t),
                "max": max(t),
                "exit_codes": sorted(codes[name]),
            }
        )
    with open(out, "w", encoding="utf-8") as f:
        json.dump({"results": results}, f, indent=1)


main()
