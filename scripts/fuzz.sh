#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz": clang 14, ASan and UBSan) once
# and runs them, N at a time, each on one core, from the committed seed
# corpus fuzz/corpus/<target>/ and a corpus of its own outside the
# repository. Inputs that once crashed a target are kept in the committed
# corpus, so every run replays them first.
#
#   scripts/fuzz.sh --smoke             each target for 20 s, two at a time, from the
#                                       committed corpus only (CI); nothing is kept
#   scripts/fuzz.sh --time SECONDS      each target for SECONDS (default 300)
#   scripts/fuzz.sh --jobs N            N targets at once (default 1; 2 with --smoke)
#   scripts/fuzz.sh --corpus DIR        the corpora kept between runs, DIR/<target>
#                                       (default $SCRIBANT_FUZZ_CORPUS or
#                                       ~/.cache/scribant-fuzz)
#   scripts/fuzz.sh [...] TARGET...     only these targets
#   scripts/fuzz.sh --list              the targets (fuzz/CMakeLists.txt lists them)
#
# The build is done under a lock (build/fuzz/build.lock), so that runs
# started at once build in turn, and each run starts its own copy of the
# programs and their libraries, which a later build cannot replace under it.
# After a run, the inputs that add coverage are merged into the kept corpus
# (under a lock of its own). Prints per target the executions, the rate,
# the coverage (edges and features) and the size of the corpus; a crash
# leaves its input in build/fuzz/artifacts/, is printed (base64 and the
# first bytes) with the end of its log, and makes the script fail.
set -euo pipefail
# The whole script is read before it runs: a campaign is not upset by the
# file changing under it (a checkout, an edit).
{
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
. "$here/apt-deps.sh"

seconds=300
jobs=
smoke=0
list=0
corpus_root=${SCRIBANT_FUZZ_CORPUS:-${XDG_CACHE_HOME:-$HOME/.cache}/scribant-fuzz}
targets=()
while [ $# -gt 0 ]; do
    case "$1" in
        --smoke) smoke=1; seconds=20 ;;
        --time) seconds=${2:?--time needs SECONDS}; shift ;;
        --jobs) jobs=${2:?--jobs needs N}; shift ;;
        --corpus) corpus_root=${2:?--corpus needs DIR}; shift ;;
        --list) list=1 ;;
        -h|--help) sed -n '2,26p' "$0"; exit 0 ;;
        -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
        *) targets+=("$1") ;;
    esac
    shift
done
case "$seconds" in ''|0|*[!0-9]*) echo "fuzz.sh: --time needs a number of seconds above 0" >&2; exit 2 ;; esac
[ -n "$jobs" ] || { [ "$smoke" = 1 ] && jobs=2 || jobs=1; }
case "$jobs" in ''|0|*[!0-9]*) echo "fuzz.sh: --jobs needs a number above 0" >&2; exit 2 ;; esac

apt_install_for fuzz

cd "$top"
mkdir -p "$top/build/fuzz"
work=$(mktemp -d "${TMPDIR:-/tmp}/scribant-fuzz-XXXXXX")
trap 'rm -rf "$work"' EXIT

# One build at a time; this run's programs copied out while the lock is held.
echo "[fuzz] building preset fuzz" >&2
(
    flock 9
    cmake --preset fuzz >/dev/null
    [ "$list" = 1 ] || cmake --build --preset fuzz --target fuzz_all >/dev/null
    cp "$top/build/fuzz/fuzz-targets" "$work/targets"
    if [ "$list" = 0 ]; then
        mkdir "$work/bin"
        cp "$top"/build/fuzz/bin/fuzz_* "$top"/build/fuzz/bin/*.so "$work/bin/"
    fi
) 9>"$top/build/fuzz/build.lock"

# The targets as fuzz/CMakeLists.txt lists them.
mapfile -t all_targets <"$work/targets"
if [ "$list" = 1 ]; then
    printf '%s\n' "${all_targets[@]}"
    exit 0
fi
for target in "${targets[@]}"; do
    case " ${all_targets[*]} " in
        *" $target "*) ;;
        *) echo "fuzz.sh: no target '$target' (${all_targets[*]})" >&2; exit 2 ;;
    esac
done
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")

bin="$work/bin"
artifacts="$top/build/fuzz/artifacts"
mkdir -p "$artifacts"
[ "$smoke" = 1 ] || mkdir -p "$corpus_root"

# The copied libraries, not those of the build folder that the programs name.
export LD_LIBRARY_PATH="$bin${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
options=(-max_len=8192 -timeout=10 -rss_limit_mb=2048)

# Fuzzes one target; the new inputs go to $work/TARGET, the kept corpus is read.
run_one() {
    local target=$1
    local seeds=("$top/fuzz/corpus/$target")
    mkdir -p "$work/$target"
    if [ "$smoke" = 0 ]; then
        mkdir -p "$corpus_root/$target"
        seeds+=("$corpus_root/$target")
    fi
    "$bin/fuzz_$target" "$work/$target" "${seeds[@]}" "${options[@]}" \
        -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$artifacts/$target-" >"$work/$target.log" 2>&1
}

# Adds to the kept corpus the inputs of this run that cover something it does not.
merge_one() {
    local target=$1
    [ "$smoke" = 0 ] || return 0
    (
        flock 8
        "$bin/fuzz_$target" -merge=1 "$corpus_root/$target" "$work/$target" "${options[@]}" \
            >"$work/$target.merge.log" 2>&1
    ) 8>"$corpus_root/$target.lock" || echo "[fuzz] $target: merging into $corpus_root/$target failed" >&2
}

report() {
    local target=$1 status=$2
    local log="$work/$target.log" runs speed done_line coverage kept crash
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true)
    coverage=$(echo "$done_line" | sed -n 's/.*cov: \([0-9]*\) ft: \([0-9]*\) corp: \([0-9]*\).*/\1 edges, \2 features, corpus \3/p')
    if [ "$status" -eq 0 ]; then
        kept=
        [ "$smoke" = 1 ] || kept=", kept $(find "$corpus_root/$target" -type f | wc -l) inputs"
        printf '[fuzz] %-10s ok     %10s executions in %s s (%s/s); %s%s\n' \
            "$target" "${runs:-?}" "$seconds" "${speed:-?}" "${coverage:-coverage ?}" "$kept"
    else
        printf '[fuzz] %-10s FAILED after %s executions (%s/s); log follows\n' \
            "$target" "${runs:-?}" "${speed:-?}"
        tail -60 "$log"
        crash=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -1)
        if [ -n "$crash" ] && [ -f "$crash" ]; then
            echo "[fuzz] $target: the input is $crash ($(stat -c %s "$crash") bytes), base64:"
            base64 -w 76 "$crash" | head -20
            od -A d -c "$crash" | head -8
        fi
    fi
}

# The targets, $jobs at a time, each reported as soon as it ends.
failed=0
declare -A running=()
finish_one() {
    local pid target status=0
    wait -n -p pid "${!running[@]}" || status=$?
    target=${running[$pid]}
    unset "running[$pid]"
    [ "$status" -ne 0 ] || merge_one "$target"
    report "$target" "$status"
    [ "$status" -eq 0 ] || failed=1
}
for target in "${targets[@]}"; do
    [ -x "$bin/fuzz_$target" ] || { echo "fuzz.sh: fuzz_$target was not built" >&2; exit 2; }
    while [ ${#running[@]} -ge "$jobs" ]; do
        finish_one
    done
    run_one "$target" &
    running[$!]=$target
done
while [ ${#running[@]} -gt 0 ]; do
    finish_one
done
exit $failed
}
