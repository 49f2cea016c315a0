#!/usr/bin/env bash
# The Windows programs in folders named outside ASCII, under Wine, in a
# fresh prefix of a temporary folder of their own:
#
#     tests/wine/nonascii-test.sh TREE64 TREE32 TOOLS64 DIST
#
# TREE64 and TREE32 are the installed trees of both builds, TOOLS64 the
# 64-bit build's bin folder (winetool.exe, the stand-in service and the
# recorder), DIST the release's packages (scripts/package.sh).
#
# The prefix's ANSI code page is 1252: "é" is one of its characters, the
# Japanese ones are not, so an ANSI command line turns them into "?".
#
#   1. the trees copied into C:\Café\x64 and C:\日本語\x86: the default
#      scenario with each tree's gxhost.exe and plug-in (the plug-in loaded
#      from that folder by --plugin, beside its DLLs), checked first by the
#      tree's scribant-check.exe (the scenario runner of tests/e2e,
#      SCRIBANT_WINE_TREE);
#   2. gxhost.exe of each tree with --vm-config and --log in such folders:
#      its exit status, and the text log whole, in UTF-8; scribant-check.exe
#      with the same --vm-config;
#   3. the 64-bit MSI installed with INSTALLDIR=C:\Agent Café 日本\ and every
#      feature: the default scenario with the installed tree, then
#      uninstalled, nothing left.
#
# The scenario runner is SCRIBANT_SCENARIO_RUNNER, by default the Linux
# build's build/default/bin/e2e_tests. Exit status 0 when every step passed,
# 1 otherwise.

set -uo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
TOP=$(cd "$HERE/../.." && pwd)
# shellcheck source-path=SCRIPTDIR source=wine-lib.sh
. "$HERE/wine-lib.sh"

[ $# = 4 ] || {
    echo "usage: $0 TREE64 TREE32 TOOLS64 DIST" >&2
    exit 2
}
TREE64=$(cd "$1" && pwd) TREE32=$(cd "$2" && pwd) TOOLS=$3 DIST=$(cd "$4" && pwd)
RUNNER=${SCRIBANT_SCENARIO_RUNNER:-$TOP/build/default/bin/e2e_tests}
[ -x "$RUNNER" ] || { echo "$0: no scenario runner: $RUNNER" >&2; exit 2; }

log() { printf '[nonascii-test] %s\n' "$*" >&2; }

wl_find_loaders || exit 2
wl_environment
wl_work_folder scribant-nonascii-test

start=$SECONDS
wl_create_prefix "$WORK" || exit 1
wl_install_tools "$TOOLS"
# The prefix's services start with this first program, its output closed: a
# service that kept a pipe of the scenario runner open would hold the runner.
wl_reset >/dev/null 2>&1 || { log "the prefix cannot be reset"; exit 1; }

# The text log's records without their timestamps.
records() { tr -d '\r' <"$1" | sed -E 's/^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z //'; }

declare -A TREES=([64]='C:\Café\x64' [32]='C:\日本語\x86')
mkdir -p "$(wl_c 'C:\Café')" "$(wl_c 'C:\日本語')"
cp -a "$TREE64" "$(wl_c "${TREES[64]}")"
cp -a "$TREE32" "$(wl_c "${TREES[32]}")"

wl_step "1. the default scenario from ${TREES[64]} and ${TREES[32]}"
for arch in 64 32; do
    wl_scenario "$arch" "${TREES[$arch]}" "$RUNNER" || wl_problem "$arch-bit, ${TREES[$arch]}"
done
wl_end_step

wl_step "2. --vm-config and --log in folders named outside ASCII"
CONF_DIR='C:\設定 Ω' LOG_DIR='C:\Café\ログ'
mkdir -p "$(wl_c "$CONF_DIR")" "$(wl_c "$LOG_DIR")"
# A backend without a COM port: the plug-in reads the key, then declines.
printf '# Café\nvprint.scribantBackend = "serial3"\n' >"$(wl_c "$CONF_DIR\\vm é.conf")"
for arch in 64 32; do
    tree=${TREES[$arch]} run=w64
    [ $arch = 32 ] && run=w32
    hostlog="$LOG_DIR\\gxsvc $arch.log"
    wl_reset >/dev/null || wl_problem "the prefix cannot be reset"
    $run 120 "$tree\\gxhost.exe" --container gxsvc --plugin "$tree\\plugins\\gxsvc\\scribant.dll" \
        --vm-config "$CONF_DIR\\vm é.conf" --in-vm --log "$hostlog" --run-for 0.3 \
        >"$WORK/gxhost-$arch.out" 2>&1
    rc=$?
    [ $rc = 0 ] || wl_problem "$arch-bit gxhost.exe exited with $rc: $(tr -d '\r' <"$WORK/gxhost-$arch.out")"
    # The log is UTF-8; a backslash before "x64" or "x86" is doubled, as an escape "\xNN" reads.
    shown=$(printf '%s' "$tree" | sed 's/\\x\([0-9a-f][0-9a-f]\)/\\\\x\1/g')
    expected="gxsvc scribant: VPrint: Configured backend: serial3
gxsvc scribant: VPrint: Backend matches serial port 3
gxsvc scribant: VPrint: Guest OS has no matching COM port.
gxsvc scribant: OS has no COM port configured for serial3
gxsvc gxhost: loaded plug-in $shown\\plugins\\gxsvc\\scribant.dll: declined
gxsvc gxhost: container gxsvc: stopping (run-for)
gxsvc gxhost: container gxsvc: emitting orv_shutdown
gxsvc gxhost: container gxsvc: stopped"
    file=$(wl_c "$hostlog")
    if [ ! -f "$file" ]; then
        wl_problem "$arch-bit gxhost.exe wrote no log $hostlog"
    elif [ "$(records "$file")" != "$expected" ]; then
        wl_problem "$arch-bit gxhost.exe's log (- expected, + written):"$'\n'"$(diff <(echo "$expected") <(records "$file") | sed 's/^/      /')"
    fi
    $run 120 "$tree\\scribant-check\\scribant-check.exe" --vm-config "$CONF_DIR\\vm é.conf" --container gxsvc \
        >"$WORK/check-$arch.out" 2>"$WORK/check-$arch.err"
    rc=$?
    # 1: the plug-in would decline, for the reason the run gave.
    if [ $rc != 1 ] || [ -s "$WORK/check-$arch.err" ] ||
        ! tr -d '\r' <"$WORK/check-$arch.out" | grep -q 'OS has no COM port configured for serial3'; then
        wl_problem "$arch-bit scribant-check.exe exited with $rc:"$'\n'"$(tr -d '\r' <"$WORK/check-$arch.err" "$WORK/check-$arch.out" | sed 's/^/      /')"
    fi
done
wl_end_step

wl_step "3. the 64-bit MSI into a folder named outside ASCII"
AGENT='C:\Agent Café 日本'
msi=
for found in "$DIST"/scribant-*-x64.msi; do
    [ -f "$found" ] && msi=$found && break
done
if [ -z "$msi" ]; then
    wl_problem "no 64-bit MSI in $DIST"
elif w64 300 msiexec /i "$(wl_z "$msi")" "INSTALLDIR=$AGENT\\" ADDLOCAL=ALL /qn \
    /l*v "$(wl_z "$WORK/install.log")" >/dev/null 2>&1; then
    [ -f "$(wl_c "$AGENT")/gxhost.exe" ] || wl_problem "no gxhost.exe in $AGENT"
    wl_scenario 64 "$AGENT" "$RUNNER" || wl_problem "64-bit, installed in $AGENT"
    w64 300 msiexec /x "$(wl_z "$msi")" /qn /l*v "$(wl_z "$WORK/uninstall.log")" >/dev/null 2>&1 ||
        wl_problem "the uninstall failed"
    [ ! -e "$(wl_c "$AGENT")" ] || wl_problem "left behind in $AGENT: $(cd "$(wl_c "$AGENT")" && find .)"
else
    wl_problem "msiexec /i into $AGENT failed"
    tr -d '\r' <"$WORK/install.log" | grep -E 'Return value 3|error|Error' | head -n 20 |
        sed 's/^/      /' >&2
fi
wl_end_step

if [ ${#WL_FAILED[@]} -gt 0 ]; then
    log "FAILED: ${WL_FAILED[*]} ($((SECONDS - start)) s)"
    exit 1
fi
log "the programs work from folders named outside ASCII ($((SECONDS - start)) s)"
