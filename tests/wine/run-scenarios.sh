#!/usr/bin/env bash
# Runs the end-to-end scenarios of tests/scenarios under Wine: the real
# gxhost.exe with the real scribant.dll against Wine's registry, service
# control manager, DOS device table and process creation.
#
#     tests/wine/run-scenarios.sh --arch 64|32 [--tree WINDIR] [--keep] [SCENARIO...]
#
# Needs a prefix prepared by scripts/windows-test.sh (WINEPREFIX set, its
# wineserver running, the trees and programs installed: see wine-lib.sh).
# --tree names the installed tree to run (default C:\scribant-test\x64 or
# \x86), such as one that an MSI installed; --keep leaves the last scenario's
# registry, service and logs as they are instead of resetting the prefix.
# Runs every scenario whose `platforms` file is absent or names wine, or the
# ones named. Before each: wl_reset, then the scenario's machine:
#   registry.reg        reg import
#   machine.ini         [devices] NAME=TARGET defined with DefineDosDeviceA
#                       (DDD_RAW_TARGET_PATH); [services] SBAutoConnSvc=STATE:
#                       no entry: not created; stopped: created; running:
#                       created and started with net start
# Steps as in tests/scenarios/README.md; `at S service NAME running` starts
# the service with net start S seconds after the background container
# started, `interrupt` sends it Ctrl-C (SIGINT, which Wine hands to the
# console's handler as CTRL_C_EVENT).
# Afterwards, once no started program still runs:
#   expect/CONTAINER.log  the raw log, line by line; {ptr} is a pointer as
#                         Windows' %p prints it: 16 hex digits (8 in the
#                         32-bit build)
#   expect/registry.reg   imported below HKLM\SOFTWARE\ScribantExpected; the
#                         printing components' keys (both views) must dump
#                         exactly as the expected ones, keys and values
#   expect/processes      "net start NAME" lines: the service started that
#                         often by the plug-in (service.log counts the starts);
#                         the other lines: the recorder's log, in order
#   expect/service        the service's state
# For the scenarios of CHECK_SCENARIOS, scribant-check.exe first runs on the
# machine as set up: it must change nothing, and its plan must be what the
# scenario's run then does (check-lib.sh).
# In the 32-bit build the line "Registry redirect: using 0x00000000" is
# expected as "Registry redirect: using 0x00000100": the only difference, as
# the values must still land in the 64-bit view.
#
# Exit status 0 when every scenario passed, 1 otherwise, 2 for bad usage.

set -uo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SCENARIOS=${SCENARIOS:-$(dirname "$HERE")/scenarios}
# shellcheck source-path=SCRIPTDIR source=wine-lib.sh
. "$HERE/wine-lib.sh"
# shellcheck source-path=SCRIPTDIR source=check-lib.sh
. "$HERE/check-lib.sh"

usage() {
    echo "usage: $0 --arch 64|32 [--tree WINDIR] [--keep] [SCENARIO...]" >&2
    exit 2
}
arch=
tree=
keep=0
names=()
while [ $# -gt 0 ]; do
    case $1 in
        --arch) arch=${2:-}; shift 2 ;;
        --tree) tree=${2:-}; [ -n "$tree" ] || usage; shift 2 ;;
        --keep) keep=1; shift ;;
        -*) usage ;;
        *) names+=("$1"); shift ;;
    esac
done
case $arch in
    64) TREE='C:\scribant-test\x64'; PTR_DIGITS=16 ;;
    32) TREE='C:\scribant-test\x86'; PTR_DIGITS=8 ;;
    *) usage ;;
esac
[ -z "$tree" ] || TREE=${tree%\\}
[ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ] || { wl_log "WINEPREFIX is not a prepared prefix"; exit 2; }
wl_find_loaders || exit 2
wl_environment
LOADER=$WINE64
[ "$arch" = 32 ] && LOADER=$WINE32

RUN='C:\scribant-test\run'
RUN_DIR=$(wl_c "$RUN")
PROCESSES_LOG=$(wl_c 'C:\scribant-test\processes.log')
SERVICE_LOG=$(wl_c 'C:\scribant-test\service.log')

now_ms() { date +%s%3N; }
ms_of() { awk -v s="$1" 'BEGIN { printf "%d", s * 1000 }'; }
# Lines of a file without carriage returns and empty lines.
lines_of() { [ -f "$1" ] && tr -d '\r' <"$1" | grep -v '^$' || true; }

failures=()
problem() {
    wl_log "  FAIL: $*"
    scenario_ok=0
}

# ini_section FILE SECTION: its KEY=VALUE lines, trimmed.
ini_section() {
    awk -v want="[$2]" '
        { sub(/\r$/, ""); gsub(/^[ \t]+|[ \t]+$/, "") }
        /^\[/ { in_section = ($0 == want); next }
        in_section && $0 != "" && $0 !~ /^[;#]/ {
            i = index($0, "=")
            if (i > 0) {
                key = substr($0, 1, i - 1); value = substr($0, i + 1)
                gsub(/[ \t]+$/, "", key); gsub(/^[ \t]+/, "", value)
                print key "=" value
            }
        }' "$1"
}

service_starts_by_runner=0

set_up_machine() {
    local dir=$1 line name value
    if [ -f "$dir/registry.reg" ]; then
        w64 60 reg import "$(wl_z "$dir/registry.reg")" >/dev/null 2>&1 ||
            { problem "reg import of registry.reg failed"; return 1; }
    fi
    [ -f "$dir/machine.ini" ] || return 0
    while IFS= read -r line; do
        wl_tool define "${line%%=*}" "${line#*=}" || { problem "cannot define $line"; return 1; }
    done < <(ini_section "$dir/machine.ini" devices)
    while IFS= read -r line; do
        name=${line%%=*} value=${line#*=}
        [ "$name" = "$WL_SERVICE" ] || { problem "unknown service $name"; return 1; }
        case $value in
            stopped) wl_create_service || return 1 ;;
            running)
                wl_create_service && wl_start_service || return 1
                service_starts_by_runner=$((service_starts_by_runner + 1))
                ;;
            *) problem "service state '$value' is not set up under Wine"; return 1 ;;
        esac
    done < <(ini_section "$dir/machine.ini" services)
}

# host_command CONTAINER SECONDS: gxhost as the package installs it.
host_command() {
    local plugin=gxusr
    [ "$1" = gxsvc ] && plugin=gxsvc
    HOST_ARGS=("$TREE\\gxhost.exe" --container "$1" --plugin "$TREE\\plugins\\$plugin\\scribant.dll"
        --vm-config "$(wl_z "$dir/vm.conf")" --in-vm --log "$RUN\\$1.log" --log-format raw
        --run-for "$2")
}

background=
background_for_ms=0
started_at=0
containers=()

# wait_pid PID SECONDS: its exit status, or 124 when it had to be killed.
wait_pid() {
    local pid=$1 deadline=$(($(now_ms) + $(ms_of "$2")))
    while kill -0 "$pid" 2>/dev/null; do
        if [ "$(now_ms)" -gt "$deadline" ]; then
            kill -KILL "$pid" 2>/dev/null
            wait "$pid" 2>/dev/null
            return 124
        fi
        sleep 0.02
    done
    wait "$pid"
}

run_step() {
    local verb=$1 rc
    shift
    case $verb in
        run | start)
            containers+=("$1")
            host_command "$1" "$2"
            if [ "$verb" = run ]; then
                timeout -k 5 "$(awk -v s="$2" 'BEGIN { printf "%d", s + 60 }')" "$LOADER" \
                    "${HOST_ARGS[@]}" </dev/null >>"$RUN_DIR/host.out" 2>&1
                rc=$?
                [ $rc = 0 ] || problem "run $1: gxhost exited with $rc"
            else
                # timeout itself is the job ($!), and hands a SIGINT on to the
                # host; job control keeps the job from ignoring SIGINT.
                set -m
                timeout -k 5 "$(awk -v s="$2" 'BEGIN { printf "%d", s + 60 }')" "$LOADER" \
                    "${HOST_ARGS[@]}" </dev/null >>"$RUN_DIR/host.out" 2>&1 &
                background=$!
                set +m
                background_for_ms=$(ms_of "$2")
                started_at=$(now_ms)
            fi
            ;;
        at)
            [ "$2" = service ] && [ "$3" = "$WL_SERVICE" ] || { problem "unknown step: at $*"; return 1; }
            # A point on the scenario's own schedule, not a wait for a state.
            local at=$((started_at + $(ms_of "$1")))
            while [ "$(now_ms)" -lt "$at" ]; do sleep 0.02; done
            case $4 in
                running) wl_start_service || problem "at $1: the service did not start"
                    service_starts_by_runner=$((service_starts_by_runner + 1)) ;;
                stopped) w64 60 net stop "$WL_SERVICE" >/dev/null; wl_wait_service stopped 30 || problem "at $1: not stopped" ;;
                *) problem "at $1: state $4 is not set under Wine"; return 1 ;;
            esac
            ;;
        process-within)
            local deadline=$((started_at + background_for_ms + 30000)) at
            while [ ! -s "$PROCESSES_LOG" ] && [ "$(now_ms)" -lt "$deadline" ]; do sleep 0.02; done
            at=$(($(now_ms) - started_at))
            if [ ! -s "$PROCESSES_LOG" ]; then
                problem "process-within: no process was started"
            elif [ "$at" -lt "$(ms_of "$1")" ] || [ "$at" -gt "$(ms_of "$2")" ]; then
                problem "process-within $1 $2: the first process came after $at ms"
            else
                wl_log "  first process after $at ms"
            fi
            ;;
        interrupt)
            [ -n "$background" ] || { problem "interrupt: no background container"; return 1; }
            kill -INT "$background"
            # Well before its --run-for: the container ends because of Ctrl-C.
            local deadline=$(($(now_ms) + 30000))
            while kill -0 "$background" 2>/dev/null && [ "$(now_ms)" -lt "$deadline" ]; do
                sleep 0.02
            done
            if kill -0 "$background" 2>/dev/null; then
                problem "interrupt: the container still runs 30 s after Ctrl-C"
            fi
            ;;
        wait)
            [ -n "$background" ] || { problem "wait: no background container"; return 1; }
            wait_pid "$background" "$(awk -v s="$background_for_ms" 'BEGIN { print s / 1000 + 60 }')"
            rc=$?
            [ $rc = 0 ] || problem "the background gxhost exited with $rc"
            background=
            ;;
        *) problem "unknown step: $verb $*"; return 1 ;;
    esac
}

# match_line EXPECTED ACTUAL: equal, each {ptr} standing for PTR_DIGITS hex digits.
match_line() {
    local expected=$1 actual=$2 literal
    while :; do
        literal=${expected%%\{ptr\}*}
        [ "${actual:0:${#literal}}" == "$literal" ] || return 1
        actual=${actual:${#literal}}
        [ "$literal" == "$expected" ] && { [ -z "$actual" ]; return; }
        expected=${expected:$((${#literal} + 5))}
        [[ ${actual:0:$PTR_DIGITS} =~ ^[0-9A-Fa-f]{$PTR_DIGITS}$ ]] || return 1
        actual=${actual:$PTR_DIGITS}
    done
}

compare_log() {
    local container=$1 expected_file=$2 actual_file=$3 i
    local -a expected actual
    mapfile -t expected <"$expected_file"
    if [ "$arch" = 32 ]; then
        for i in "${!expected[@]}"; do
            [ "${expected[$i]}" = "Registry redirect: using 0x00000000" ] &&
                expected[$i]="Registry redirect: using 0x00000100"
        done
    fi
    mapfile -t actual < <([ -f "$actual_file" ] && cat "$actual_file")
    local ok=1
    if [ ${#expected[@]} != ${#actual[@]} ]; then
        ok=0
    else
        for i in "${!expected[@]}"; do
            match_line "${expected[$i]}" "${actual[$i]}" || { ok=0; break; }
        done
    fi
    if [ $ok = 0 ]; then
        problem "log of $container differs"
        diff <(printf '%s\n' "${expected[@]}") <(printf '%s\n' "${actual[@]}") | sed 's/^/      /' >&2
    fi
}

compare_registry() {
    local dir=$1 expected actual
    if [ -f "$dir/expect/registry.reg" ]; then
        sed 's/^\[\(-\?\)HKEY_LOCAL_MACHINE\\/[\1HKEY_LOCAL_MACHINE\\SOFTWARE\\ScribantExpected\\/' \
            "$dir/expect/registry.reg" >"$RUN_DIR/expected.reg"
        w64 60 reg import "$RUN\\expected.reg" >/dev/null 2>&1 ||
            { problem "reg import of expect/registry.reg failed"; return; }
    fi
    expected=$(wl_tool dump "$WL_EXPECTED_ROOT" "${WL_ROOTS[@]}" | tr -d '\r')
    actual=$(wl_tool dump "" "${WL_ROOTS[@]}" | tr -d '\r')
    if [ "$expected" != "$actual" ]; then
        problem "registry differs (- expected, + actual)"
        diff <(echo "$expected") <(echo "$actual") | sed 's/^/      /' >&2
    fi
}

compare_processes() {
    local dir=$1 net_starts started
    local expected_other actual
    net_starts=$(lines_of "$dir/expect/processes" | grep -c "^net start $WL_SERVICE\$")
    expected_other=$(lines_of "$dir/expect/processes" | grep -v '^net start ')
    actual=$(lines_of "$PROCESSES_LOG")
    if [ "$expected_other" != "$actual" ]; then
        problem "recorded command lines differ (- expected, + actual)"
        diff <(echo "$expected_other") <(echo "$actual") | sed 's/^/      /' >&2
    fi
    started=$(lines_of "$SERVICE_LOG" | grep -c '^started$')
    if [ "$started" != $((net_starts + service_starts_by_runner)) ]; then
        problem "the service started $started time(s): $service_starts_by_runner by the runner, expected $net_starts by net start"
    fi
}

compare_service() {
    local expected state
    expected=$(lines_of "$1/expect/service" | head -n 1)
    state=$(wl_service_state)
    [ "$state" = "$expected" ] || problem "service is '$state', expected '$expected'"
}

run_scenario() {
    local name=$1 dir=$SCENARIOS/$1 start=$SECONDS line
    scenario_ok=1
    background='' containers=() service_starts_by_runner=0
    wl_log "scenario $name ($arch-bit)"
    wl_reset || { problem "the reset failed"; return; }
    set_up_machine "$dir" || return
    check_before "$dir" "$name"
    while IFS= read -r line; do
        line=${line%$'\r'}
        [ -z "$line" ] || [ "${line:0:1}" = "#" ] && continue
        # shellcheck disable=SC2086
        run_step $line || break
    done <"$dir/steps"
    if [ -n "$background" ]; then
        kill -KILL "$background" 2>/dev/null
        problem "the background container was never waited for"
    fi
    # Every started program has finished: the recorder's log and the
    # service's starts are complete.
    wl_tool wait-gone 60 SBAutoConnect.exe net.exe net1.exe || problem "started programs still run"
    local container
    for container in "${containers[@]}"; do
        compare_log "$container" "$dir/expect/$container.log" "$RUN_DIR/$container.log"
    done
    compare_registry "$dir"
    compare_processes "$dir"
    compare_service "$dir"
    check_after "$dir"
    if [ $scenario_ok = 1 ]; then
        wl_log "  ok ($((SECONDS - start)) s)"
    else
        [ -s "$RUN_DIR/host.out" ] && sed 's/^/      host: /' "$RUN_DIR/host.out" >&2
        failures+=("$name")
    fi
}

if [ ${#names[@]} = 0 ]; then
    for dir in "$SCENARIOS"/*/; do
        name=$(basename "$dir")
        if [ -f "$dir/platforms" ] && ! grep -qw wine "$dir/platforms"; then
            continue
        fi
        names+=("$name")
    done
fi
for name in "${names[@]}"; do
    run_scenario "$name"
done
[ $keep = 1 ] || wl_reset >/dev/null 2>&1 || true
if [ ${#failures[@]} -gt 0 ]; then
    wl_log "$arch-bit: ${#failures[@]} of ${#names[@]} scenario(s) failed: ${failures[*]}"
    exit 1
fi
wl_log "$arch-bit: all ${#names[@]} scenarios passed"
