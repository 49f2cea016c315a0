#!/usr/bin/env bash
# The MSI packages under Wine's msiexec, in a fresh prefix of a temporary
# folder of their own:
#
#     tests/wine/msi-test.sh DIST NEXT TOOLS64
#
# DIST holds the packages of the release (scripts/package.sh), NEXT those of a
# higher version, TOOLS64 the 64-bit build's bin folder (the programs of the
# Wine suite: winetool.exe, the stand-in service and the recorder).
#
#   1. the plug-in alone with no guest agent found and no folder named:
#      refused (1603) by both packages, nothing installed;
#   2. x64 with the Host feature into C:\Agent\ records the folder as a guest
#      agent's installation does; uninstalled, and a guest agent laid out in
#      C:\Agent with that record (its own file and plug-in folders), the
#      stand-in host is refused there and the plug-in alone (the defaults)
#      lands there; its scribant-check.exe runs
#      from its own folder; x86 into that folder is refused; the uninstall
#      leaves the agent's file and record;
#   3. x86 with every feature (its default folder, the 32-bit Program
#      Files), x64 into that folder refused, then x64 with the Host feature
#      into C:\Agent\: each tree byte for byte the zip's, each package's
#      folder in its own registry value and each host's in the agent's;
#   4. the default scenario with each installed gxhost.exe and its installed
#      plug-in, checked first by the installed scribant-check.exe (the
#      scenario runner of tests/e2e, SCRIBANT_WINE_TREE);
#   5. repair (REINSTALL=ALL REINSTALLMODE=amus, what msiexec /fa does): a
#      deleted plug-in and a damaged host are back;
#   6. upgrade to NEXT: the new version in place (each in the folder that
#      the installed version remembers), one entry per package in the
#      installed programs;
#   7. the release again: refused (1603), nothing changed;
#   8. uninstall: no file, folder, registry key or installed-programs entry of
#      ours left, and the printing components' registry as the plug-in left it.
#
# The scenario runner is SCRIBANT_SCENARIO_RUNNER, by default the Linux
# build's build/default/bin/e2e_tests.
#
# Each msiexec run writes a verbose log (/l*v), shown when the step fails.
# Exit status 0 when every step passed, 1 otherwise.

set -uo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
TOP=$(cd "$HERE/../.." && pwd)
# shellcheck source-path=SCRIPTDIR source=wine-lib.sh
. "$HERE/wine-lib.sh"

[ $# = 3 ] || {
    echo "usage: $0 DIST NEXT TOOLS64" >&2
    exit 2
}
DIST=$(cd "$1" && pwd) NEXT=$(cd "$2" && pwd) TOOLS=$3
RUNNER=${SCRIBANT_SCENARIO_RUNNER:-$TOP/build/default/bin/e2e_tests}
[ -x "$RUNNER" ] || { echo "$0: no scenario runner: $RUNNER" >&2; exit 2; }

log() { printf '[msi-test] %s\n' "$*" >&2; }

# The version of the packages in a folder (scribant-X.Y.Z-x64.msi).
version_in() {
    local msi
    for msi in "$1"/scribant-*-x64.msi; do
        [ -f "$msi" ] || continue
        msi=${msi##*/scribant-}
        printf '%s' "${msi%-x64.msi}"
        return
    done
}
RELEASE=$(version_in "$DIST") UPGRADE=$(version_in "$NEXT")
[ -n "$RELEASE" ] && [ -n "$UPGRADE" ] || { log "no packages in $DIST or $NEXT"; exit 2; }

wl_find_loaders || exit 2
wl_environment
wl_work_folder scribant-msi-test

start=$SECONDS
wl_create_prefix "$WORK" || exit 1
wl_install_tools "$TOOLS"

PF64='C:\Program Files\Scribant Plug-in'
PF32='C:\Program Files (x86)\Scribant Plug-in'
AGENT='C:\Agent'
CHECK='scribant-check\scribant-check.exe'
# The licence texts go with the plug-in: those the release's zip holds.
mapfile -t LICENSE_FILES < <(unzip -Z1 "$DIST/scribant-$RELEASE-x64.zip" | sed -n 's|^\(.*/\)\{0,1\}\(licenses/[^/]\{1,\}\)$|\2|p')
[ ${#LICENSE_FILES[@]} -gt 0 ] || { log "no licenses/ in scribant-$RELEASE-x64.zip"; exit 2; }
PLUGIN_FILES=(plugins/gxsvc/scribant.dll plugins/gxusr/scribant.dll scribant-check/scribant-check.exe
    scribant-check/liborvokit.dll scribant-check/libglib-2.0-0.dll "${LICENSE_FILES[@]}")
ALL_FILES=(gxhost.exe libglib-2.0-0.dll libgmodule-2.0-0.dll liborvokit.dll "${PLUGIN_FILES[@]}")
# The package's own key and the guest agent's, in the 64-bit and the 32-bit view.
OWN_KEYS=('HKLM\SOFTWARE\Scribant Plug-in' 'HKLM\SOFTWARE\WOW6432Node\Scribant Plug-in')
AGENT_KEYS=('HKLM\SOFTWARE\Orvokit Guest Agent' 'HKLM\SOFTWARE\WOW6432Node\Orvokit Guest Agent')

failed=()
problem() {
    log "  FAIL: $*"
    step_ok=0
}
step() {
    step_name=$1
    step_ok=1
    log "$step_name"
}
end_step() { [ $step_ok = 1 ] || failed+=("$step_name"); }

runs=0
# msiexec EXPECTED-STATUS ARGS...: one msiexec run with its own verbose log.
msiexec() {
    local expected=$1 rc logfile
    shift
    runs=$((runs + 1))
    logfile=$WORK/msiexec-$runs.log
    w64 300 msiexec "$@" /qn /l*v "$(wl_z "$logfile")" >/dev/null 2>&1
    rc=$?
    # Wine hands on the low 8 bits of the Windows exit code.
    if [ "$rc" != $((expected % 256)) ]; then
        problem "msiexec $* exited with $rc, not $expected"
        if [ ! -s "$logfile" ]; then
            log "      (no log)"
        elif tr -d '\r' <"$logfile" | grep -qE 'Return value 3|error|Error|Note:'; then
            tr -d '\r' <"$logfile" | grep -E 'Return value 3|error|Error|Note:' | head -n 20 | sed 's/^/      /' >&2
        else
            # Nothing failed that the log says: how it ends.
            tr -d '\r' <"$logfile" | tail -n 12 | sed 's/^/      /' >&2
        fi
        return 1
    fi
}

# tree_is WINDIR FILE...: WINDIR holds exactly these files, as the package has them.
tree_is() {
    local dir listed expected file
    dir=$(wl_c "$1")
    shift
    listed=$( [ -d "$dir" ] && cd "$dir" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
    expected=$(printf '%s\n' "$@" | LC_ALL=C sort)
    if [ "$listed" != "$expected" ]; then
        problem "$(basename "$dir") holds:"$'\n'"${listed:-(nothing)}"$'\n'"      expected:"$'\n'"$expected"
        return 1
    fi
}

# same_as_zip WINDIR ARCH VERSION: every file is the zip's.
same_as_zip() {
    local dir file ref=$WORK/zip-$3-$2
    dir=$(wl_c "$1")
    for file in "${ALL_FILES[@]}"; do
        [ -f "$dir/$file" ] || continue
        cmp -s "$dir/$file" "$ref/$file" || problem "$1\\$file is not the package's $3 file"
    done
}

gone() {
    local dir
    dir=$(wl_c "$1")
    [ ! -e "$dir" ] || problem "left behind in $1:"$'\n'"$(cd "$dir" && find . | sed 's/^/      /')"
}

# reg_value KEY NAME: the data of a REG_SZ value, nothing when there is none.
reg_value() {
    w64 60 reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_SZ *//p"
}

# value_is KEY NAME DATA: the REG_SZ value holds DATA (none when DATA is empty).
value_is() {
    local found
    found=$(reg_value "$1" "$2")
    [ "$found" = "$3" ] || problem "$1 $2: '${found:-(none)}', expected '${3:-(none)}'"
}

# check_runs WINDIR: the installed scribant-check.exe below WINDIR runs and
# reports on both containers (0 or 1: the plug-in would work or decline).
check_runs() {
    local out rc
    out=$(w64 120 "$1\\$CHECK" --backend serial1 2>&1 | tr -d '\r')
    rc=${PIPESTATUS[0]}
    if { [ "$rc" != 0 ] && [ "$rc" != 1 ]; } || ! grep -q gxsvc <<<"$out" || ! grep -q gxusr <<<"$out"; then
        problem "$1\\$CHECK exited with $rc:"$'\n'"$(sed 's/^/      /' <<<"$out" | head -n 20)"
    fi
}

# The installed programs' entries of ours, one "{code}|||name" a line.
entries() { w64 60 uninstaller --list 2>/dev/null | tr -d '\r' | grep 'Scribant printing plug-in' || true; }

# entries_are NAME...: exactly one entry for each NAME.
entries_are() {
    local listed
    listed=$(entries | cut -d'|' -f4 | LC_ALL=C sort)
    [ "$listed" = "$(printf '%s\n' "$@" | LC_ALL=C sort)" ] ||
        problem "installed programs: ${listed:-none}, expected: $*"
}

for dist in "$DIST:$RELEASE" "$NEXT:$UPGRADE"; do
    for arch in x64 x86; do
        unzip -q "${dist%%:*}/scribant-${dist#*:}-$arch.zip" -d "$WORK/zip-${dist#*:}-$arch"
    done
done
msi() { wl_z "$1/scribant-$2-$3.msi"; }

# scenario 64|32 TREE: the default scenario with the gxhost.exe and plug-in
# of an installed tree (the scenario runner, tests/e2e, under Wine).
scenario() {
    SCRIBANT_WINE_ARCH=$1 SCRIBANT_WINE_TREE=$2 WINE64=$WINE64 WINE32=$WINE32 \
        timeout -k 10 600 "$RUNNER" --gtest_brief=1 \
        --gtest_filter='Scenarios/ScenarioTest.RunsAsExpected/default' 2>&1 | sed 's/^/    /' >&2
}
NAME64='Scribant printing plug-in (64-bit)' NAME32='Scribant printing plug-in (32-bit)'

step "1. the plug-in alone, with no guest agent and no folder: refused"
# 1603 at the launch condition; Wine logs its message in no log of a silent
# run: tests/release/check-packages.sh reads it from the package.
msiexec 1603 /i "$(msi "$DIST" "$RELEASE" x64)"
msiexec 1603 /i "$(msi "$DIST" "$RELEASE" x86)"
gone "$PF64"
gone "$PF32"
entries_are
end_step

step "2. the Host feature records its folder, where the plug-in alone finds a guest agent"
recorded=
if msiexec 0 /i "$(msi "$DIST" "$RELEASE" x64)" ADDLOCAL=Host "INSTALLDIR=$AGENT\\"; then
    tree_is "$AGENT" "${ALL_FILES[@]}" && same_as_zip "$AGENT" x64 "$RELEASE"
    value_is "${AGENT_KEYS[0]}" InstallPath "$AGENT\\"
    value_is "${AGENT_KEYS[1]}" InstallPath ""
    recorded=$(reg_value "${AGENT_KEYS[0]}" InstallPath)
    msiexec 0 /x "$(msi "$DIST" "$RELEASE" x64)" && gone "$AGENT"
    value_is "${AGENT_KEYS[0]}" InstallPath ""
fi
if [ -n "$recorded" ]; then
    # A guest agent as its installation leaves it: its folder, with a file
    # and plug-in folders of its own, and the record of the folder that the
    # Host feature wrote (in a .reg file, which keeps the trailing backslash).
    mkdir -p "$(wl_c "$AGENT")/plugins/gxsvc" "$(wl_c "$AGENT")/plugins/gxusr"
    printf 'agent\r\n' >"$(wl_c "$AGENT")/agent.txt"
    printf 'REGEDIT4\r\n\r\n[%s]\r\n"InstallPath"="%s"\r\n' \
        "${AGENT_KEYS[0]/HKLM/HKEY_LOCAL_MACHINE}" "${recorded//\\/\\\\}" >"$WORK/agent.reg"
    w64 60 reg import "$(wl_z "$WORK/agent.reg")" >/dev/null 2>&1 || problem "reg import of the agent's record failed"
    value_is "${AGENT_KEYS[0]}" InstallPath "$recorded"
    # The stand-in host is not installed over the agent's files.
    msiexec 1603 /i "$(msi "$DIST" "$RELEASE" x64)" ADDLOCAL=ALL
    tree_is "$AGENT" agent.txt
    entries_are
    if msiexec 0 /i "$(msi "$DIST" "$RELEASE" x64)"; then
        tree_is "$AGENT" agent.txt "${PLUGIN_FILES[@]}" && same_as_zip "$AGENT" x64 "$RELEASE"
        gone "$PF64"
        entries_are "$NAME64"
        value_is "${OWN_KEYS[0]}" InstallDir "$AGENT\\"
        # Beside a guest agent's files, without the host library or GLib there.
        check_runs "$AGENT"
        # The same folder, named otherwise: the 32-bit package is refused.
        msiexec 1603 /i "$(msi "$DIST" "$RELEASE" x86)" 'INSTALLDIR=c:\agent'
        tree_is "$AGENT" agent.txt "${PLUGIN_FILES[@]}" && same_as_zip "$AGENT" x64 "$RELEASE"
        entries_are "$NAME64"
        msiexec 0 /x "$(msi "$DIST" "$RELEASE" x64)"
        tree_is "$AGENT" agent.txt
        value_is "${AGENT_KEYS[0]}" InstallPath "$recorded"
        value_is "${OWN_KEYS[0]}" InstallDir ""
        entries_are
    fi
fi
rm -rf "$(wl_c "$AGENT")"
w64 60 reg delete "${AGENT_KEYS[0]}" /f >/dev/null 2>&1
end_step

step "3. x86 with every feature, x64 refused in its folder, then x64 with the Host feature in $AGENT"
msiexec 0 /i "$(msi "$DIST" "$RELEASE" x86)" ADDLOCAL=ALL &&
    tree_is "$PF32" "${ALL_FILES[@]}" && same_as_zip "$PF32" x86 "$RELEASE"
# Named without its trailing backslash.
msiexec 1603 /i "$(msi "$DIST" "$RELEASE" x64)" ADDLOCAL=Host "INSTALLDIR=$PF32"
tree_is "$PF32" "${ALL_FILES[@]}" && same_as_zip "$PF32" x86 "$RELEASE"
entries_are "$NAME32"
msiexec 0 /i "$(msi "$DIST" "$RELEASE" x64)" ADDLOCAL=Host "INSTALLDIR=$AGENT\\" &&
    tree_is "$AGENT" "${ALL_FILES[@]}" && same_as_zip "$AGENT" x64 "$RELEASE"
gone "$PF64"
entries_are "$NAME64" "$NAME32"
# Each package's folder in its own value, each host's in the agent's, each
# in its architecture's view.
value_is "${OWN_KEYS[0]}" InstallDir "$AGENT\\"
value_is "${OWN_KEYS[1]}" InstallDir "$PF32\\"
value_is "${AGENT_KEYS[0]}" InstallPath "$AGENT\\"
value_is "${AGENT_KEYS[1]}" InstallPath "$PF32\\"
end_step

step "4. the default scenario with the installed trees"
# The runner leaves the last scenario's state as it ends: what the plug-in
# wrote, for step 8.
scenario 32 "$PF32" || problem "32-bit, $PF32"
scenario 64 "$AGENT" || problem "64-bit, $AGENT"
# Nothing that the scenarios started still runs from the trees (or holds
# their files) when the next steps replace them.
wl_tool wait-gone 60 gxhost.exe scribant-check.exe SBAutoConnect.exe net.exe net1.exe >/dev/null ||
    problem "programs that the scenarios started still run"
components=$(wl_tool components | tr -d '\r')
[ -n "$components" ] || problem "the plug-in left no value of the printing components"
end_step

step "5. repair"
rm -f "$(wl_c "$AGENT")/plugins/gxsvc/scribant.dll"
printf 'damaged' >"$(wl_c "$AGENT")/gxhost.exe"
# What msiexec /fa does on Windows: Wine's msiexec /f reaches no installed
# product (1605 from a package's path, 1 from a product code).
msiexec 0 /i "$(msi "$DIST" "$RELEASE" x64)" REINSTALL=ALL REINSTALLMODE=amus &&
    tree_is "$AGENT" "${ALL_FILES[@]}" && same_as_zip "$AGENT" x64 "$RELEASE"
end_step

step "6. upgrade $RELEASE -> $UPGRADE"
# The features are named again: Windows carries them over to the upgrade
# (MigrateFeatureStates), Wine installs the default ones. The x64 upgrade
# stays in the folder of the installed version.
msiexec 0 /i "$(msi "$NEXT" "$UPGRADE" x64)" ADDLOCAL=ALL &&
    tree_is "$AGENT" "${ALL_FILES[@]}" && same_as_zip "$AGENT" x64 "$UPGRADE"
msiexec 0 /i "$(msi "$NEXT" "$UPGRADE" x86)" ADDLOCAL=ALL &&
    tree_is "$PF32" "${ALL_FILES[@]}" && same_as_zip "$PF32" x86 "$UPGRADE"
gone "$PF64"
"$TOP/tests/release/peInfo.py" version "$UPGRADE" "$(wl_c "$AGENT")/plugins/gxsvc/scribant.dll" \
    "$(wl_c "$PF32")/gxhost.exe" "$(wl_c "$AGENT")/scribant-check/scribant-check.exe" >&2 ||
    problem "the installed files are not $UPGRADE"
entries_are "$NAME64" "$NAME32"
end_step

step "7. $RELEASE over $UPGRADE: refused"
# 1603: the installation failed, here at its launch condition. Wine logs the
# condition's message in no log of a silent run: tests/release/check-packages.sh
# reads it from the package.
msiexec 1603 /i "$(msi "$DIST" "$RELEASE" x64)"
tree_is "$AGENT" "${ALL_FILES[@]}" && same_as_zip "$AGENT" x64 "$UPGRADE"
entries_are "$NAME64" "$NAME32"
end_step

step "8. uninstall"
msiexec 0 /x "$(msi "$NEXT" "$UPGRADE" x64)"
msiexec 0 /x "$(msi "$NEXT" "$UPGRADE" x86)"
gone "$PF64"
gone "$AGENT"
gone "$PF32"
entries_are
for key in "${OWN_KEYS[@]}" "${AGENT_KEYS[@]}"; do
    ! w64 60 reg query "$key" >/dev/null 2>&1 || problem "$key is left"
done
after=$(wl_tool components | tr -d '\r')
if [ "$after" != "$components" ]; then
    problem "the printing components' registry changed (- before, + after the uninstall)"
    diff <(echo "$components") <(echo "$after") | sed 's/^/      /' >&2
fi
end_step

if [ ${#failed[@]} -gt 0 ]; then
    log "FAILED: ${failed[*]} ($((SECONDS - start)) s)"
    exit 1
fi
log "the packages install, run, repair, upgrade and uninstall ($((SECONDS - start)) s)"
