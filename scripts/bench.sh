#!/usr/bin/env bash
# Measures the plug-in and writes docs/performance.md:
#   1. Google Benchmark of the configuring road, the session road, one poll
#      tick and SBConfigurePort on a 1023-byte command line, on the simulated
#      memory machine (build/release, bench/benchRoads.cpp), each with a log
#      sink that does nothing and with the host's text log written to a file;
#   2. instructions per operation of the same under callgrind, run twice
#      (bench/callgrindDriver.cpp), where they go by object and what each
#      platform call and Debug cost with their callees; SBConfigurePort over
#      command lines of 10 to 1023 bytes; 10^6 poll ticks in chunks;
#   3. under Wine, in one prefix and one wineserver, timed in interleaved
#      rounds (bench/winetime.py): an empty program, the floor program
#      (bench/floor.cpp), gxhost.exe with a null plug-in, with scribant.dll
#      declining, on the configuring road, and with the floor plug-in
#      (bench/floorPlugin.c), and a batch script (bench/configure.bat), net
#      started without waiting and waited for; OrvoOnLoad timed inside the
#      host; the floor plug-in's calls timed by kind; StartServiceA and
#      handles kept open across ticks (bench/svccost.cpp);
#   4. the DLL's size, imports and exports (with and without the lean build
#      when the build has SCRIBANT_LEAN_DLL), and gxhost's peak memory with
#      and without the plug-in;
#   5. the load of the machine, sampled every 2 s during the whole run.
# Benchmarks are measurements, not tests: nothing fails on a time. When Wine
# or the Windows build is unavailable the document says so and has the rest.
#
#     scripts/bench.sh [--quick]     --quick: fewer repetitions (a trial run)
#
# BENCH_KEEP=DIR keeps the raw results (without the Wine prefix) in DIR, so
# that the document can be written again from them:
#     BENCH_WORK=DIR BENCH_OUT=DIR/out python3 bench/report.py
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
load_pid=
cleanup() {
    if [ -n "$load_pid" ]; then
        kill "$load_pid" 2>/dev/null || true
        wait "$load_pid" 2>/dev/null || true
    fi
    if [ -n "$WINESERVER" ] && [ -d "$work/prefix" ]; then
        WINEPREFIX="$work/prefix" "$WINESERVER" -k 2>/dev/null || true
        WINEPREFIX="$work/prefix" "$WINESERVER" -w 2>/dev/null || true
    fi
    if [ -n "${BENCH_KEEP:-}" ]; then
        mkdir -p "$BENCH_KEEP"
        (cd "$work" && tar --exclude=./prefix --exclude=./win -cf - .) | (cd "$BENCH_KEEP" && tar -xf -)
    fi
    rm -rf "$work"
}
trap cleanup EXIT

if [ "$quick" = 1 ]; then
    reps=3 min_time=0.1 runs=5 cg_scale=10 ticks=100000 svc_rounds=3 tick_rounds=100
else
    reps=9 min_time=0.5 runs=60 cg_scale=1 ticks=1000000 svc_rounds=10 tick_rounds=1000
fi
cases="configuring-road session-road tick configure-port"
declare -A cg_count=([configuring-road]=1000 [session-road]=1000 [tick]=10000 [configure-port]=1000)
lengths="10 32 64 128 256 512 768 1023"

# The machine's load during the run: the 1-minute load average and the CPU
# counters of /proc/stat, every 2 s.
sample_load() {
    local user nice system idle iowait irq softirq steal
    while :; do
        read -r _ user nice system idle iowait irq softirq steal _ </proc/stat
        printf '%s %s %s %s\n' "$(date +%s)" "$(cut -d' ' -f1 /proc/loadavg)" \
            $((user + nice + system + irq + softirq + steal)) $((idle + iowait))
        sleep 2
    done
}
sample_load >"$work/load.txt" &
load_pid=$!

# --- Linux build ----------------------------------------------------------
log "building the release preset"
"$here/native-build.sh" release scribant_bench scribant_callgrind bench_null_plugin gxhost \
    scribant >&2
bin=$top/build/release/bin

# Results go to files in $work/out, one per section, put together at the end.
out=$work/out
mkdir -p "$out"

# --- 1. Google Benchmark ----------------------------------------------------
log "Google Benchmark: $reps repetitions of at least $min_time s, without and with a log file"
"$bin/scribant_bench" --benchmark_repetitions="$reps" --benchmark_min_time="$min_time" \
    --benchmark_format=json --benchmark_out="$work/gbench.json" >/dev/null 2>"$work/gbench.err" ||
    { cat "$work/gbench.err" >&2; exit 1; }

# --- 2. callgrind -------------------------------------------------------------
callgrind_totals() { # FILE: the collected instructions
    sed -n 's/^totals: *//p' "$1"
}
callgrind_run() { # OUT ARGS...: one run of the driver under callgrind
    local file=$1
    shift
    valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$file" \
        "$bin/scribant_callgrind" "$@" >/dev/null 2>"$file.err" || { cat "$file.err" >&2; exit 1; }
}
for c in $cases; do
    n=$((cg_count[$c] / cg_scale))
    for variant in nolog log; do
        extra=()
        [ "$variant" = log ] && extra=(--log-file "$work/cg.log")
        for round in 1 2; do
            log "callgrind: $c x $n, $variant (run $round)"
            callgrind_run "$work/cg.$c.$variant.$round" "$c" "$n" "${extra[@]}"
        done
        rm -f "$work/cg.log"
        printf '%s %s %s %s %s\n' "$c" "$variant" "$n" \
            "$(callgrind_totals "$work/cg.$c.$variant.1")" \
            "$(callgrind_totals "$work/cg.$c.$variant.2")" >>"$out/callgrind.txt"
        # Inclusive cost of every function, callees included, for the report.
        callgrind_annotate --inclusive=yes --threshold=100 "$work/cg.$c.$variant.1" \
            >"$work/cg.$c.$variant.inclusive" 2>/dev/null
    done
done
n=$((200 / cg_scale))
for length in $lengths; do
    log "callgrind: configure-port x $n, command line of $length bytes"
    callgrind_run "$work/cg.growth.$length" configure-port "$n" --length "$length"
    printf '%s %s %s\n' "$length" "$n" "$(callgrind_totals "$work/cg.growth.$length")" \
        >>"$out/growth.txt"
done
log "poll ticks: $ticks in chunks of $((ticks / 10))"
"$bin/scribant_callgrind" --tick-chunks "$ticks" $((ticks / 10)) >"$out/tick-chunks.txt"
echo $((ticks / 10)) >"$out/tick-chunks-size.txt"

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
    mingw_bin=$top/build/mingw64/bin
    cp "$mingw_bin/scribant_floor.exe" "$mingw_bin/scribant_dosdev.exe" \
        "$mingw_bin/scribant_empty.exe" "$mingw_bin/scribant_svccost.exe" "$win/"
    if [ -f "$mingw_bin/autoConnService.exe" ]; then
        cp "$mingw_bin/autoConnService.exe" "$win/"
    fi
    mkdir -p "$win/plugins/bench"
    cp "$mingw_bin/bench_null_plugin.dll" "$mingw_bin/bench_floor_plugin.dll" "$win/plugins/bench/"
else
    windows_note="The Windows build failed (\`cmake --preset mingw64 && cmake --build --preset mingw64\`; GLib for MinGW-w64 comes from \`scripts/build-glib-mingw.sh x86_64\`): $(grep -m1 -iE 'error' "$work/mingw.log" | cut -c1-200)"
    log "$windows_note"
fi

# --- 4b. The DLL ------------------------------------------------------------------
# shipped_sizes ARCH BUILD: the sizes as linked, stripped and as installed of
# the plug-in and the check of one build, a line each in $work/shipped.txt.
shipped_sizes() {
    local arch=$1 build=$2 file triplet=x86_64-w64-mingw32
    [ "$arch" = x64 ] || triplet=i686-w64-mingw32
    for file in scribant.dll scribant-check.exe; do
        if [ -f "$build/bin/$file" ] && [ -f "$build/stripped/$file" ]; then
            "$triplet-strip" -o "$work/stripped-$arch-$file" "$build/bin/$file"
            printf '%s %s %s %s %s\n' "$arch" "$file" "$(stat -c %s "$build/bin/$file")" \
                "$(stat -c %s "$work/stripped-$arch-$file")" "$(stat -c %s "$build/stripped/$file")"
        else
            printf '%s %s failed\n' "$arch" "$file"
        fi
    done >>"$work/shipped.txt"
}
# dll_facts NAME BUILD: the sizes (as linked, stripped, as installed when the
# build keeps an installed copy in stripped/), sections and imports of
# BUILD/bin/scribant.dll, as dll-NAME.* in $work.
dll_facts() {
    local name=$1 dll=$2/bin/scribant.dll installed=-
    x86_64-w64-mingw32-strip -o "$work/stripped-$name.dll" "$dll"
    if [ -f "$2/stripped/scribant.dll" ]; then
        installed=$(stat -c %s "$2/stripped/scribant.dll")
    fi
    printf '%s %s %s\n' "$(stat -c %s "$dll")" "$(stat -c %s "$work/stripped-$name.dll")" \
        "$installed" >"$work/dll-$name.size"
    x86_64-w64-mingw32-objdump -p "$dll" >"$work/dll-$name.objdump"
    x86_64-w64-mingw32-objdump -h "$dll" >"$work/dll-$name.sections"
}
lean_note=
if [ -z "$windows_note" ]; then
    dll_facts lean "$top/build/mingw64"
    shipped_sizes x64 "$top/build/mingw64"
    log "Windows build, 32-bit: the plug-in and the check of build/mingw32"
    if (cd "$top" && cmake --preset mingw32 &&
        cmake --build --preset mingw32 --target scribant scribant-check) >>"$work/mingw.log" 2>&1; then
        shipped_sizes x86 "$top/build/mingw32"
    else
        printf 'x86 scribant.dll failed\nx86 scribant-check.exe failed\n' >>"$work/shipped.txt"
    fi
    # What the plug-in's own code calls: the undefined symbols of its objects
    # (entry point, logic, Windows layer); the DLL's other imports come from
    # MinGW's runtime and libstdc++, linked in statically.
    find "$top/build/mingw64" -name '*.obj' \( -path '*/scribant_plugin_obj.dir/*' -o \
        -path '*/scribant_logic.dir/*' -o -path '*/winapi.dir/*' \) -exec \
        x86_64-w64-mingw32-nm -u {} + | awk '{ print $NF }' | sed 's/^__imp_//' | sort -u \
        >"$work/own-undefined.txt"
    # The DLL as it was before the lean build: the same build with the option off.
    if grep -q 'SCRIBANT_LEAN_DLL' "$top/build/mingw64/CMakeCache.txt"; then
        log "Windows build with SCRIBANT_LEAN_DLL=OFF (the DLL before the lean build)"
        if (cd "$top" && cmake --preset mingw64 -B build/mingw64-notlean -DSCRIBANT_LEAN_DLL=OFF &&
            cmake --build build/mingw64-notlean -j4 --target scribant) >>"$work/mingw.log" 2>&1; then
            dll_facts full "$top/build/mingw64-notlean"
        else
            lean_note="the build with SCRIBANT_LEAN_DLL=OFF failed"
        fi
    else
        lean_note="this build has no SCRIBANT_LEAN_DLL option yet: the DLL shown is the only one; run the script again once the option is there to have the DLL before and after the lean build side by side"
    fi
fi
echo "$lean_note" >"$out/lean-note.txt"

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
    # Wine 8's first boot leaves two services.exe in the prefix, each seeing
    # only the services created through it: one restart of the wineserver
    # leaves one. Every run below shares the wineserver started here.
    "$WINESERVER" -k 2>/dev/null || true
    "$WINESERVER" -w 2>/dev/null || true
    "$WINESERVER" -p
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

    # The contenders; each gxhost run has a log of its own contender's.
    host() { # NAME PLUGIN MODE
        printf "%s gxhost.exe --container gxsvc --plugin '%s' --vm-config vm.conf --run-for 0 --log %s.log %s" \
            "$wine64" "$2" "$1" "$3"
    }
    scribant='plugins\gxsvc\scribant.dll'
    declare -A contender=(
        [empty]="$wine64 scribant_empty.exe"
        [floor]="$wine64 scribant_floor.exe 1"
        [floor-loaded]="$wine64 scribant_floor.exe --loaded-only"
        [gxhost-null]="$(host gxhost-null 'plugins\bench\bench_null_plugin.dll' --in-vm)"
        [gxhost-declines]="$(host gxhost-declines "$scribant" --not-in-vm)"
        [gxhost-road]="$(host gxhost-road "$scribant" --in-vm)"
        [gxhost-floor-plugin]="$(host gxhost-floor-plugin 'plugins\bench\bench_floor_plugin.dll' --in-vm)"
        [batch]="$wine64 cmd /c configure.bat"
        [batch-net-waited]="$wine64 cmd /c configure.bat wait"
    )
    order="empty floor-loaded floor gxhost-null gxhost-declines gxhost-road gxhost-floor-plugin batch batch-net-waited"

    # A check of each contender before it is timed: each does the whole job.
    reset_command() {
        wine reg add 'HKLM\SOFTWARE\Scribant\SBAutoConnect' /v ListenToWTSCreatCmd /t REG_SZ \
            /d '"C:\Program Files\Scribant\SBAutoConnect.exe" /connect COM1 /session' /f >/dev/null
    }
    patched() {
        wine reg query 'HKLM\SOFTWARE\Scribant\SBAutoConnect' /v ListenToWTSCreatCmd |
            grep -q 'connect COM2 /session'
    }
    checks=
    for name in floor gxhost-road gxhost-floor-plugin batch batch-net-waited; do
        reset_command
        eval "${contender[$name]}" >/dev/null 2>&1 || checks+=" $name"
        patched || checks+=" $name"
    done
    grep -q "registered as 'scribant'" gxhost-road.log || checks+=" gxhost-road"
    grep -q "registered as 'floor'" gxhost-floor-plugin.log || checks+=" gxhost-floor-plugin"
    for name in gxhost-null gxhost-declines; do
        eval "${contender[$name]}" >/dev/null 2>&1 || checks+=" $name"
        grep -q ": declined" "$name.log" || checks+=" $name"
    done
    wine net start SBAutoConnSvc >"$work/net.txt" 2>&1 || true
    tr -d '\r' <"$work/net.txt" | head -n1 >"$out/net.txt"
    echo "${checks:-none}" >"$out/wine-checks.txt"

    log "Wine: $runs interleaved rounds of $(echo "$order" | wc -w) contenders"
    # net.exe is started without waiting by all; each run is timed to its own
    # end and to the end of the net.exe it left, before the next one starts.
    timed=()
    for name in $order; do
        timed+=("$name=${contender[$name]}")
    done
    python3 "$top/bench/winetime.py" "$work/winetime.json" "$runs" 3 0.3 --until-gone net.exe \
        "${timed[@]}" \
        2>"$work/winetime.err" || { cat "$work/winetime.err" >&2; wine_note="the timing failed"; }
    cp entry-*.txt "$work/" 2>/dev/null || true

    log "Wine: the floor plug-in's calls timed by kind, $((runs / 2)) runs"
    for _ in $(seq $((runs / 2))); do
        sleep 0.3
        eval "SCRIBANT_FLOOR_SPLIT=split.txt ${contender[gxhost-floor-plugin]}" >/dev/null 2>&1 || true
    done
    cp split.txt "$work/split.txt" 2>/dev/null || true

    # What StartServiceA and handles kept across ticks would gain, on a service
    # that reports itself running at once (the Wine tests' stand-in).
    # Each part's exit status goes to svccost-status.txt, so that a part that
    # failed is shown as failed, not left out.
    if [ -f autoConnService.exe ]; then
        log "Wine: StartServiceA against net start ($svc_rounds rounds), a tick's handles ($tick_rounds rounds)"
        wine sc create SBBenchSvc binPath= "Z:${win//\//\\}\\autoConnService.exe" >/dev/null 2>&1 || true
        : >"$out/svccost.txt"
        : >"$out/svccost-status.txt"
        for part in start ticks; do
            rounds=$svc_rounds
            [ $part = start ] || rounds=$tick_rounds
            status=0
            wine ./scribant_svccost.exe "$part" SBBenchSvc "$rounds" 2>>"$work/svccost.err" |
                tr -d '\r' >>"$out/svccost.txt" || status=$?
            printf '%s %s\n' "$part" "$status" >>"$out/svccost-status.txt"
            sleep 0.3
        done
        tr -d '\r' <"$work/svccost.err" | head -n3 >"$out/svccost-errors.txt"
    else
        echo "build/mingw64 has no autoConnService.exe (it is built with SCRIBANT_TESTS=ON)" \
            >"$out/svccost-errors.txt"
    fi

    # Peak memory under Wine: the Windows process is the wine64 process itself.
    for mode in --not-in-vm --in-vm; do
        values=()
        for _ in 1 2 3; do
            eval "/usr/bin/time -v $(host rss "$scribant" "$mode")" >/dev/null 2>"$work/time.err" || true
            values+=("$(sed -n 's/.*Maximum resident set size (kbytes): *//p' "$work/time.err")")
        done
        printf '%s\t%s\n' "$mode" "$(printf '%s\n' "${values[@]}" | sort -n | tr '\n' ' ' |
            awk '{ print $2, $1, $3 }')" >>"$out/rss-wine.txt"
    done
    "$wine64" --version >"$out/wine-version.txt"
    cd "$top"
fi

# --- The document ------------------------------------------------------------------
kill "$load_pid" 2>/dev/null || true
wait "$load_pid" 2>/dev/null || true
load_pid=
log "writing $doc"
export BENCH_WORK=$work BENCH_OUT=$out BENCH_WINDOWS_NOTE=$windows_note BENCH_WINE_NOTE=$wine_note
export BENCH_QUICK=$quick BENCH_RUNS=$runs BENCH_REPS=$reps BENCH_MIN_TIME=$min_time
python3 "$top/bench/report.py" >"$doc.tmp"
mv "$doc.tmp" "$doc"
log "done: $doc"
