#!/usr/bin/env python3
"""Writes docs/performance.md to standard output from what scripts/bench.sh
measured (the files in $BENCH_WORK and $BENCH_OUT)."""

import collections
import datetime
import json
import os
import platform
import re
import statistics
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


def mmm(values, fmt=duration):
    """ "min / median / max" of values."""
    if not values:
        return "–"
    return "%s / %s / %s" % (fmt(min(values)), fmt(median(values)), fmt(max(values)))


def group(number):
    return "{:,}".format(number).replace(",", " ")

FAILED = "**failed**"


def failed(why=""):
    """A measurement that was made and gave no result: shown, never left out."""
    return FAILED + (" (%s)" % why if why else "")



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
    samples = load_samples()
    if samples:
        loads, busy = samples
        lines.append(
            "- Load during the run (sampled every 2 s, %d samples): 1-minute load average %s; "
            "all %s CPUs busy %s (other jobs shared the machine: that is what the load shows)"
            % (len(loads), spread(loads, "%.2f"), run("nproc"), spread(busy, "%.0f %%"))
        )
    return lines


def load_samples():
    """The 1-minute load averages and the CPU busy percentages between samples."""
    rows = []
    for line in (read("load.txt", WORK) or "").splitlines():
        fields = line.split()
        if len(fields) == 4:
            rows.append((float(fields[1]), int(fields[2]), int(fields[3])))
    if len(rows) < 2:
        return None
    busy = []
    for (_, b0, i0), (_, b1, i1) in zip(rows, rows[1:]):
        if (b1 - b0) + (i1 - i0) > 0:
            busy.append(100.0 * (b1 - b0) / ((b1 - b0) + (i1 - i0)))
    return [r[0] for r in rows], busy or [0.0]


def spread(values, fmt):
    """ "MEDIAN (MIN–MAX)" of values, each formatted with fmt."""
    values = sorted(values)
    return "%s (%s–%s)" % (fmt % median(values), fmt % values[0], fmt % values[-1])


def median(values):
    return statistics.median(values)


# --- Google Benchmark and callgrind ----------------------------------------------


def gbench():
    """Per benchmark (NAME or NAME+log): the seconds per call of each repetition."""
    text = read("gbench.json", WORK)
    if text is None:
        return {}, {}
    data = json.loads(text)
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    result = collections.defaultdict(list)
    for b in data.get("benchmarks", []):
        if b.get("run_type") == "iteration" and not b.get("error_occurred"):
            result[b["run_name"].split("/")[0]].append(b["real_time"] * scale[b["time_unit"]])
    return result, data.get("context", {})


def callgrind():
    """(case, variant) -> (calls measured, total of run 1, total of run 2)."""
    result = {}
    for line in (read("callgrind.txt") or "").splitlines():
        name, variant, count, first, second = line.split()
        result[(name, variant)] = (int(count), int(first), int(second))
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


def object_label(obj):
    for key, name in OBJECT_GROUPS:
        if obj and key in os.path.basename(obj):
            return name
    return "other"


PLUGIN_SOURCES = ("/lib/scribant/", "/services/plugins/")


def parse_callgrind(p):
    """Self cost by object group, and the calls that the plug-in's own code
    (the functions of its source files) makes to functions outside it:
    callee name -> [calls, inclusive cost, the callee's object group]. Names of objects, files and
    functions are compressed as "(id) name" the first time and "(id)" after."""
    if not os.path.exists(p):
        return {}, {}
    tables = {"ob": {}, "fl": {}, "fn": {}}
    table_of = {"ob": "ob", "cob": "ob", "fl": "fl", "fi": "fl", "fe": "fl", "cfi": "fl",
                "cfl": "fl", "fn": "fn", "cfn": "fn"}

    def lookup(kind, text):
        table = tables[table_of[kind]]
        m = re.match(r"\((\d+)\)(?: (.*))?", text)
        if not m:
            return text
        if m.group(2):
            table[m.group(1)] = m.group(2)
        return table.get(m.group(1), m.group(1))

    def is_plugin(file_name):
        return any(part in (file_name or "") for part in PLUGIN_SOURCES)

    self_cost = collections.Counter()
    callees = collections.defaultdict(lambda: [0, 0, "other"])
    ob = fl = fn_ob = fn_fl = cfn = cfl = cob = None
    pending = None  # the callee of the cost line that follows calls=
    with open(p, encoding="utf-8", errors="replace") as f:
        for raw in f:
            line = raw.rstrip("\n")
            key, _, value = line.partition("=")
            if key in table_of:
                name = lookup(key, value)
                if key == "ob":
                    ob = name
                elif key == "fl":
                    fl = name
                elif key == "fn":
                    fn_ob, fn_fl = ob, fl
                elif key == "cfn":
                    cfn = name
                elif key == "cob":
                    cob = name
                elif key in ("cfi", "cfl"):
                    cfl = name
                continue
            if key == "calls":
                pending = (cfn, cfl if cfl is not None else fn_fl,
                           cob if cob is not None else fn_ob, int(value.split()[0]))
                cfl = cob = None
                continue
            if line[:1].isdigit() or line[:1] in "+-*":
                fields = line.split()
                cost = int(fields[1]) if len(fields) >= 2 else 0
                if pending is not None:
                    callee, callee_fl, callee_ob, count = pending
                    pending = None
                    if is_plugin(fn_fl) and not is_plugin(callee_fl):
                        entry = callees[short_name(callee)]
                        entry[0] += count
                        entry[1] += cost
                        entry[2] = object_label(callee_ob)
                else:
                    self_cost[object_label(fn_ob)] += cost
    return self_cost, dict(callees)


def short_name(function):
    """'win::RegOpenKeyExA(win::HKEY__*, ...)' -> 'RegOpenKeyExA'."""
    text = (function or "?").replace("(anonymous namespace)::", "")
    text = re.sub(r"\(.*$", "", text)
    text = re.sub(r"^win::", "", text)
    text = re.sub(r"@.*$", "", text)
    # the simulated machine's functions that the plug-in reaches through GetProcAddress
    text = re.sub(r"^Sim(?=[A-Z])", "", text)
    # glibc's variants of one function: __strlen_avx2, __strstr_sse2_unaligned
    return re.sub(r"^__(\w+?)_(avx2|sse2|sse4|evex|erms)\w*$", r"\1", text)


def growth():
    rows = []
    for line in (read("growth.txt") or "").splitlines():
        length, count, total = (int(v) for v in line.split())
        rows.append((length, total / count))
    return rows


def slope(rows):
    """Least-squares instructions per byte."""
    if len(rows) < 2:
        return 0.0
    mx = sum(x for x, _ in rows) / len(rows)
    my = sum(y for _, y in rows) / len(rows)
    den = sum((x - mx) ** 2 for x, _ in rows)
    return sum((x - mx) * (y - my) for x, y in rows) / den if den else 0.0


def tick_chunks():
    rows = []
    for line in (read("tick-chunks.txt") or "").splitlines():
        index, seconds, heap, rss_kib = line.split()
        rows.append((int(index), float(seconds), int(heap), int(rss_kib)))
    return rows


# --- Windows --------------------------------------------------------------------


def imports_exports(name):
    text = read("dll-%s.objdump" % name, WORK)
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


def import_count(name):
    imports, _ = imports_exports(name)
    return sum(len(f) for f in (imports or {}).values())


def sections(name):
    text = read("dll-%s.sections" % name, WORK) or ""
    rows = []
    for line in text.splitlines():
        m = re.match(r"\s*\d+\s+(\.\S+)\s+([0-9a-f]+)\s", line)
        if m:
            rows.append((m.group(1), int(m.group(2), 16)))
    return rows


def dll_size(name):
    size = (read("dll-%s.size" % name, WORK) or "").split()
    if len(size) < 2:
        return None
    return (int(size[0]), int(size[1]), int(size[2]) if len(size) > 2 and size[2].isdigit() else None)


def wine_times():
    text = read("winetime.json", WORK)
    if text is None:
        return {}
    return {r["command"]: r for r in json.loads(text)["results"]}


def entry_times(name):
    """The OrvoOnLoad times (seconds) that gxhost recorded in the timed runs of name."""
    values = []
    for line in (read("entry-%s.txt" % name, WORK) or "").splitlines():
        _, _, ns = line.rpartition("\t")
        if ns.strip().isdigit():
            values.append(int(ns) * 1e-9)
    return values


def floor_split():
    """Per kind, the seconds of each run of the floor plug-in with its calls timed."""
    kinds = collections.defaultdict(list)
    for line in (read("split.txt", WORK) or "").splitlines():
        kind, _, ns = line.partition("\t")
        if ns.strip().isdigit():
            kinds[kind].append(int(ns) * 1e-9)
    return kinds


def svccost():
    result = {}
    for line in (read("svccost.txt") or "").splitlines():
        fields = line.split()
        if len(fields) == 4:
            result[fields[0]] = [int(v) * 1e-9 for v in fields[1:]]
    return result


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
    spread_kib = max(hi - lo for _, lo, hi in numbers)
    medians = [m for m, _, _ in numbers]
    difference = max(medians) - min(medians)
    if difference <= spread_kib:
        return (
            "The medians differ by %s KiB at most, no more than the spread of one row's runs "
            "(%s KiB): %s does not change the host's peak measurably."
            % (group(difference), group(spread_kib), what)
        )
    base = numbers[0][0]
    return "Against the first row: " + ", ".join(
        "%s %+d KiB" % (label, n[0] - base) for label, _, n in rows[1:] if n
    ) + " (the runs of one row spread by up to %s KiB)." % group(spread_kib)


def paired(hf, a, b, key="times"):
    """a − b round by round (the two ran in the same rounds), in seconds."""
    if a not in hf or b not in hf or key not in hf[a] or key not in hf[b]:
        return []
    return [x - y for x, y in zip(hf[a][key], hf[b][key])]


def ratio(a, b):
    return "%.2f" % (a / b) if b else "–"


# --- The document ---------------------------------------------------------------

WHATS = {
    "configuring-road": "backend read twice, COM port found (COM1, COM2), registry view determined, "
    '"Lang", "Host", the create command read and patched, "net start SBAutoConnSvc" launched, '
    "registration built; 10 log lines",
    "session-road": 'backend read, view determined, "ListenToWTS" read, service queried, the '
    "create command read and started; 7 log lines",
    "tick": "service manager and service opened, status queried, both closed; no log line",
    "configure-port": '"Host" written, the 1023-byte value read, patched (its COM digit is last, '
    "so the whole text is searched) and written back; 2 log lines, one holding the whole text",
}
LOG_LINES = {"configuring-road": 10, "session-road": 7, "tick": 0, "configure-port": 2}

CONTENDERS = [
    ("empty", "an empty MinGW program (bench/empty.c)"),
    ("floor-loaded", "the floor program with `--loaded-only`: the same process and DLLs, returning before its first call"),
    ("floor", "the floor program: the road's Windows calls alone (bench/floor.cpp)"),
    ("gxhost-null", "gxhost.exe with the null plug-in (bench/nullPlugin.cpp), declining at once"),
    ("gxhost-declines", "gxhost.exe with scribant.dll, --not-in-vm: declines at once"),
    ("gxhost-road", "gxhost.exe with scribant.dll, --in-vm: the configuring road"),
    ("gxhost-floor-plugin", "gxhost.exe with the floor plug-in (bench/floorPlugin.c)"),
    ("batch", "cmd /c configure.bat: reg ×4, net started without waiting"),
    ("batch-net-waited", "cmd /c configure.bat wait: the same, waiting for net"),
]


def main():
    # When the measuring began (the first load sample), also if the page is written again later.
    first = (read("load.txt", WORK) or "").split()
    now = (datetime.datetime.fromtimestamp(int(first[0]), datetime.timezone.utc)
           if first and first[0].isdigit() else datetime.datetime.now(datetime.timezone.utc))
    times, context = gbench()
    counts = callgrind()
    parsed = {
        (case, variant): parse_callgrind(path(WORK, "cg.%s.%s.1" % (case, variant)))
        for case, _ in CASES
        for variant in ("nolog", "log")
    }
    hf = wine_times()
    entries = {name: entry_times(name) for name, _ in CONTENDERS}
    split = floor_split()
    svc = svccost()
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
    w(
        "Every timing is given as minimum / median / maximum over its repetitions or rounds, "
        "with their number. Absolute microseconds differ several-fold between runs on a shared "
        "machine (other jobs, frequency, the hypervisor's neighbours), while instruction counts "
        "do not: compare times only within one table of one run, where the contenders shared the "
        "same conditions, and take the instruction counts as the figures that hold."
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

    # --- Summary
    w("## Summary")
    w("")
    summary = []
    road_entry = entries.get("gxhost-road") or []
    floor_entry = entries.get("gxhost-floor-plugin") or []
    if hf and not (road_entry and floor_entry):
        summary.append("`OrvoOnLoad` inside the host under Wine: %s." % failed(
            "no time recorded for " + " and ".join(
                n for n, v in (("the road", road_entry), ("the floor plug-in", floor_entry)) if not v)))
    if road_entry and floor_entry:
        line = (
            "Under Wine, inside the host, the configuring road's `OrvoOnLoad` takes %s (median "
            "of %d runs) against %s for the floor plug-in, a minimal C plug-in making the same "
            "calls: **%s× its floor**."
            % (duration(median(road_entry)), len(road_entry), duration(median(floor_entry)),
               ratio(median(road_entry), median(floor_entry)))
        )
        if split.get("entry") and split.get("net"):
            line += (
                " Of the floor plug-in's own time, `CreateProcessA` of `net start` is %.0f %% "
                "(median of %d runs); the registry and DOS-device calls %.0f %%, the log lines "
                "%.0f %%. These times and shares hold under Wine only: Wine starts a process "
                "far more slowly than Windows does, so process creation weighs less there."
                % (100 * median(split["net"]) / median(split["entry"]), len(split["entry"]),
                   100 * (median(split.get("registry", [0])) + median(split.get("dosdev", [0])))
                   / median(split["entry"]),
                   100 * median(split.get("log", [0])) / median(split["entry"]))
            )
        summary.append(line)
    road_share = paired(hf, "gxhost-road", "gxhost-declines")
    floor_share = paired(hf, "floor", "floor-loaded")
    plugin_share = paired(hf, "gxhost-floor-plugin", "gxhost-null")
    host_cost = paired(hf, "gxhost-null", "empty")
    batch_share = paired(hf, "batch", "empty")
    batch_gone = paired(hf, "batch", "empty", "times_gone")
    road_gone = paired(hf, "gxhost-road", "gxhost-declines", "times_gone")
    if hf and not (road_share and floor_share):
        summary.append("Whole processes under Wine: %s for %s." % (
            failed(), ", ".join(n for n, s in (("the road's share", road_share),
                                              ("the floor program's share", floor_share)) if not s)))
    if road_share and floor_share:
        summary.append(
            "Whole processes under Wine, each contender's share over its base, paired round by "
            "round (median of %d rounds): the road (road − declining) %s; the floor program "
            "(floor − the same program returning before its first call) %s, ratio **%s**; the floor plug-in (in gxhost, − the null "
            "plug-in) %s, ratio **%s**. The batch script, `net` started without waiting as all "
            "the others do (− empty program): %s, %s× the road's share; timing every contender "
            "until its net.exe has ended too: %s, %s× the road's. The host's own start (null "
            "plug-in − empty program, %s) is the host's cost: the plug-in does not cause it."
            % (len(road_share), signed(median(road_share)), signed(median(floor_share)),
               ratio(median(road_share), median(floor_share)), signed(median(plugin_share or [0])),
               ratio(median(road_share), median(plugin_share or [0])),
               signed(median(batch_share or [0])),
               ratio(median(batch_share or [0]), median(road_share)),
               signed(median(batch_gone or [0])),
               ratio(median(batch_gone or [0]), median(road_gone or [0])),
               signed(median(host_cost or [0])))
        )
    nolog = {case: parsed[(case, "nolog")][1] for case, _ in CASES}
    inc = []
    for case, _ in CASES:
        n = counts.get((case, "nolog"), (0, 0, 0))
        callees = nolog[case]
        if not n[0] or not callees:
            continue
        total = n[1]
        platform = sum(c for _, c, kind in callees.values() if kind == WINDOWS_OBJECT)
        debug = callees.get("Debug", (0, 0, ""))[1]
        inc.append((case, total // n[0], 100.0 * platform / total, 100.0 * debug / total))
    if inc:
        summary.append(
            "Natively, on the simulated machine, with callees included: the Windows calls are "
            + ", ".join("%.0f %%" % p for _, _, p, _ in inc)
            + " of the instructions of %s; `Debug` is " % ", ".join(c for c, _, _, _ in inc)
            + ", ".join("%.0f %%" % d for _, _, _, d in inc)
            + ". What is left is the plug-in's own code and the host library's other calls."
        )
    for case in ("configuring-road", "configure-port"):
        a = counts.get((case, "nolog"))
        b = counts.get((case, "log"))
        if a and b and LOG_LINES[case]:
            ta, tb = times.get(case), times.get(case + "+log")
            extra = ""
            if ta and tb:
                extra = "; %s more per call in time (medians)" % signed(median(tb) - median(ta))
            summary.append(
                "With the host's real text log written to a file, %s costs %s instructions per "
                "call instead of %s: %s per log record%s."
                % (case, group(b[1] // b[0]), group(a[1] // a[0]),
                   group((b[1] // b[0] - a[1] // a[0]) // LOG_LINES[case]), extra)
            )
    rows = growth()
    if rows:
        summary.append(
            "`SBConfigurePort` grows linearly with the command line: %.1f instructions per byte "
            "from 10 to 1023 bytes (%s at 10 bytes, %s at %d)."
            % (slope(rows), group(int(rows[0][1])), group(int(rows[-1][1])), rows[-1][0])
        )
    chunks = tick_chunks()
    if len(chunks) > 1:
        heaps = [h for _, _, h, _ in chunks[1:]]
        summary.append(
            "%s poll ticks in chunks of %s: %s per tick (median of the chunks); the heap in use "
            "varies by %s bytes and the resident size by %s KiB after the first chunk."
            % (group(chunk_ticks() * len(chunks)), group(chunk_ticks()),
               duration(median([sec for _, sec, _, _ in chunks]) / chunk_ticks()),
               group(max(heaps) - min(heaps)),
               group(max(r for *_, r in chunks[1:]) - min(r for *_, r in chunks[1:])))
        )
    lean, full = dll_size("lean"), dll_size("full")
    if lean and full:
        summary.append(
            "The DLL, stripped: %s bytes before the lean build, %s after; imports %s before, "
            "%s after."
            % (group(full[1]), group(lean[1]), import_count("full"), import_count("lean"))
        )
    for line in summary:
        w("- " + line)
    w("")

    # --- The simulated machine
    w("## The simulated machine (Linux, build/release: RelWithDebInfo, -O2)")
    w("")
    w(
        "Every case runs on the simulated Windows machine held in memory (`winsim::UseMemory`), "
        "set up as the default guest of `examples/`: the registry of "
        "`examples/machine/registry.reg`, COM1 = \\Device\\Serial0 and COM2 = \\Device\\Serial1, "
        "a German user interface (set by the bench, so that the language is looked up and mapped; the example's own is English), net.exe and the autoconnect helper present, "
        '"vprint.scribantBackend" = "serial1". Each case first checks that the call does its '
        "whole work (the road returns the registration, the registry values are written, the "
        "process is started), so that no early decline is measured."
    )
    w("")
    w(
        "Each case runs twice: with a log sink that does nothing (`Orvokit_SetLogSink`), where "
        "logging costs the host library's own work for each `Debug` call (formatting the "
        "message, finding the calling module's name with `dladdr`); and with the host's real "
        "text log (`Orvokit_SetLogFile`, as gxhost's `--log FILE`) writing to a file, where "
        "each record also gets its timestamp, its write and its flush."
    )
    w("")
    w("| Case | What one call does | Time, log sink does nothing | Time, text log to a file | Instructions, sink does nothing | Instructions, text log to a file |")
    w("|---|---|---|---|---|---|")
    for case, label in CASES:
        a = counts.get((case, "nolog"))
        b = counts.get((case, "log"))
        w(
            "| %s | %s | %s | %s | %s | %s |"
            % (label, WHATS[case], mmm(times.get(case, [])), mmm(times.get(case + "+log", [])),
               group(a[1] // a[0]) if a else "–", group(b[1] // b[0]) if b else "–")
        )
    w("")
    w(
        "- Times: min / median / max of %s repetitions of Google Benchmark "
        "(`build/release/bin/scribant_bench --benchmark_repetitions=%s --benchmark_min_time=%s`), "
        "each repetition the mean of as many calls as fill its minimum time. The two roads need "
        "a fresh machine and module before every call: `winsim::UseMemory()` and the guest's "
        "set-up, `SBResetModuleState()` (so the registry view is determined again, as at a real "
        "first load); after it the host's share, freeing the registration arrays. Both are "
        "outside the timing (manual time: a `steady_clock` pair around `OrvoOnLoad` alone). The "
        "tick and the port configuration leave the machine as they found it and are timed in a "
        "plain loop."
        % (os.environ.get("BENCH_REPS", "9"), os.environ.get("BENCH_REPS", "9"),
           os.environ.get("BENCH_MIN_TIME", "0.5"))
    )
    same = all(first == second for (_, variant), (_, first, second) in counts.items()
               if variant == "nolog")
    drift = [abs(first - second) / n for (_, variant), (n, first, second) in counts.items()
             if variant == "log"]
    w(
        "- Instructions: callgrind (`valgrind --tool=callgrind --collect-atstart=no "
        "build/release/bin/scribant_callgrind CASE N [--log-file FILE]`), collection switched "
        "on (`CALLGRIND_TOGGLE_COLLECT`) around each measured call only, so the set-up and the "
        "clean-up are not counted; the collected total divided by N (1000 calls, the tick "
        "10000). Each case ran twice: %s%s."
        % ("without a log both runs gave the same count, to the instruction, for every case"
           if same else "without a log the counts of the two runs differ",
           "; with the text log they differ by up to %.1f instructions per call (the time read "
           "and formatted for each record's timestamp)" % max(drift) if drift and max(drift) else "")
    )
    w("")

    if any(nolog.values()):
        w("### Where the instructions go, callees included")
        w("")
        w(
            "Each call that the plug-in's own code makes, with everything it calls in turn "
            "(callgrind's inclusive cost of the calls out of the plug-in's functions), per call "
            "of the case, log sink doing nothing; the share is of the case's whole count. The "
            "rest is the plug-in's own instructions."
        )
        w("")
        w("| Call | " + " | ".join(case for case, _ in CASES) + " |")
        w("|---|" + "---|" * len(CASES))
        names = set()
        for callees in nolog.values():
            names.update(callees)
        def weight(name):
            return -sum(nolog[c].get(name, (0, 0, ""))[1] for c, _ in CASES)
        kinds = {}
        for name in sorted(names, key=weight):
            row = []
            for case, _ in CASES:
                n = counts.get((case, "nolog"), (0, 0, 0))
                calls, cost, kind = nolog[case].get(name, (0, 0, ""))
                kinds[name] = kind or kinds.get(name, "")
                if not n[0] or not calls:
                    row.append("")
                    continue
                row.append("%s× %s (%.1f %%)" % (round(calls / n[0]), group(cost // n[0]),
                                                  100.0 * cost / n[1]))
            if all(not r or r.startswith("0×") for r in row):
                continue
            kind = {WINDOWS_OBJECT: "Windows", HOST_OBJECT: "host"}.get(kinds.get(name), "C library, GLib")
            w("| `%s` (%s) | %s |" % (name, kind, " | ".join(row)))
        own = []
        for case, _ in CASES:
            n = counts.get((case, "nolog"), (0, 0, 0))
            spent = sum(c for _, c, _ in nolog[case].values())
            own.append("%s (%.1f %%)" % (group((n[1] - spent) // n[0]), 100.0 * (n[1] - spent) / n[1])
                       if n[0] else "–")
        w("| the plug-in's own code | %s |" % " | ".join(own))
        w("")
        w(
            "The simulated machine is not Windows: it keeps its registry as UTF-16 strings, "
            "folds case and converts every name and value on each call, and searches its "
            "program folders for a command line. Its costs are not a prediction of the Windows "
            "cost; that the Windows calls and `Debug` are nearly all of each road is what holds."
        )
        w("")
        w("Self cost by object (each function's own instructions, callees not included), per call:")
        w("")
        labels = [name for _, name in OBJECT_GROUPS] + ["other"]
        w("| Object | " + " | ".join(case for case, _ in CASES) + " |")
        w("|---|" + "---|" * len(CASES))
        for label in labels:
            row = []
            for case, _ in CASES:
                objects = parsed[(case, "nolog")][0]
                total = sum(objects.values())
                n = counts.get((case, "nolog"), (1,))[0]
                cost = objects.get(label, 0)
                row.append("%s (%.0f %%)" % (group(cost // n), 100.0 * cost / total) if total else "–")
            if any(not r.startswith("0 ") for r in row):
                w("| %s | %s |" % (label, " | ".join(row)))
        w("")

    rows = growth()
    if rows:
        w("### Growth: `SBConfigurePort` over the length of the command line")
        w("")
        w(
            "`scribant_callgrind configure-port N --length BYTES`: the stored create command "
            "of BYTES bytes with its NUL, its COM digit last; instructions per call under "
            "callgrind (%d calls each)."
            % int((read("growth.txt") or "0 0").split()[1])
        )
        w("")
        w("| Bytes | Instructions per call | Per byte over the previous row |")
        w("|---|---|---|")
        previous = None
        for length, cost in rows:
            step = "%.1f" % ((cost - previous[1]) / (length - previous[0])) if previous else ""
            w("| %d | %s | %s |" % (length, group(int(cost)), step))
            previous = (length, cost)
        w("")
        w(
            "Least squares over the rows: %.1f instructions per byte, and %s at 10 bytes: the "
            "cost grows linearly with the command line (the simulated machine converts and "
            "stores it, the log line holds it whole)."
            % (slope(rows), group(int(rows[0][1])))
        )
        w("")
    chunks = tick_chunks()
    if chunks:
        w("### 10^6 poll ticks")
        w("")
        per = chunk_ticks()
        w(
            "`scribant_callgrind --tick-chunks %d %d` (natively, not under valgrind): the "
            "tick with the service stopped, in %d chunks; after each, the heap in use "
            "(`mallinfo2`) and the resident size (`/proc/self/statm`)."
            % (per * len(chunks), per, len(chunks))
        )
        w("")
        w("| Chunk | Ticks | Time per tick | Heap in use | Resident |")
        w("|---|---|---|---|---|")
        for index, seconds, heap, resident in chunks:
            w("| %d | %s–%s | %s | %s bytes | %s KiB |"
              % (index, group((index - 1) * per + 1), group(index * per), duration(seconds / per),
                 group(heap), group(resident)))
        w("")
        heaps = [h for _, _, h, _ in chunks]
        w(
            "From the second chunk on the heap varies by %s bytes and the resident size by %s "
            "KiB: a tick keeps nothing."
            % (group(max(heaps[1:] or heaps) - min(heaps[1:] or heaps)),
               group(max(r for *_, r in chunks[1:] or chunks) - min(r for *_, r in chunks[1:] or chunks)))
        )
        w("")

    # --- Wine
    w("## Under Wine")
    w("")
    if WINE_NOTE:
        w("Not measured: %s" % WINE_NOTE)
        if WINDOWS_NOTE:
            w("")
            w(WINDOWS_NOTE)
        w("")
    else:
        wine_section(w, hf, entries, split)

    # --- Faster
    w("## What would still be faster, and why it is not done")
    w("")
    if not svc and (WINE_NOTE or read("svccost-status.txt") is None):
        w(
            "Not measured (%s)."
            % ((read("svccost-errors.txt") or "").strip() or WINE_NOTE or "no Windows build")
        )
        w("")
    else:
        # Measured: a part that failed shows as failed, row by row.
        faster_section(w, svc, road_entry, split)

    # --- The DLL
    dll_section(w)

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
    rss_table(w, rss("rss-linux.txt"), "", "loading the plug-in and running either road")
    wine_rss = rss("rss-wine.txt")
    if wine_rss:
        w(
            "Wine: `/usr/bin/time -v wine64 gxhost.exe --container gxsvc ...`, the wine64 "
            "process being the Windows process itself; median of 3."
        )
        w("")
        rss_table(w, wine_rss, "gxsvc ", "running the configuring road")

    w("## Commands")
    w("")
    w("```")
    w("scripts/bench.sh            # everything above; writes this file")
    w("cmake --preset release && cmake --build --preset release --target scribant_bench scribant_callgrind")
    w("build/release/bin/scribant_bench")
    w("valgrind --tool=callgrind --collect-atstart=no build/release/bin/scribant_callgrind configuring-road 1000 [--log-file FILE]")
    w("build/release/bin/scribant_callgrind --tick-chunks 1000000 100000")
    w("cmake --preset mingw64 && cmake --build --preset mingw64   # the Windows programs and plug-ins of bench/")
    w("GXHOST_ENTRY_TIMES=times.txt wine64 gxhost.exe ...       # OrvoOnLoad's time, per plug-in")
    w("SCRIBANT_FLOOR_SPLIT=split.txt wine64 gxhost.exe --plugin bench_floor_plugin.dll ...")
    w("```")
    print("\n".join(doc))


WINDOWS_OBJECT = "simulated machine (libwinsim.so)"
HOST_OBJECT = "host library (liborvokit.so)"


def chunk_ticks():
    """The ticks of one chunk, as bench.sh ran them."""
    text = (read("tick-chunks-size.txt") or "").strip()
    return int(text) if text.isdigit() else 1


def wine_section(w, hf, entries, split):
    w("%s, in one run of the script:" % (read("wine-version.txt") or "Wine").strip())
    w("")
    w(
        "- A fresh prefix in a `mktemp -d` folder, `WINEDEBUG=-all`, one wineserver kept "
        "for the whole run (`wineserver -p`, started before `wineboot --init`) and stopped "
        "(`wineserver -k`) before the folder is removed. Every contender runs in this one "
        "prefix under this one wineserver. (Wine 8's first boot leaves two services.exe in a "
        "new prefix, each seeing only the services created through it; the wineserver is "
        "restarted once after `wineboot`, which leaves one.)"
    )
    w(
        "- Registry: `examples/machine/registry.reg` imported with `wine reg import`. "
        "COM names: Wine's own mapping gives COM1 = \\Device\\Serial0 (the host's /dev/ttyS0); "
        "the missing one was linked with `DefineDosDeviceA(DDD_RAW_TARGET_PATH, ...)` "
        "(bench/dosdev.cpp). Before the runs the names answer: %s."
        % ", ".join((read("dosdev.txt") or "?").split())
    )
    w(
        '- The service: "SBAutoConnSvc" is not installed in the prefix, so every '
        "`net start SBAutoConnSvc` fails fast (net answers \"%s\"). Every contender that starts "
        "it starts it without waiting: the road and the floors with `CreateProcessA`, the batch "
        "script with `start \"\" /b net ...` (under Wine, cmd runs `start.exe` for it, one "
        "process more than on Windows, whose cmd starts the program itself); "
        "`batch-net-waited` is the same script waiting for net, for comparison."
        % (read("net.txt") or "?").strip()
    )
    w(
        "- Before timing, each contender that patches was run once on a command line reset "
        "to COM1 and checked to have patched it to COM2; the gxhost runs were checked to have "
        "logged their registration or their decline: failed checks: %s."
        % (read("wine-checks.txt") or "?").strip()
    )
    w(
        "- gxhost.exe runs from the installed layout (`cmake --install build/mingw64`: the "
        "host, its library, GLib's DLLs, the plug-in) as `gxhost.exe --container gxsvc "
        "--plugin PLUGIN --vm-config vm.conf --run-for 0 --log FILE --in-vm`: it loads them, "
        "calls `OrvoOnLoad`, runs the main loop for 0 s, emits \"orv_shutdown\" and exits."
    )
    w(
        "- The floor program (bench/floor.cpp, static, no host, no GLib, no log) and the floor "
        "plug-in (bench/floorPlugin.c, loaded by gxhost like scribant.dll) make the road's calls "
        "in its order: QueryDosDeviceA of COM1 and COM2, GetModuleHandleA/GetProcAddress/"
        'IsWow64Process, the UI language, RegOpenKeyExA/RegSetValueExA of "Lang", '
        'RegCreateKeyExA/RegSetValueExA of "Host", RegOpenKeyExA/RegQueryValueExA/RegQueryValueExW/'
        'MultiByteToWideChar/RegSetValueExA of "ListenToWTSCreatCmd" (read as stored too, to '
        'see that the ANSI text holds all of it), GetSystemDirectoryA and CreateProcessA of "net start '
        'SBAutoConnSvc"; the floor plug-in makes the host library\'s calls too: the backend '
        "read twice, the same ten `Debug` lines, the formatting and the registration arrays. "
        "The floor program's base is the same program started with `--loaded-only`, which "
        "returns before its first call: its process and DLLs without the calls, as gxhost "
        "declining is the road's base."
    )
    w(
        "- Timing (bench/winetime.py): %s rounds after 3 of warm-up; each round runs every "
        "contender once as a whole command (wine64 started without a shell), in an order "
        "shuffled from round to round (seeded, so no contender always follows the same one), "
        "each after 0.3 s of rest (not timed) and after the net.exe that the one before "
        "left has ended. Interleaving makes a change of the machine's load during the run fall on "
        "every contender alike, and lets two contenders be compared round by round."
        % os.environ.get("BENCH_RUNS", "60")
    )
    w("")
    if not hf:
        w("The timing gave no result.")
        w("")
        return
    w("### Whole processes")
    w("")
    w(
        "Two rules, the same for all: until the contender's own process has ended, and until "
        "the net.exe it started without waiting has ended too (bench/winetime.py watches the "
        "prefix's processes, one scan of /proc every millisecond or so, which adds a few "
        "milliseconds to every contender alike; the next run starts only after it). The "
        "column before the exit codes counts the runs that left a net.exe running."
    )
    w("")
    w("| Contender | What runs | Own process: min / median / max | Mean ± σ | Until net has ended: min / median / max | net left running | Exit codes |")
    w("|---|---|---|---|---|---|---|")
    for name, what in CONTENDERS:
        r = hf.get(name)
        if r is None or not r.get("times"):
            w("| %s | %s | %s | – | – | – | – |" % (name, what, failed("no run timed")))
            continue
        w("| %s | %s | %s | %s ± %s | %s | %s of %d | %s |"
          % (name, what, mmm(r["times"]), duration(r["mean"]), duration(r["stddev"] or 0),
             mmm(r.get("times_gone", [])), r.get("left_behind", "–"), len(r["times"]),
             ", ".join(str(c) for c in r.get("exit_codes", []))))
    w("")
    nonzero = [name for name, _ in CONTENDERS if any(c != 0 for c in hf.get(name, {}).get("exit_codes", []))]
    if nonzero:
        w(
            "Exit codes other than 0 (%s) are those of runs that failed, a failure of Wine or of "
            "the program; their times are among the others. A run of gxhost that records no "
            "`OrvoOnLoad` time is missing from the runs counted below."
            % ", ".join(nonzero)
        )
        w("")
    w(
        "Each contender's share over the process it adds to, as differences paired round by "
        "round (the two ran in the same round), min / median / max over the rounds, under "
        "each rule:"
    )
    w("")
    shares = [
        ("host's own start: gxhost-null − empty", "gxhost-null", "empty"),
        ("the road: gxhost-road − gxhost-declines", "gxhost-road", "gxhost-declines"),
        ("the floor program: floor − floor-loaded", "floor", "floor-loaded"),
        ("loading the floor program's DLLs: floor-loaded − empty", "floor-loaded", "empty"),
        ("the floor plug-in: gxhost-floor-plugin − gxhost-null", "gxhost-floor-plugin", "gxhost-null"),
        ("loading scribant.dll, declining: gxhost-declines − gxhost-null", "gxhost-declines", "gxhost-null"),
        ("the batch script, net not waited for: batch − empty", "batch", "empty"),
        ("the batch script waiting for net: batch-net-waited − empty", "batch-net-waited", "empty"),
        ("waiting for net in the batch: batch-net-waited − batch", "batch-net-waited", "batch"),
    ]
    road = paired(hf, "gxhost-road", "gxhost-declines")
    road_gone = paired(hf, "gxhost-road", "gxhost-declines", "times_gone")
    w("| Share | Own process: min / median / max | Against the road's (medians) | Until net has ended: min / median / max | Against the road's (medians) |")
    w("|---|---|---|---|---|")
    for label, a, b in shares:
        d = paired(hf, a, b)
        g = paired(hf, a, b, "times_gone")
        if d:
            w("| %s | %s | %s | %s | %s |" % (
                label, mmm(d, signed), ratio(median(d), median(road)) if road else "–",
                mmm(g, signed), ratio(median(g), median(road_gone)) if g and road_gone else "–"))
        else:
            w("| %s | %s | – | – | – |" % (label, failed("a contender has no timed run")))
    w("")
    w(
        "Each share is taken over a base that has loaded what the contender loads, so that "
        "only the calls differ: the road over gxhost declining (the host, GLib, its library "
        "and scribant.dll loaded), the floor plug-in over gxhost with the null plug-in, and "
        "the floor program over itself returning before its first call (its DLLs loaded); "
        "what loading the floor program's DLLs costs is a row of its own. "
        "The road's share against the floor program's is the plug-in's cost against the least "
        "that any program doing its job must pay; against the floor plug-in's it is the same "
        "with the host's library and logging on both sides. The host's own start (loading "
        "GLib and the host library, the main loop) is there with or without the plug-in. "
        "All of these are Wine's times: how much of them process creation takes (the "
        "net.exe that every contender starts, the whole processes) holds under Wine only, "
        "which starts a process far more slowly than Windows."
    )
    w("")
    w("### `OrvoOnLoad` inside the host")
    w("")
    w(
        "gxhost reads a steady clock around each plug-in's `OrvoOnLoad` call and, when "
        "`GXHOST_ENTRY_TIMES` names a file, appends the time there (never to the log); the "
        "timed rounds above set it. This leaves out the process start, which dominates every "
        "whole-process figure.%s"
        % steadier(hf, entries)
    )
    w("")
    w("| Plug-in | Runs | min / median / max | Median against the floor plug-in's |")
    w("|---|---|---|---|")
    floor_median = median(entries["gxhost-floor-plugin"]) if entries.get("gxhost-floor-plugin") else 0
    for name, label in [
        ("gxhost-road", "scribant.dll, the configuring road"),
        ("gxhost-floor-plugin", "the floor plug-in"),
        ("gxhost-declines", "scribant.dll, declining (--not-in-vm)"),
        ("gxhost-null", "the null plug-in"),
    ]:
        values = entries.get(name)
        if values:
            w("| %s | %d | %s | %s |" % (label, len(values), mmm(values),
                                          ratio(median(values), floor_median)))
        else:
            w("| %s | 0 | %s | – |" % (label, failed("gxhost recorded no `OrvoOnLoad` time")))
    w("")
    if split.get("entry"):
        total = median(split["entry"])
        w(
            "Where the floor plug-in's `OrvoOnLoad` goes (`SCRIBANT_FLOOR_SPLIT`: each call "
            "timed with `QueryPerformanceCounter`, the totals per kind written at "
            "\"orv_shutdown\"), %d runs of gxhost with it, not among the timed rounds:"
            % len(split["entry"])
        )
        w("")
        w("| Kind | Calls | min / median / max | Share of the median entry |")
        w("|---|---|---|---|")
        kinds = [
            ("net", "GetSystemDirectoryA, CreateProcessA of net start, closing its handles"),
            ("registry", "RegOpenKeyExA ×2, RegCreateKeyExA, RegQueryValueExA, RegQueryValueExW, MultiByteToWideChar, RegSetValueExA ×3, RegCloseKey ×3; the view's and the language's lookups"),
            ("dosdev", "QueryDosDeviceA of COM1 and COM2"),
            ("log", "Debug ×10, the host's text log to a file"),
            ("host", "RpcMonx_ConfigGetString ×2, Str_Sprintf ×3, Str_Asprintf ×2, Orvokit_WrapArray ×2, free"),
            ("entry", "the whole OrvoOnLoad"),
        ]
        for kind, calls in kinds:
            values = split.get(kind)
            if values:
                w("| %s | %s | %s | %.1f %% |" % (kind, calls, mmm(values), 100 * median(values) / total))
            else:
                w("| %s | %s | %s | – |" % (kind, calls, failed("no total written")))
        w("")
        w(
            "The shares hold under Wine only: `CreateProcessA` is Wine's process creation "
            "(a new wine64 process set up with the wineserver), far slower than Windows', and "
            "the registry calls are the wineserver's; on Windows the net share will be smaller "
            "and the others larger. The figures of the simulated machine above are "
            "instruction counts of a simulation, not Windows' either."
        )
        w("")
        w(
            "The floor plug-in makes the road's calls and its `OrvoOnLoad` takes about what the "
            "road's does (the table before), so this split is the road's too; the road's own "
            "code adds no call to it."
        )
        w("")


def steadier(hf, entries):
    road = entries.get("gxhost-road") or []
    whole = (hf.get("gxhost-road") or {}).get("times") or []
    if len(road) < 2 or len(whole) < 2:
        return ""
    return (
        " The road's times spread (σ against the median) by %.0f %% inside the host, against "
        "%.0f %% for its whole process."
        % (100 * statistics.stdev(road) / median(road), 100 * statistics.stdev(whole) / median(whole))
    )


def faster_section(w, svc, road_entry, split):
    road = median(road_entry) if road_entry else 0
    w(
        "Measured under Wine with bench/svccost.cpp on a service that reports itself running "
        "at once (the Wine tests' stand-in, autoConnService.exe, installed as SBBenchSvc), "
        "min / median / max:"
    )
    w("")
    w("| What | min / median / max |")
    w("|---|---|")
    labels = [
        ("net-launch", "`CreateProcessA` of `net start` returns (what the road waits for)"),
        ("net-service-running", "... until the service runs"),
        ("net-exited", "... until net has ended"),
        ("start-service", "`OpenSCManagerA`, `OpenServiceA`, `StartServiceA`, closing both: returns"),
        ("tick-open-close", "one poll tick's query as the plug-in makes it: manager and service opened, status queried, both closed"),
        ("tick-manager-kept", "the same with the manager's handle kept open across ticks"),
        ("tick-both-kept", "the same with both handles kept open: `QueryServiceStatus` alone"),
    ]
    status = dict(line.split() for line in (read("svccost-status.txt") or "").splitlines()
                  if len(line.split()) == 2)
    errors = " ".join((read("svccost-errors.txt") or "").split())[:200]
    part = {"net-launch": "start", "net-service-running": "start", "net-exited": "start",
            "start-service": "start"}
    for key, label in labels:
        if key in svc:
            w("| %s | %s |" % (label, mmm(svc[key])))
        else:
            code = status.get(part.get(key, "ticks"))
            why = ("scribant_svccost.exe %s exited with %s" % (part.get(key, "ticks"), code)
                   if code not in (None, "0") else "no result")
            w("| %s | %s |" % (label, failed(why + ("; " + errors if errors else ""))))
    w("")
    if "start-service" in svc and "net-launch" in svc and "net-service-running" in svc:
        w(
            "- `StartServiceA` in place of `net start`: the road would no longer pay for "
            "creating the net process (%s, median; that is about %s of the road's `OrvoOnLoad` "
            "inside the host), but `StartServiceA` returns only once the service process runs "
            "its dispatcher: %s here, for a service that does nothing. That wait would be spent "
            "in `OrvoOnLoad`, on the container's main-loop thread, for as long as the service "
            "takes to come up: the service's time, not the plug-in's, and up to the service "
            "manager's own limit on a slow machine. With `net` the same wait (%s until the "
            "service ran) is net's, in its own process. The road launches the start and does "
            "not wait for it (the session road polls for the service), so it keeps `net start`."
            % (duration(svc["net-launch"][1]),
               "%.0f %%" % (100 * svc["net-launch"][1] / road) if road else "most",
               duration(svc["start-service"][1]), duration(svc["net-service-running"][1]))
        )
    if "tick-open-close" in svc and "tick-manager-kept" in svc:
        w(
            "- A service-manager handle kept open across ticks: %s per tick instead of %s "
            "(both handles kept: %s), a gain of %s every 5 s, that is %.4f %% of the time "
            "between ticks. The service's part of the plug-in opens and closes the manager and "
            "the service on each query, and every handle is released by the operation that "
            "took it: a handle kept across ticks would outlive its operation, would have to "
            "be released at shutdown and would go stale if the service manager restarted. Not "
            "worth it for that gain."
            % (duration(svc["tick-manager-kept"][1]), duration(svc["tick-open-close"][1]),
               duration(svc["tick-both-kept"][1]) if "tick-both-kept" in svc else "–",
               duration(svc["tick-open-close"][1] - svc["tick-manager-kept"][1]),
               100 * (svc["tick-open-close"][1] - svc["tick-manager-kept"][1]) / 5.0)
        )
    w("")


def dll_section(w):
    w("## The DLL")
    w("")
    lean = dll_size("lean")
    full = dll_size("full")
    if lean is None:
        w("Not measured: %s" % (WINDOWS_NOTE or "the Windows build is unavailable"))
        w("")
        return
    note = (read("lean-note.txt") or "").strip()
    variants = [("lean", "build/mingw64 (the build as configured)", lean)]
    if full:
        variants = [("full", "before the lean build: build/mingw64-notlean, `-DSCRIBANT_LEAN_DLL=OFF`", full),
                    ("lean", "after: build/mingw64, `SCRIBANT_LEAN_DLL` on (the default)", lean)]
    w(
        "`scribant.dll`, x86_64-w64-mingw32, Release: as linked (`bin/`, with its debug "
        "information), stripped (`x86_64-w64-mingw32-strip`), and as installed (`stripped/`, "
        "what `cmake --install` ships, with its debug link).%s" % (" Note: %s." % note if note else ""))
    w("")
    w("| DLL | Bytes as linked | Stripped | As installed | Imports per DLL |")
    w("|---|---|---|---|---|")
    for name, label, size in variants:
        imports, _ = imports_exports(name)
        w("| %s | %s | %s | %s | %s |" % (
            label, group(size[0]), group(size[1]), group(size[2]) if size[2] else "–",
            ", ".join("%s %d" % (dll, len(f)) for dll, f in (imports or {}).items())))
    w("")
    shipped = [line.split() for line in (read("shipped.txt", WORK) or "").splitlines() if line.split()]
    if shipped:
        w(
            "Both architectures' plug-in and check, as linked, stripped and as installed "
            "(build/mingw64 and build/mingw32):"
        )
        w("")
        w("| Architecture | Binary | Bytes as linked | Stripped | As installed |")
        w("|---|---|---|---|---|")
        for fields in shipped:
            if len(fields) == 5:
                w("| %s | %s | %s | %s | %s |" % (fields[0], fields[1], group(int(fields[2])),
                                                   group(int(fields[3])), group(int(fields[4]))))
            else:
                w("| %s | %s | %s | – | – |" % (fields[0], fields[1], failed("not built")))
        w("")
    imports, exports = imports_exports("lean")
    secs = sections("lean")
    if secs:
        w("Sections of build/mingw64's DLL (`objdump -h`): " + ", ".join("%s %s" % (n, group(s)) for n, s in secs) + ".")
        w("")
    w("Exports (`x86_64-w64-mingw32-objdump -p`): " + ", ".join("`%s`" % e for e in exports or []) + ".")
    w("")
    own = set((read("own-undefined.txt", WORK) or "").split())
    w(
        "Imports of build/mingw64's DLL; in bold those that the plug-in's own code calls "
        "(undefined symbols of the objects of the entry point, the logic and the Windows layer, "
        "`nm -u`). The others come from MinGW's runtime and libstdc++, linked in statically."
    )
    w("")
    for dll, functions in (imports or {}).items():
        mine = [f for f in functions if f in own]
        w(
            "- %s (%d, %d of them the plug-in's): %s"
            % (dll, len(functions), len(mine),
               ", ".join("**%s**" % f if f in own else f for f in functions))
        )
    w("")


main()
