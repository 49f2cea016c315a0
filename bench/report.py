#!/usr/bin/env python3
"""Writes docs/performance.md to standard output from what scripts/bench.sh
measured (the files in $BENCH_WORK and $BENCH_OUT)."""

import collections
import datetime
import json
import os
import platform
import re
import subprocess

WORK = os.environ["BENCH_WORK"]
OUT = os.environ["BENCH_OUT"]
WINDOWS_NOTE = os.environ.get("BENCH_WINDOWS_NOTE", "")
WINE_NOTE = os.environ.get("BENCH_WINE_NOTE", "")
QUICK = os.environ.get("BENCH_QUICK") == "1"

CASES = [
    ("configuring-road", 'configuring road: `OrvoOnLoad` in "gxsvc"'),
    ("session-road", 'session road: `OrvoOnLoad` in "gxusr", service running'),
    ("tick", "one poll tick: `SBConnectTimerFired`, service stopped"),
    ("configure-port", "`SBConfigurePort`(2), command line of 1023 bytes"),
]


def path(*parts):
    return os.path.join(*parts)


def read(name, base=OUT):
    p = path(base, name)
    if not os.path.exists(p):
        return None
    with open(p, encoding="utf-8", errors="replace") as f:
        return f.read()


def run(*cmd):
    try:
        return subprocess.run(cmd, capture_output=True, text=True, check=False).stdout.strip()
    except OSError:
        return ""


def duration(seconds):
    if seconds >= 1:
        return "%.2f s" % seconds
    if seconds >= 1e-3:
        return "%.1f ms" % (seconds * 1e3)
    if seconds >= 1e-6:
        return "%.2f µs" % (seconds * 1e6)
    return "%.0f ns" % (seconds * 1e9)


def signed(seconds):
    return duration(seconds) if seconds >= 0 else "−" + duration(-seconds)


def group(number):
    return "{:,}".format(number).replace(",", " ")


# --- Machine ------------------------------------------------------------------


def machine():
    lines = []
    lscpu = run("lscpu")
    model = re.search(r"^Model name:\s*(.+)$", lscpu, re.M)
    hyper = re.search(r"^Hypervisor vendor:\s*(.+)$", lscpu, re.M)
    # The CPU quota of the cgroup: v2 "QUOTA PERIOD", or v1's two files.
    parts = (read("cpu.max", "/sys/fs/cgroup") or "").split()
    if len(parts) != 2:
        parts = [(read("cpu.cfs_quota_us", "/sys/fs/cgroup/cpu") or "").strip(),
                 (read("cpu.cfs_period_us", "/sys/fs/cgroup/cpu") or "").strip()]
    quota = ", no cgroup CPU quota"
    if parts[0].isdigit() and parts[1].isdigit():
        quota = ", cgroup CPU quota %.1f CPUs" % (int(parts[0]) / int(parts[1]))
    lines.append(
        "- CPU: %s%s; `nproc` %s%s"
        % (
            model.group(1) if model else "?",
            " (virtual machine, %s)" % hyper.group(1) if hyper else "",
            run("nproc"),
            quota,
        )
    )
    mem = re.search(r"^MemTotal:\s*(\d+) kB", read("meminfo", "/proc") or "", re.M)
    if mem:
        lines.append("- Memory: %.1f GiB" % (int(mem.group(1)) / 1024 / 1024))
    lines.append("- Kernel: %s %s" % (platform.system(), platform.release()))
    lines.append("- Compiler: %s" % run("g++", "--version").splitlines()[0])
    load = read("loadavg", "/proc")
    if load:
        lines.append(
            "- Load average when the report was written: %s (other builds may have run at "
            "the same time: the times are indicative, the instruction counts are not affected)"
            % " ".join(load.split()[:3])
        )
    return lines


# --- Google Benchmark and callgrind ----------------------------------------------


def gbench():
    text = read("gbench.json", WORK)
    if text is None:
        return {}, {}
    data = json.loads(text)
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    result = collections.defaultdict(dict)
    for b in data.get("benchmarks", []):
        name = b["run_name"].split("/")[0]
        if b.get("run_type") == "aggregate":
            result[name][b["aggregate_name"]] = b["real_time"] * scale[b["time_unit"]]
            result[name]["iterations"] = b.get("iterations", 0)
    return result, data.get("context", {})


def callgrind():
    result = {}
    for line in (read("callgrind.txt") or "").splitlines():
        name, count, first, second = line.split()
        result[name] = (int(count), int(first), int(second))
    return result


OBJECT_GROUPS = [
    ("scribant_callgrind", "plug-in logic (linked into the driver)"),
    ("libwinsim", "simulated machine (libwinsim.so)"),
    ("liborvokit", "host library (liborvokit.so)"),
    ("libglib", "GLib"),
    ("libstdc++", "C++ library"),
    ("libc.so", "C library"),
    ("ld-linux", "dynamic linker (dladdr of Debug)"),
]


def by_object(case):
    """Self instructions of each object in the first callgrind run of case."""
    p = path(WORK, "cg.%s.1" % case)
    if not os.path.exists(p):
        return {}
    names = {}
    current = None
    costs = collections.Counter()
    skip_next = False
    with open(p, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith("ob=") or line.startswith("cob="):
                # ob and cob share one table of compressed names.
                m = re.match(r"c?ob=\((\d+)\)(?: (.*))?", line.strip())
                if m and m.group(2):
                    names[m.group(1)] = m.group(2)
                if line.startswith("ob="):
                    current = names.get(m.group(1), m.group(1)) if m else line[3:].strip()
                continue
            if line.startswith("calls="):
                skip_next = True
                continue
            if line[:1].isdigit() or line[:1] in "+-*":
                if skip_next:
                    skip_next = False
                    continue
                fields = line.split()
                if len(fields) >= 2:
                    costs[current] += int(fields[1])
    grouped = collections.Counter()
    for obj, cost in costs.items():
        label = "other"
        for key, name in OBJECT_GROUPS:
            if obj and key in os.path.basename(obj):
                label = name
                break
        grouped[label] += cost
    return grouped


# --- Windows --------------------------------------------------------------------


def imports_exports():
    text = read("objdump.txt", WORK)
    if text is None:
        return None, None
    imports = collections.OrderedDict()
    current = None
    for line in text.splitlines():
        m = re.match(r"\s*DLL Name: (\S+)", line)
        if m:
            current = m.group(1)
            imports[current] = []
            continue
        if current is not None:
            m = re.match(r"\s*[0-9a-f]+\s+\d+\s+(\S+)\s*$", line)
            if m:
                imports[current].append(m.group(1))
            elif not line.strip() or "Export" in line:
                current = None if not line.strip() else current
    exports = []
    in_names = False
    for line in text.splitlines():
        if "[Ordinal/Name Pointer] Table" in line:
            in_names = True
            continue
        if in_names:
            m = re.match(r"\s*\[\s*\d+\]\s+(\S+)", line)
            if m:
                exports.append(m.group(1))
            elif line.strip():
                in_names = False
    return imports, exports


def sections():
    text = read("sections.txt", WORK) or ""
    rows = []
    for line in text.splitlines():
        m = re.match(r"\s*\d+\s+(\.\S+)\s+([0-9a-f]+)\s", line)
        if m:
            rows.append((m.group(1), int(m.group(2), 16)))
    return rows


def wine_times():
    text = read("winetime.json", WORK)
    if text is None:
        return {}
    return {r["command"]: r for r in json.loads(text)["results"]}


def rss(name):
    """(label, "median KiB (lowest–highest)") of each run recorded in name."""
    rows = []
    for line in (read(name) or "").splitlines():
        label, values = line.rsplit("\t", 1)
        numbers = [int(v) for v in values.split() if v.isdigit()]
        if len(numbers) == 3:
            text = "%s KiB (%s–%s)" % (group(numbers[0]), group(numbers[1]), group(numbers[2]))
        else:
            text = "?"
            numbers = None
        rows.append((label, text, numbers))
    return rows


def rss_table(w, rows, prefix, what):
    w("| Run | Peak RSS, median (lowest–highest) |")
    w("|---|---|")
    for label, value, _ in rows:
        w("| %s%s | %s |" % (prefix, label, value))
    w("")
    verdict = rss_verdict(rows, what)
    if verdict:
        w(verdict)
        w("")


def rss_verdict(rows, what):
    """Whether the rows' medians differ by more than one row's spread from run to run."""
    numbers = [n for _, _, n in rows if n]
    if len(numbers) < 2:
        return ""
    spread = max(hi - lo for _, lo, hi in numbers)
    medians = [m for m, _, _ in numbers]
    difference = max(medians) - min(medians)
    if difference <= spread:
        return (
            "The medians differ by %s KiB at most, no more than the spread of one row's runs "
            "(%s KiB): %s does not change the host's peak measurably."
            % (group(difference), group(spread), what)
        )
    base = numbers[0][0]
    return "Against the first row: " + ", ".join(
        "%s %+d KiB" % (label, n[0] - base) for label, _, n in rows[1:] if n
    ) + " (the runs of one row spread by up to %s KiB)." % group(spread)


# --- The document ---------------------------------------------------------------


def main():
    now = datetime.datetime.now(datetime.timezone.utc)
    times, context = gbench()
    counts = callgrind()
    doc = []
    w = doc.append

    w("# Performance")
    w("")
    w(
        "Measured on %s by `scripts/bench.sh`%s. Measurements, not tests: nothing fails "
        "on a time. Run the script again to refresh this page."
        % (now.strftime("%Y-%m-%d %H:%M UTC"), " --quick (a trial run: few repetitions)" if QUICK else "")
    )
    w("")
    w("## Machine")
    w("")
    doc.extend(machine())
    if context:
        w(
            "- Google Benchmark %s (Debian's `libbenchmark-dev`; it reports itself as "
            "built as `%s`, which concerns the library's own code, not ours)"
            % (context.get("library_version", "1.7"), context.get("library_build_type", "?"))
        )
    w("")

    w("## Summary")
    w("")
    w("| Measurement | Result | How |")
    w("|---|---|---|")
    for case, label in CASES:
        t = times.get(case, {})
        if "median" in t:
            w(
                "| %s, simulated machine | %s per call (median of %d; stddev %s) | Google Benchmark |"
                % (label, duration(t["median"]), int(os.environ.get("BENCH_REPS", "5")),
                   duration(t.get("stddev", 0)))
            )
    for case, label in CASES:
        if case in counts:
            n, first, second = counts[case]
            same = "identical in both runs of %d calls" % n if first == second else "runs differ: %s / %s" % (
                group(first // n), group(second // n))
            w(
                "| %s, simulated machine | %s instructions per call (%s) | callgrind, %d calls |"
                % (label, group(first // n), same, n)
            )
    hf = wine_times()
    floor = hf.get("floor")
    if WINE_NOTE or not hf:
        w("| configuring road under Wine | %s | |" % (WINE_NOTE or "no result"))
    else:
        for name, label in [
            ("gxhost-road", "gxhost.exe + scribant.dll, configuring road"),
            ("gxhost-declines", "gxhost.exe + scribant.dll, --not-in-vm (declines at once)"),
            ("batch", "batch script (reg, net)"),
            ("floor", "floor program"),
        ]:
            r = hf.get(name)
            if r is None:
                continue
            ratio = " = %.2f × floor" % (r["mean"] / floor["mean"]) if floor and name != "floor" else ""
            w(
                "| Wine: %s | %s ± %s per process%s | interleaved rounds, %d runs |"
                % (label, duration(r["mean"]), duration(r["stddev"] or 0), ratio, len(r["times"]))
            )
    size = (read("dll-size.txt") or "").split()
    if size:
        w(
            "| scribant.dll (x86_64, Release) | %s bytes (%s stripped) | `stat`, `x86_64-w64-mingw32-strip` |"
            % (group(int(size[0])), group(int(size[1])))
        )
    else:
        w("| scribant.dll | %s | |" % (WINDOWS_NOTE or "not built"))
    linux_rss = rss("rss-linux.txt")
    for label, value, _ in linux_rss:
        w("| gxhost peak RSS (Linux): %s | %s | `/usr/bin/time -v`, median (range) of 5 |"
          % (label, value))
    for label, value, _ in rss("rss-wine.txt"):
        w("| gxhost.exe peak RSS (Wine): gxsvc %s | %s | `/usr/bin/time -v` on wine64, median (range) of 3 |"
          % (label, value))
    w("")

    # --- Details: the simulated machine
    w("## The simulated machine (Linux, build/release: RelWithDebInfo, -O2)")
    w("")
    w(
        "Every case runs on the simulated Windows machine held in memory (`winsim::UseMemory`), "
        "set up as the default guest of `examples/`: the registry of "
        "`examples/machine/registry.reg`, COM1 = \\Device\\Serial0 and COM2 = \\Device\\Serial1, "
        "a German user interface, net.exe and the autoconnect helper present, "
        '"vprint.scribantBackend" = "serial1". Each case first checks that the call does its '
        "whole work (the road returns the registration, the registry values are written, the "
        "process is started), so that no early decline is measured."
    )
    w("")
    w(
        "The log sink is set to a function that does nothing (`Orvokit_SetLogSink`): what "
        "logging costs here is the host library's own work for each `Debug` call, formatting "
        "the message and finding the calling module's name (`dladdr`), not any output."
    )
    w("")
    w("| Case | What one call does | Median | Mean | Instructions per call |")
    w("|---|---|---|---|---|")
    whats = {
        "configuring-road": "backend read twice, COM port found (COM1, COM2), registry view determined, "
        '"Lang", "Host", the create command read and patched, "net start SBAutoConnSvc" launched, '
        "registration built; 10 log lines",
        "session-road": 'backend read, view determined, "ListenToWTS" read, service queried, the '
        "create command read and started; 7 log lines",
        "tick": "service manager and service opened, status queried, both closed; no log line",
        "configure-port": '"Host" written, the 1023-byte value read, patched (its COM digit is last, '
        "so the whole text is searched) and written back; 2 log lines, one holding the whole text",
    }
    for case, label in CASES:
        t = times.get(case, {})
        n = counts.get(case)
        w(
            "| %s | %s | %s | %s | %s |"
            % (
                label,
                whats[case],
                duration(t["median"]) if "median" in t else "–",
                duration(t["mean"]) if "mean" in t else "–",
                group(n[1] // n[0]) if n else "–",
            )
        )
    w("")
    w(
        "- Google Benchmark (`build/release/bin/scribant_bench --benchmark_repetitions=%s "
        "--benchmark_min_time=%s`): the two roads need a fresh machine and module before every "
        "call: `winsim::UseMemory()` and the guest's set-up, `SBResetModuleState()` (so the "
        "registry view is determined again, as at a real first load); after it the host's share, "
        "freeing the registration arrays. Both are outside the timing (manual time: a "
        "`steady_clock` pair around `OrvoOnLoad` alone). The tick and the port configuration "
        "leave the machine as they found it and are timed in a plain loop."
        % (os.environ.get("BENCH_REPS", "5"), os.environ.get("BENCH_MIN_TIME", "0.5"))
    )
    w(
        "- callgrind (`valgrind --tool=callgrind --collect-atstart=no "
        "build/release/bin/scribant_callgrind CASE N`): collection is switched on "
        "(`CALLGRIND_TOGGLE_COLLECT`) around each measured call only, so the set-up and the "
        "clean-up are not counted; the collected total divided by N. Each case was run twice "
        "to show that the count repeats."
    )
    w("")
    objects = {case: by_object(case) for case, _ in CASES}
    if any(objects.values()):
        w("Where the instructions go (self cost by object, first callgrind run, per call):")
        w("")
        labels = [name for _, name in OBJECT_GROUPS] + ["other"]
        w("| Object | " + " | ".join(case for case, _ in CASES) + " |")
        w("|---|" + "---|" * len(CASES))
        for label in labels:
            row = []
            for case, _ in CASES:
                total = sum(objects[case].values())
                n = counts.get(case, (1,))[0]
                cost = objects[case].get(label, 0)
                row.append("%s (%.0f %%)" % (group(cost // n), 100.0 * cost / total) if total else "–")
            if any(not r.startswith("0 ") for r in row):
                w("| %s | %s |" % (label, " | ".join(row)))
        w("")
        w(
            "The simulated machine is not Windows: it keeps its registry as UTF-16 strings, "
            "converts every name and value on each call and counts every call. Its share is "
            "not a prediction of the Windows cost; the plug-in's own share and the host "
            "library's are what this code adds to the system calls."
        )
        w("")

    # --- Wine
    w("## Under Wine: the configuring road against a floor and a batch script")
    w("")
    if WINE_NOTE:
        w("Not measured: %s" % WINE_NOTE)
        if WINDOWS_NOTE:
            w("")
            w(WINDOWS_NOTE)
        w("")
    else:
        w("%s, in one run of the script:" % (read("wine-version.txt") or "Wine").strip())
        w("")
        w(
            "- A fresh prefix in a `mktemp -d` folder, `WINEDEBUG=-all`, one wineserver kept "
            "for the whole run (`wineserver -p`, started before `wineboot --init`) and stopped "
            "(`wineserver -k`) before the folder is removed."
        )
        w(
            "- Registry: `examples/machine/registry.reg` imported with `wine reg import`. "
            "COM names: Wine's own mapping gives %s; the missing one was linked with "
            "`DefineDosDeviceA(DDD_RAW_TARGET_PATH, ...)` (bench/dosdev.cpp). Before the runs "
            "the names answer: %s."
            % (
                "COM1 = \\Device\\Serial0 (the host's /dev/ttyS0)",
                ", ".join((read("dosdev.txt") or "?").split()),
            )
        )
        w(
            '- The service: "SBAutoConnSvc" is not installed in the prefix, so every '
            "`net start SBAutoConnSvc` fails fast (net answers \"%s\"). gxhost and the floor "
            "launch net.exe without waiting, as the road does; the batch script waits for it."
            % (read("net.txt") or "?").strip()
        )
        w(
            "- Before timing, each contender was run once on a command line reset to COM1 and "
            "checked to have patched it to COM2 (gxhost also to have logged its registration): "
            "failed checks: %s." % (read("wine-checks.txt") or "?").strip()
        )
        w(
            "- gxhost.exe: `gxhost.exe --container gxsvc --plugin plugins\\gxsvc\\scribant.dll "
            "--vm-config vm.conf --run-for 0 --log gxsvc.log --in-vm` from the installed "
            "layout (`cmake --install build/mingw64`): the host, its library, GLib's DLLs, the "
            "plug-in; the run loads them, runs the road, runs the main loop for 0 s, emits "
            '"orv_shutdown" and exits. `--not-in-vm` is the same process with the plug-in '
            "declining at once: the difference between the two is the road's own cost."
        )
        w(
            "- Floor (bench/floor.cpp, a static MinGW-w64 program): only the Windows calls the "
            "road must make, in its order: QueryDosDeviceA of COM1 and COM2, "
            "GetModuleHandleA/GetProcAddress/IsWow64Process, GetUserDefaultUILanguage, "
            'RegOpenKeyExA/RegSetValueExA of "Lang", RegCreateKeyExA/RegSetValueExA of "Host", '
            'RegOpenKeyExA/RegQueryValueExA/RegSetValueExA of "ListenToWTSCreatCmd", '
            "GetSystemDirectoryA and CreateProcessA of \"net start SBAutoConnSvc\" without "
            "waiting."
        )
        w(
            "- Batch (bench/configure.bat, `cmd /c`): `reg add` of \"Lang\" and of \"Host\", "
            "`reg query` of the create command, its COM digit replaced in cmd, `reg add` of it, "
            "`net start SBAutoConnSvc`. Five processes besides cmd itself; the COM port is given, "
            "as cmd cannot ask for DOS device targets; `sc` is not needed, since the road does "
            "not query the service."
        )
        w(
            "- Timing (bench/winetime.py): %s rounds after 3 of warm-up; each round runs every "
            "contender once as a whole command (wine64 started without a shell, so each number "
            "includes Wine's process start-up, which is most of it), in an order rotated from "
            "round to round, each after 0.3 s of rest (not timed) that lets a launched net.exe "
            "end. Interleaving makes a change of the machine's load during the run (other "
            "jobs shared it) fall on every contender alike; hyperfine would run all rounds of "
            "one command before the next." % os.environ.get("BENCH_RUNS", "30")
        )
        w("")
        if hf:
            w("| Contender | Mean | σ | Median | Min | Ratio to floor | Ratio to gxhost road | Exit codes |")
            w("|---|---|---|---|---|---|---|---|")
            road = hf.get("gxhost-road")
            for name in ["floor", "gxhost-declines", "gxhost-road", "batch"]:
                r = hf.get(name)
                if r is None:
                    continue
                w(
                    "| %s | %s | %s | %s | %s | %s | %s | %s |"
                    % (
                        name,
                        duration(r["mean"]),
                        duration(r["stddev"] or 0),
                        duration(r["median"]),
                        duration(r["min"]),
                        "%.2f" % (r["mean"] / floor["mean"]) if floor else "–",
                        "%.2f" % (r["mean"] / road["mean"]) if road else "–",
                        ", ".join(str(c) for c in r.get("exit_codes", [])),
                    )
                )
            if road and hf.get("gxhost-declines"):
                w("")
                declines = hf["gxhost-declines"]
                # The two ran in the same rounds: the differences round by round.
                pairs = [a - b for a, b in zip(road["times"], declines["times"])]
                mean = sum(pairs) / len(pairs)
                spread = (sum((p - mean) ** 2 for p in pairs) / max(len(pairs) - 1, 1)) ** 0.5
                error = spread / len(pairs) ** 0.5
                w(
                    "The road's own share under Wine (gxhost-road − gxhost-declines, the same "
                    "process but for the road, paired round by round): %s ± %s per run (mean "
                    "of %d differences ± its standard error; their median %s, less moved by a "
                    "slow outlier).%s"
                    % (
                        signed(mean),
                        duration(error),
                        len(pairs),
                        signed(sorted(pairs)[len(pairs) // 2]),
                        " That is within twice its uncertainty: under Wine the road is lost "
                        "in the noise of process start-up." if abs(mean) < 2 * error else "",
                    )
                )
            w("")

    # --- The DLL
    w("## The DLL")
    w("")
    if not size:
        w("Not measured: %s" % (WINDOWS_NOTE or "the Windows build is unavailable"))
        w("")
    else:
        imports, exports = imports_exports()
        w(
            "`build/mingw64` (x86_64-w64-mingw32, Release, MinGW's runtime linked in "
            "statically): `scribant.dll` is %s bytes, %s after `strip`."
            % (group(int(size[0])), group(int(size[1])))
        )
        w("")
        secs = sections()
        if secs:
            w("Sections (`objdump -h`): " + ", ".join("%s %s" % (n, group(s)) for n, s in secs) + ".")
            w("")
        w("Exports (`x86_64-w64-mingw32-objdump -p`): " + ", ".join("`%s`" % e for e in exports) + ".")
        w("")
        own = set((read("own-undefined.txt", WORK) or "").split())
        w(
            "Imports; in bold those that the plug-in's own code calls (undefined symbols of "
            "the objects of the entry point, the logic and the Windows layer, `nm -u`). The "
            "others come from MinGW's runtime and libstdc++, linked in statically (threads, "
            "thread-local storage, exception unwinding, locale); the debug sections above are "
            "theirs too, as the plug-in itself is built without -g."
        )
        w("")
        for dll, functions in imports.items():
            mine = [f for f in functions if f in own]
            w(
                "- %s (%d, %d of them the plug-in's): %s"
                % (dll, len(functions), len(mine),
                   ", ".join("**%s**" % f if f in own else f for f in functions))
            )
        w("")

    # --- Memory
    w("## Peak memory of the host")
    w("")
    w(
        "Linux, build/release: `/usr/bin/time -v build/release/bin/gxhost --vm-config "
        "examples/vm.conf --machine COPY-OF-examples/machine --run-for 0 --log FILE ...`, "
        "maximum resident set size, median of 5 runs, each on a fresh copy of the machine "
        "folder. The null plug-in (bench/nullPlugin.cpp) declines at once: the host without "
        "the Scribant plug-in."
    )
    w("")
    rss_table(w, linux_rss, "", "loading the plug-in and running either road")
    wine_rss = rss("rss-wine.txt")
    if wine_rss:
        w(
            "Wine (optional): `/usr/bin/time -v wine64 gxhost.exe --container gxsvc ...`, the "
            "wine64 process being the Windows process itself; median of 3."
        )
        w("")
        rss_table(w, wine_rss, "gxsvc ", "running the configuring road")

    w("## Commands")
    w("")
    w("```")
    w("scripts/bench.sh            # everything above; writes this file")
    w("cmake --preset release && cmake --build --preset release --target scribant_bench scribant_callgrind")
    w("build/release/bin/scribant_bench")
    w("valgrind --tool=callgrind --collect-atstart=no build/release/bin/scribant_callgrind configuring-road 1000")
    w("cmake --preset mingw64 && cmake --build --preset mingw64   # scribant_floor.exe, scribant_dosdev.exe")
    w("```")
    print("\n".join(doc))


main()
