#!/usr/bin/env bash
# Runs the plug-in's whole flow on the default guest of examples/, on a fresh
# copy of it, and shows what happened:
#   1. the system-service container "gxsvc" configures the port, patches the
#      session-create command and starts the autoconnect service;
#   2. the user container "gxusr" runs the create command (at once when the
#      service already runs, otherwise on the 5-second poll);
#   3. the end of "gxusr" runs the session-delete command.
# Usage: scripts/demo.sh [MACHINE_DIR [VM_CONFIG]]  (defaults: examples/)
# Prints one line a step; what apt, the build and the hosts print goes to
# build/demo.log, and a failing step shows its part of it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
machine_src=${1:-$top/examples/machine}
vm_config=${2:-$top/examples/vm.conf}

# One line a step; what apt, the build and the host print goes to the log,
# which is shown when a step fails.
log=$top/build/demo.log
mkdir -p "$top/build"
: >"$log"
step() { # TITLE COMMAND...
    local title=$1 start=$SECONDS first
    shift
    printf '[demo] %s ... ' "$title" >&2
    printf '===== %s: %s\n' "$title" "$*" >>"$log"
    first=$(($(wc -l <"$log") + 1))
    if "$@" >>"$log" 2>&1; then
        printf 'done (%d s)\n' $((SECONDS - start)) >&2
    else
        printf 'FAILED (%d s)\n' $((SECONDS - start)) >&2
        echo "[demo] what it printed (the last 60 lines; all of it in $log):" >&2
        tail -n +"$first" "$log" | tail -n 60 | sed 's/^/  /' >&2
        exit 1
    fi
}

step "packages for the Linux build" "$here/apt-deps.sh" native
step "building gxhost, the plug-in and winsimctl" \
    "$here/native-build.sh" default gxhost scribant winsimctl
bin=$top/build/default/bin
plugin=$(find "$top/build/default" -name 'libscribant.so' -print -quit)
[ -n "$plugin" ] || { echo "demo: the plug-in module was not built" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/scribant-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT
ctl=$bin/winsimctl

copy_guest() {
    cp -r "$machine_src" "$work/machine" &&
        "$ctl" "$work/machine" values >"$work/values-before"
}

run_container() { # NAME SECONDS
    "$bin/gxhost" --container "$1" --plugin "$plugin" --vm-config "$vm_config" --in-vm \
        --machine "$work/machine" --log "$work/$1.log" --run-for "$2"
}

service_state() {
    "$ctl" "$work/machine" service SBAutoConnSvc
}

step "a fresh copy of the guest $machine_src" copy_guest
before_state=$(service_state)
step "gxsvc: configuring the printing components" run_container gxsvc 0.5
# Long enough for one poll tick should the service not run yet.
step "gxusr: a user session starts, then ends" run_container gxusr 6

echo
echo "=== log of gxsvc"
sed 's/^/  /' "$work/gxsvc.log"
echo
echo "=== log of gxusr"
sed 's/^/  /' "$work/gxusr.log"
echo
echo "=== registry values changed (before -> after)"
"$ctl" "$work/machine" values >"$work/values-after"
if diff -q "$work/values-before" "$work/values-after" >/dev/null; then
    echo "  (none)"
else
    # diff answers 1 for "they differ"; that is the expected case here.
    { diff -U0 "$work/values-before" "$work/values-after" || true; } | grep -E '^[-+][^-+]' |
        sed 's/^-/  before: /; s/^+/  after:  /'
fi
echo
echo "=== service SBAutoConnSvc: $before_state -> $(service_state)"
echo
echo "=== processes started"
processes=$("$ctl" "$work/machine" processes)
if [ -n "$processes" ]; then
    printf '%s\n' "$processes" | sed 's/^/  /'
else
    echo "  (none)"
fi
