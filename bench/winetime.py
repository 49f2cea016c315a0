#!/usr/bin/env python3
"""Times whole commands in interleaved rounds, so that a change of the
machine's load during the run falls on every command alike:

    winetime.py OUT.json RUNS WARMUP PAUSE [--until-gone IMAGE] NAME=COMMAND...

Each COMMAND is split like a shell line (shlex) and run without a shell,
with its output discarded; each round runs every command once, in an order
shuffled from round to round (seeded: the same on every run), after PAUSE
seconds of rest (not timed), so that no command always follows the same one. The
first WARMUP rounds are not recorded. OUT.json holds, per command, its times
in seconds, round by round, and their mean, standard deviation, median,
lowest and highest, and the exit codes seen.

In the recorded rounds every command runs with GXHOST_ENTRY_TIMES set to
entry-NAME.txt (in the current folder), so that a host among them appends
the time of each plug-in's entry point there; the others ignore it.

--until-gone IMAGE: after each command, the processes of this WINEPREFIX
whose program is IMAGE (e.g. net.exe, which the commands start without
waiting) are waited for as well; OUT.json then also holds, per command, the
times until they were gone ("times_gone") and the number of runs that left
one ("left_behind"). The next command starts only after them."""

import json
import os
import random
import shlex
import statistics
import subprocess
import sys
import time


def running(image):
    """How many processes of this WINEPREFIX run the program image (Wine shows
    a Windows process's command line as its own)."""
    prefix = ("WINEPREFIX=" + os.environ.get("WINEPREFIX", "")).encode()
    count = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                first = f.read().split(b"\0")[0].split(b" ")[0]
            program = first.replace(b"\\", b"/").rsplit(b"/", 1)[-1].lower().decode(errors="replace")
            if program not in (image, image.rsplit(".", 1)[0]):
                continue
            with open("/proc/%s/environ" % pid, "rb") as f:
                if prefix in f.read().split(b"\0"):
                    count += 1
        except OSError:
            continue
    return count


def wait_gone(image, deadline_seconds=30.0):
    """Waits until no process runs image; answers whether one was seen."""
    seen = False
    deadline = time.perf_counter() + deadline_seconds
    while time.perf_counter() < deadline and running(image):
        seen = True
        time.sleep(0.001)
    return seen


def main():
    out, runs, warmup, pause = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
    args = sys.argv[5:]
    image = None
    if args[:1] == ["--until-gone"]:
        image = args[1].lower()
        args = args[2:]
    commands = []
    for arg in args:
        name, command = arg.split("=", 1)
        commands.append((name, shlex.split(command)))
    times = {name: [] for name, _ in commands}
    times_gone = {name: [] for name, _ in commands}
    left_behind = {name: 0 for name, _ in commands}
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
            seen = wait_gone(image) if image else False
            gone = time.perf_counter() - start
            if round_index >= warmup:
                times[name].append(elapsed)
                times_gone[name].append(gone)
                left_behind[name] += 1 if seen else 0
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
        if image:
            results[-1].update({"times_gone": times_gone[name], "left_behind": left_behind[name]})
    with open(out, "w", encoding="utf-8") as f:
        json.dump({"results": results}, f, indent=1)


main()
