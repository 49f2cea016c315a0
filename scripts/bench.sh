#!/usr/bin/env bash
# Measures the plug-in and writes docs/performance.md:
#   1. Google Benchmark of the configuring road, the session road, one poll
#      tick and SBConfigurePort on a 1023-byte command line, on the simulated
#      memory machine (build/release, bench/benchRoads.cpp);
#   2. instructions per operation of the same under callgrind, run twice
#      (bench/callgrindDriver.cpp), and where they go, by object;
#   3. under Wine, in one prefix and one wineserver: the configuring road
#      through gxhost.exe and the real scribant.dll, the floor program
#      (bench/floor.cpp) and a batch script (bench/configure.bat), timed in
#      interleaved rounds (bench/winetime.py);
#   4. the DLL's size, imports and exports, and gxhost's peak memory with
#      and without the plug-in.
# Benchmarks are measurements, not tests: nothing fails on a time. When Wine
# or the Windows build is unavailable the document says so and has the rest.
#
#     scripts/bench.sh [--quick]     --quick: fewer repetitions (a trial run)
#
# Installs what is missing through apt-deps.sh (needs root for that).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(dirname "$here")
# shellcheck source-path=SCRIPTDIR source=apt-deps.sh
. "$here/apt-deps.sh"

quick=0
case "${1:-}" in
    "") ;;
    --quick) quick=1 ;;
    *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
esac

log() { printf '[bench] %s\n' "$*" >&2; }

apt_install_for bench

doc=$top/docs/performance.md
work=$(mktemp -d "${TMPDIR:-/tmp}/scribant-bench.XXXXXX")
WINESERVER=
cleanup() {
    if [ -n "$WINESERVER" ] && [ -d "$work/prefix" ]; then
        WINEPREFIX="$work/prefix" "$WINESERVER" -k 2>/dev/null || true
        WINEPREFIX="$work/prefix" "$WINESERVER" -w 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

if [ "$quick" = 1 ]; then
    reps=2 min_time=0.1 runs=5 cg_scale=10
else
    reps=5 min_time=0.5 runs=40 cg_scale=1
fi
cases="configuring-road session-road tick configure-port"
declare -A cg_count=([configuring-road]=1000 [session-road]=1000 [tick]=10000 [configure-port]=1000)

# --- Linux build ----------------------------------------------------------
log "building the release preset"
"$here/native-build.sh" release scribant_bench scribant_callgrind bench_null_plugin gxhost \
    scribant >&2
bin=$top/build/release/bin

# Results go to files in $work/out, one per section, put together at the end.
out=$work/out
mkdir -p "$out"

# --- 1. Google Benchmark ----------------------------------------------------
log "Google Benchmark: $reps repetitions of at least $min_time s"
"$bin/scribant_bench" --benchmark_repetitions="$reps" --benchmark_min_time="$min_time" \
    --benchmark_report_aggregates_only=true --benchmark_format=json \
    --benchmark_out="$work/gbench.json" >/dev/null 2>"$work/gbench.err" ||
    { cat "$work/gbench.err" >&2; exit 1; }

# --- 2. callgrind -------------------------------------------------------------
callgrind_totals() { # FILE: the collected instructions
    sed -n 's/^totals: *//p' "$1"
}
for c in $cases; do
    n=$((cg_count[$c] / cg_scale))
    for round in 1 2; do
        log "callgrind: $c x $n (run $round)"
        valgrind --tool=callgrind --collect-atstart=no \
            --callgrind-out-file="$work/cg.$c.$round" "$bin/scribant_callgrind" "$c" "$n" \
            >/dev/null 2>"$work/cg.$c.$round.err" ||
            { cat "$work/cg.$c.$round.err" >&2; exit 1; }
    done
    printf '%s %s %s %s\n' "$c" "$n" "$(callgrind_totals "$work/cg.$c.1")" \
        "$(callgrind_totals "$work/cg.$c.2")" >>"$out/callgrind.txt"
done

# --- 4a. Peak memory of gxhost on Linux ---------------------------------------
plugin=$bin/libscribant.so
null_plugin=$bin/libbench_null_plugin.so
peak_rss() { # LABEL ARGS...: median of 5 runs' maximum resident set size (KiB)
    local label=$1 values=()
    shift
    for _ in 1 2 3 4 5; do
        rm -rf "$work/machine"
        cp -r "$top/examples/machine" "$work/machine"
        /usr/bin/time -v "$bin/gxhost" --vm-config "$top/examples/vm.conf" \
            --machine "$work/machine" --run-for 0 --log "$work/gxhost.log" "$@" \
            2>"$work/time.err" >/dev/null || { cat "$work/time.err" >&2; exit 1; }
        values+=("$(sed -n 's/.*Maximum resident set size (kbytes): *//p' "$work/time.err")")
    done
    # LABEL, median, lowest, highest
    printf '%s\t%s\n' "$label" "$(printf '%s\n' "${values[@]}" | sort -n | sed -n '3p;1p;5p' |
        sort -n | awk 'NR == 1 { lo = $1 } NR == 2 { mid = $1 } NR == 3 { print mid, lo, $1 }')" \
        >>"$out/rss-linux.txt"
}
log "peak memory of gxhost (Linux)"
peak_rss "null plug-in (declines at once), gxsvc, --in-vm" --container gxsvc --in-vm \
    --plugin "$null_plugin"
peak_rss "scribant, gxsvc, --not-in-vm (declines at once)" --container gxsvc --not-in-vm \
    --plugin "$plugin"
peak_rss "scribant, gxsvc, --in-vm (configuring road)" --container gxsvc --in-vm \
    --plugin "$plugin"
peak_rss "scribant, gxusr, --in-vm (session road, poll timer armed)" --container gxusr --in-vm \
    --plugin "$plugin"

# --- Windows build --------------------------------------------------------------
windows_note=
win=$work/win
log "Windows build: cmake --preset mingw64 && cmake --build --preset mingw64"
if (cd "$top" && cmake --preset mingw64 && cmake --build --preset mingw64) \
    >"$work/mingw.log" 2>&1; then
    cmake --install "$top/build/mingw64" --prefix "$win" >>"$work/mingw.log" 2>&1
    cp "$top/build/mingw64/bin/scribant_floor.exe" "$top/build/mingw64/bin/scribant_dosdev.exe" \
        "$win/"
else
    windows_note="The Windows build failed (\`cmake --preset mingw64 && cmake --build --preset mingw64\`; GLib for MinGW-w64 comes from \`scripts/build-glib-mingw.sh x86_64\`): $(grep -m1 -iE 'error' "$work/mingw.log" | cut -c1-200)"
    log "$windows_note"
fi

# --- 4b. The DLL ------------------------------------------------------------------
if [ -z "$windows_note" ]; then
    dll=$win/plugins/gxsvc/scribant.dll
    x86_64-w64-mingw32-strip -o "$work/scribant-stripped.dll" "$dll"
    printf '%s %s\n' "$(stat -c %s "$dll")" "$(stat -c %s "$work/scribant-stripped.dll")" \
        >"$out/dll-size.txt"
    x86_64-w64-mingw32-objdump -p "$dll" >"$work/objdump.txt"
    x86_64-w64-mingw32-objdump -h "$dll" >"$work/sections.txt"
    # What the plug-in's own code calls: the undefined symbols of its objects
    # (entry point, logic, Windows layer); the DLL's other imports come from
    # MinGW's runtime and libstdc++, linked in statically.
    find "$top/build/mingw64" -name '*.obj' \( -path '*/scribant.dir/*' -o \
        -path '*/scribant_logic.dir/*' -o -path '*/winapi.dir/*' \) -exec \
        x86_64-w64-mingw32-nm -u {} + | awk '{ print $NF }' | sed 's/^__imp_//' | sort -u \
        >"$work/own-undefined.txt"
fi

# --- 3. Wine ------------------------------------------------------------------------
find_tool() {
    local candidate
    for candidate in "$@"; do
        if [ -n "$candidate" ] && [ -x "$candidate" ]; then
            echo "$candidate"
            return 0
        fi
    done
    return 1
}
wine_note=
if [ -n "$windows_note" ]; then
    wine_note="not run: no Windows build."
elif ! wine64=$(find_tool "$(command -v wine64 || true)" /usr/lib/wine/wine64) ||
    ! WINESERVER=$(find_tool /usr/lib/wine/wineserver64 "$(command -v wineserver || true)"); then
    wine_note="not run: Wine is not installed (scripts/wine-setup.sh installs it)."
    WINESERVER=
fi
if [ -z "$wine_note" ]; then
    export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    unset DISPLAY WAYLAND_DISPLAY
    log "Wine: a fresh prefix, one persistent wineserver"
    mkdir -p "$WINEPREFIX"
    "$WINESERVER" -p
    wine() { timeout 120 "$wine64" "$@" </dev/null; }
    if ! wine wineboot --init >"$work/wineboot.log" 2>&1; then
        wine_note="not run: wineboot failed: $(tail -n1 "$work/wineboot.log")"
    fi
fi
if [ -z "$wine_note" ]; then
    cd "$win"
    cp "$top/examples/vm.conf" "$top/examples/machine/registry.reg" "$top/bench/configure.bat" .
    wine reg import registry.reg >/dev/null 2>&1
    # Wine links COM names to the host's serial devices (/dev/ttyS0 is COM1 =
    # \Device\Serial0); the backend serial1 needs COM2 = \Device\Serial1.
    wine ./scribant_dosdev.exe >"$work/dosdev-before.txt"
    if ! grep -qx 'COM2=\\Device\\Serial1' <(tr -d '\r' <"$work/dosdev-before.txt"); then
        wine ./scribant_dosdev.exe 'COM2=\Device\Serial1' >/dev/null
    fi
    wine ./scribant_dosdev.exe | tr -d '\r' >"$out/dosdev.txt"

    # A check of each contender before it is timed: each does the whole job.
    svc="gxhost.exe --container gxsvc --plugin 'plugins\\gxsvc\\scribant.dll' --vm-config vm.conf --run-for 0 --log gxsvc.log"
    reset_command() {
        wine reg add 'HKLM\SOFTWARE\Scribant\SBAutoConnect' /v ListenToWTSCreatCmd /t REG_SZ \
            /d '"C:\Program Files\Scribant\SBAutoConnect.exe" /connect COM1 /session' /f >/dev/null
    }
    patched() {
        wine reg query 'HKLM\SOFTWARE\Scribant\SBAutoConnect' /v ListenToWTSCreatCmd |
            grep -q 'connect COM2 /session'
    }
    checks=
    reset_command
    eval "wine $svc --in-vm" >/dev/null 2>&1 || true
    patched && grep -q "registered as 'scribant'" gxsvc.log || checks+=" gxhost"
    reset_command
    wine ./scribant_floor.exe 1 >/dev/null 2>&1 || checks+=" floor"
    patched || checks+=" floor"
    reset_command
    wine cmd /c configure.bat >/dev/null 2>&1 || checks+=" batch"
    patched || checks+=" batch"
    wine net start SBAutoConnSvc >"$work/net.txt" 2>&1 || true
    tr -d '\r' <"$work/net.txt" | head -n1 >"$out/net.txt"
    echo "${checks:-none}" >"$out/wine-checks.txt"

    log "Wine: $runs interleaved rounds"
    # net.exe is started without waiting; the pause lets it finish before the next run.
    python3 "$top/bench/winetime.py" "$work/winetime.json" "$runs" 3 0.3 \
        "floor=$wine64 scribant_floor.exe 1" \
        "gxhost-road=$wine64 $svc --in-vm" \
        "gxhost-declines=$wine64 $svc --not-in-vm" \
        "batch=$wine64 cmd /c configure.bat" 2>"$work/winetime.err" ||
        { cat "$work/winetime.err" >&2; wine_note="the timing failed"; }

    # Peak memory under Wine: the Windows process is the wine64 process itself.
    for mode in --not-in-vm --in-vm; do
        values=()
        for _ in 1 2 3; do
            eval "/usr/bin/time -v $wine64 $svc $mode" >/dev/null 2>"$work/time.err" || true
            values+=("$(sed -n 's/.*Maximum resident set size (kbytes): *//p' "$work/time.err")")
        done
        printf '%s\t%s\n' "$mode" "$(printf '%s\n' "${values[@]}" | sort -n | tr '\n' ' ' |
            awk '{ print $2, $1, $3 }')" >>"$out/rss-wine.txt"
    done
    "$wine64" --version >"$out/wine-version.txt"
    cd "$top"
fi

# --- The document ------------------------------------------------------------------
log "writing $doc"
export BENCH_WORK=$work BENCH_OUT=$out BENCH_WINDOWS_NOTE=$windows_note BENCH_WINE_NOTE=$wine_note
export BENCH_QUICK=$quick BENCH_RUNS=$runs BENCH_REPS=$reps BENCH_MIN_TIME=$min_time
python3 "$top/bench/report.py" >"$doc.tmp"
mv "$doc.tmp" "$doc"
log "done: $doc"
