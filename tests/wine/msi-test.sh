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
#   1. x86, defaults: the plug-in alone in the 32-bit Program Files; uninstall
#      leaves nothing;
#   2. x86 with INSTALLDIR=C:\Agent\ ADDLOCAL=ALL and x64 with ADDLOCAL=Host
#      (the plug-in comes with every feature): the whole tree in C:\Agent and
#      in the 64-bit Program Files, byte for byte the zip's, and each
#      package's folder in its own registry value;
#   3. the default scenario with each installed gxhost.exe and its installed
#      plug-in, checked first by the installed scribant-check.exe (the
#      scenario runner of tests/e2e, SCRIBANT_WINE_TREE);
#   4. repair (REINSTALL=ALL REINSTALLMODE=amus, what msiexec /fa does): a
#      deleted plug-in and a damaged host are back;
#   5. upgrade to NEXT: the new version in place (the x86 one in the folder
#      that the installed version remembers), one entry per package in the
#      installed programs;
#   6. the release again: refused (1603), nothing changed;
#   7. uninstall: no file, folder, registry key or installed-programs entry of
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
# The licence texts go with the plug-in: those the release's zip holds.
mapfile -t LICENSE_FILES < <(unzip -Z1 "$DIST/scribant-$RELEASE-x64.zip" | sed -n 's|^\(.*/\)\{0,1\}\(licenses/[^/]\{1,\}\)$|\2|p')
[ ${#LICENSE_FILES[@]} -gt 0 ] || { log "no licenses/ in scribant-$RELEASE-x64.zip"; exit 2; }
PLUGIN_FILES=(plugins/gxsvc/scribant.dll plugins/gxusr/scribant.dll scribant-check.exe "${LICENSE_FILES[@]}")
ALL_FILES=(gxhost.exe libglib-2.0-0.dll libgmodule-2.0-0.dll liborvokit.dll "${PLUGIN_FILES[@]}")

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
        [ -f "$logfile" ] && tr -d '\r' <"$logfile" |
            grep -E 'Return value 3|error|Error|Note:' | head -n 20 | sed 's/^/      /' >&2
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
    local dir file ref=$WORK/zip-$3-$2/scribant-$3-$2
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

step "1. x86 with the defaults, then uninstalled"
if msiexec 0 /i "$(msi "$DIST" "$RELEASE" x86)"; then
    tree_is "$PF32" "${PLUGIN_FILES[@]}"
    same_as_zip "$PF32" x86 "$RELEASE"
    gone "$PF64"
    entries_are "$NAME32"
    msiexec 0 /x "$(msi "$DIST" "$RELEASE" x86)" && gone "$PF32"
    entries_are
fi
end_step

step "2. x86 into $AGENT with every feature, x64 with the Host feature"
msiexec 0 /i "$(msi "$DIST" "$RELEASE" x86)" "INSTALLDIR=$AGENT\\" ADDLOCAL=ALL &&
    tree_is "$AGENT" "${ALL_FILES[@]}" && same_as_zip "$AGENT" x86 "$RELEASE"
msiexec 0 /i "$(msi "$DIST" "$RELEASE" x64)" ADDLOCAL=Host &&
    tree_is "$PF64" "${ALL_FILES[@]}" && same_as_zip "$PF64" x64 "$RELEASE"
gone "$PF32"
entries_are "$NAME64" "$NAME32"
# The package's own value, each in its architecture's view.
for key in 'HKLM\SOFTWARE\Scribant Plug-in' 'HKLM\SOFTWARE\WOW6432Node\Scribant Plug-in'; do
    w64 60 reg query "$key" /v InstallDir 2>/dev/null | tr -d '\r' | grep -q 'REG_SZ' ||
        problem "no InstallDir in $key"
done
end_step

step "3. the default scenario with the installed trees"
# The runner leaves the last scenario's state as it ends: what the plug-in
# wrote, for step 7.
scenario 32 "$AGENT" || problem "32-bit, $AGENT"
scenario 64 "$PF64" || problem "64-bit, $PF64"
components=$(wl_tool components | tr -d '\r')
[ -n "$components" ] || problem "the plug-in left no value of the printing components"
end_step

step "4. repair"
rm -f "$(wl_c "$PF64")/plugins/gxsvc/scribant.dll"
printf 'damaged' >"$(wl_c "$PF64")/gxhost.exe"
# What msiexec /fa does on Windows: Wine's msiexec /f reaches no installed
# product (1605 from a package's path, 1 from a product code).
msiexec 0 /i "$(msi "$DIST" "$RELEASE" x64)" REINSTALL=ALL REINSTALLMODE=amus &&
    tree_is "$PF64" "${ALL_FILES[@]}" && same_as_zip "$PF64" x64 "$RELEASE"
end_step

step "5. upgrade $RELEASE -> $UPGRADE"
# The features are named again: Windows carries them over to the upgrade
# (MigrateFeatureStates), Wine installs the default ones. The x86 upgrade
# stays in the folder of the installed version.
msiexec 0 /i "$(msi "$NEXT" "$UPGRADE" x64)" ADDLOCAL=ALL &&
    tree_is "$PF64" "${ALL_FILES[@]}" && same_as_zip "$PF64" x64 "$UPGRADE"
msiexec 0 /i "$(msi "$NEXT" "$UPGRADE" x86)" ADDLOCAL=ALL &&
    tree_is "$AGENT" "${ALL_FILES[@]}" && same_as_zip "$AGENT" x86 "$UPGRADE"
gone "$PF32"
"$TOP/tests/release/peInfo.py" version "$UPGRADE" "$(wl_c "$PF64")/plugins/gxsvc/scribant.dll" \
    "$(wl_c "$AGENT")/gxhost.exe" >&2 || problem "the installed files are not $UPGRADE"
entries_are "$NAME64" "$NAME32"
end_step

step "6. $RELEASE over $UPGRADE: refused"
# 1603: the installation failed, here at its launch condition. Wine logs the
# condition's message in no log of a silent run: tests/release/check-packages.sh
# reads it from the package.
msiexec 1603 /i "$(msi "$DIST" "$RELEASE" x64)"
tree_is "$PF64" "${ALL_FILES[@]}" && same_as_zip "$PF64" x64 "$UPGRADE"
entries_are "$NAME64" "$NAME32"
end_step

step "7. uninstall"
msiexec 0 /x "$(msi "$NEXT" "$UPGRADE" x64)"
msiexec 0 /x "$(msi "$NEXT" "$UPGRADE" x86)"
gone "$PF64"
gone "$AGENT"
gone "$PF32"
entries_are
for key in 'HKLM\SOFTWARE\Scribant Plug-in' 'HKLM\SOFTWARE\WOW6432Node\Scribant Plug-in'; do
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
