#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz": clang 14, ASan and UBSan) and
# runs each from its committed seed corpus, fuzz/corpus/<target>/. Inputs
# that once crashed a target are kept in that corpus, so every run replays
# them first.
#
#   scripts/fuzz.sh --smoke           each target for 20 s (two at a time)
#   scripts/fuzz.sh --time SECONDS    each target for SECONDS (default 300)
#   scripts/fuzz.sh [...] TARGET...   only these targets
#   scripts/fuzz.sh --list            the targets (fuzz/CMakeLists.txt lists them)
#
# Prints the executions and speed of each target. New inputs go to a
# temporary folder, not into the committed corpus; a crash leaves its input
# in build/fuzz/artifacts/ and makes the script fail.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
. "$here/apt-deps.sh"

seconds=300
parallel=1
list=0
targets=()
while [ $# -gt 0 ]; do
    case "$1" in
        --smoke) seconds=20; parallel=2 ;;
        --time) seconds=${2:?--time needs SECONDS}; shift ;;
        --list) list=1 ;;
        -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
        -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
        *) targets+=("$1") ;;
    esac
    shift
done

apt_install_for fuzz

cd "$top"
cmake --preset fuzz >/dev/null
# The targets as fuzz/CMakeLists.txt lists them.
mapfile -t all_targets <"$top/build/fuzz/fuzz-targets"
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
echo "[fuzz] building preset fuzz" >&2
cmake --build --preset fuzz --target fuzz_all >/dev/null

bin="$top/build/fuzz/bin"
artifacts="$top/build/fuzz/artifacts"
mkdir -p "$artifacts"
work=$(mktemp -d "${TMPDIR:-/tmp}/scribant-fuzz-XXXXXX")
trap 'rm -rf "$work"' EXIT

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

run_one() {
    local target=$1
    mkdir -p "$work/$target"
    "$bin/fuzz_$target" "$work/$target" "$top/fuzz/corpus/$target" \
        -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$artifacts/$target-" \
        >"$work/$target.log" 2>&1
}

report() {
    local target=$1 status=$2
    local runs speed
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target.log" | tail -1)
    speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/$target.log" | tail -1)
    if [ "$status" -eq 0 ]; then
        printf '[fuzz] %-10s ok     %10s executions in %s s (%s/s)\n' \
            "$target" "${runs:-?}" "$seconds" "${speed:-?}"
    else
        printf '[fuzz] %-10s FAILED after %s executions; log follows\n' "$target" "${runs:-?}"
        tail -60 "$work/$target.log"
    fi
}

failed=0
i=0
while [ $i -lt ${#targets[@]} ]; do
    batch=("${targets[@]:$i:$parallel}")
    pids=()
    for target in "${batch[@]}"; do
        [ -x "$bin/fuzz_$target" ] || { echo "fuzz.sh: fuzz_$target was not built" >&2; exit 2; }
        run_one "$target" &
        pids+=($!)
    done
    for j in "${!batch[@]}"; do
        status=0
        wait "${pids[$j]}" || status=$?
        report "${batch[$j]}" "$status"
        [ "$status" -eq 0 ] || failed=1
    done
    i=$((i + parallel))
done
exit $failed
