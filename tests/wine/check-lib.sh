# shellcheck shell=bash
# scribant-check.exe in the Wine scenarios (sourced by run-scenarios.sh).
#
# For each scenario of CHECK_SCENARIOS whose steps only run containers one
# after the other, once its machine is set up and before its steps:
#   check_before  runs scribant-check.exe --json for those containers (the
#                 default pair, or --container NAME for one) and fails when
#                 the printing components' keys (both views), the service's
#                 state, the recorder's log or the service's starts differ
#                 afterwards, or a started program still runs;
#   check_after   once the scenario's own run is over: its plan must be what
#                 the run did (check-plan.py): the registry before with the
#                 planned values, the planned command lines and net starts,
#                 the service's state and each container's log.
# It uses run-scenarios.sh's functions (problem, lines_of) and globals
# (LOADER, TREE, RUN_DIR, PROCESSES_LOG, SERVICE_LOG, containers,
# service_starts_by_runner).

CHECK_SCENARIOS=(default autoconnect-absent)
CHECK_PROGRAMS=(SBAutoConnect.exe net.exe net1.exe)

check_active=0
check_service_before=

# check_state FILE: what the check must leave unchanged.
check_state() {
    {
        echo "== registry"
        wl_tool dump "" "${WL_ROOTS[@]}" | tr -d '\r'
        echo "== service"
        wl_service_state
        echo "== recorded command lines"
        lines_of "$PROCESSES_LOG"
        echo "== service starts"
        lines_of "$SERVICE_LOG"
    } >"$1"
}

# check_before DIR NAME
check_before() {
    local dir=$1 name=$2 verbs rc
    check_active=0
    [[ " ${CHECK_SCENARIOS[*]} " == *" $name "* ]] || return 0
    verbs=$(awk '$1 !~ /^#/ && NF { print $1 }' "$dir/steps" | sort -u)
    [ "$verbs" = run ] || { problem "check: the steps of $name do more than run containers"; return 1; }
    local -a containers args=()
    mapfile -t containers < <(awk '$1 == "run" { print $2 }' "$dir/steps")
    if [ "${containers[*]}" != "gxsvc gxusr" ]; then
        [ ${#containers[@]} = 1 ] || { problem "check: cannot check ${containers[*]}"; return 1; }
        args=(--container "${containers[0]}")
    fi
    # What the set-up started (net start) has finished.
    wl_tool wait-gone 60 "${CHECK_PROGRAMS[@]}" || { problem "check: set-up programs still run"; return 1; }
    check_state "$RUN_DIR/check-before.state"
    wl_tool dump "" "${WL_ROOTS[@]}" | tr -d '\r' >"$RUN_DIR/check-registry-before"
    check_service_before=$(wl_service_state)

    timeout -k 5 120 "$LOADER" "$TREE\\scribant-check.exe" --vm-config "$(wl_z "$dir/vm.conf")" \
        "${args[@]}" --json </dev/null >"$RUN_DIR/check.json" 2>"$RUN_DIR/check.err"
    rc=$?
    if [ $rc != 0 ] && [ $rc != 1 ]; then
        problem "check: scribant-check.exe exited with $rc: $(head -c 500 "$RUN_DIR/check.err")"
        return 1
    fi
    [ -s "$RUN_DIR/check.err" ] && problem "check: wrote to standard error: $(head -c 500 "$RUN_DIR/check.err")"
    # Anything it had started would show in the recorder's log or the service's starts.
    wl_tool wait-gone 60 "${CHECK_PROGRAMS[@]}" || problem "check: started programs still run"
    check_state "$RUN_DIR/check-after.state"
    if ! cmp -s "$RUN_DIR/check-before.state" "$RUN_DIR/check-after.state"; then
        problem "check: the machine changed (- before, + after)"
        diff "$RUN_DIR/check-before.state" "$RUN_DIR/check-after.state" | sed 's/^/      /' >&2
    fi
    wl_log "  check: exit $rc, machine unchanged"
    check_active=1
}

# check_after DIR: after the scenario's containers ran and their programs ended.
check_after() {
    local dir=$1 container starts
    [ $check_active = 1 ] || return 0
    wl_tool dump "" "${WL_ROOTS[@]}" | tr -d '\r' >"$RUN_DIR/check-registry-after"
    # shellcheck disable=SC2154 # run-scenarios.sh counts the runner's own starts
    starts=$(($(lines_of "$SERVICE_LOG" | grep -c '^started$') - service_starts_by_runner))
    local -a logs=()
    for container in "${containers[@]}"; do
        logs+=(--log "$container=$RUN_DIR/$container.log")
    done
    local out
    if ! out=$(python3 "$HERE/check-plan.py" --report "$RUN_DIR/check.json" \
        --before "$RUN_DIR/check-registry-before" --after "$RUN_DIR/check-registry-after" \
        --roots "${WL_ROOTS[@]}" --processes "$PROCESSES_LOG" --plugin-starts "$starts" \
        --service-before "$check_service_before" --service-after "$(wl_service_state)" \
        "${logs[@]}" 2>&1); then
        problem "check: the plan is not what the run did"
        printf '%s\n' "$out" | sed 's/^/      /' >&2
    else
        wl_log "  check: the plan is what the run did"
    fi
}
