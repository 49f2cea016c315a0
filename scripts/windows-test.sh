#!/usr/bin/env bash
# The Windows stage of scripts/test.sh: the 64-bit and 32-bit MinGW-w64
# builds (presets mingw64 and mingw32, tests included) and the Wine suite
# against a real Windows API.
#
#     scripts/windows-test.sh [--no-build]
#
#   1. installs what is missing: Wine (wine-setup.sh, as root), googletest's
#      source, and GLib for both architectures (build-glib-mingw.sh, cached in
#      ~/.cache/scribant-deps);
#   2. configures and builds both presets (tests included) and installs
#      each into a temporary tree (the package's layout); builds the scenario
#      runner (e2e_tests of the Linux preset default), which drives Wine from
#      outside;
#   3. creates a Wine prefix in a temporary folder (wineboot -i once), keeps
#      one persistent wineserver for the whole run, installs both trees and
#      the test programs into it (tests/wine/wine-lib.sh);
#   4. runs there, with Wine's debug output off and no display:
#        - machine_tests.exe of each build (the simulated machine's Windows
#          behaviours of tests/winsim against the real API),
#        - logic_tests.exe of each build (the tables of tests/logic that run
#          against a real registry and DOS device table),
#        - faults_tests.exe of each build (the fault sweep, its faults
#          injected by the fault layer above the real calls),
#        - every scenario of tests/scenarios for wine, with the 64-bit build
#          and with the 32-bit build (WOW64: the values must land in the
#          64-bit view): e2e_tests with SCRIBANT_WINE_ARCH=64 and 32; for
#          some of them scribant-check.exe first, which must change nothing
#          and plan what the run then does;
#   5. checks the release (outside that prefix):
#        - scripts/check-mingw-outputs.sh on both builds and both installed
#          trees: the plug-in's one export, its imports, its size, no C++
#          runtime or unwinder in it, one C runtime with GLib;
#        - scripts/package.sh, signed with a throwaway certificate
#          (tests/release/test-ca.sh), and again unsigned as the next patch
#          version; tests/release/check-packages.sh reads both back (layout,
#          version resources, debug links, signatures, a changed byte);
#        - tests/release/reproducible.sh: a second build elsewhere gives the
#          same binaries and packages;
#        - tests/wine/msi-test.sh: the packages under msiexec in a prefix of
#          their own (install, run, repair, upgrade, downgrade, uninstall).
#        - tests/wine/nonascii-test.sh: the installed trees, and the 64-bit
#          MSI, in folders named outside ASCII (C:\Café\, a Japanese name),
#          with --vm-config and --log there too, in a prefix of their own.
#   At the end, whatever the outcome, the wineserver is stopped and the
#   folder removed.
#
# Each scenario starts from a reset prefix (winetool reset): the
# service stopped and deleted, the printing components' keys deleted in both
# views, every COM name undefined (Wine predefines COM1 from
# dosdevices/com1), the logs removed, and all of it checked. A reset takes
# well under a second, whereas a new prefix costs a wineboot (some 10 s) and
# 1.3 GB of copied DLLs; the reset is checked, so leftovers fail the run
# rather than leak into the next scenario.
#
# --no-build uses the build trees as they are.

set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
TOP=$(dirname "$HERE")
cd "$TOP"
# shellcheck source-path=SCRIPTDIR/.. source=tests/wine/wine-lib.sh
. "$TOP/tests/wine/wine-lib.sh"

build=1
case "${1:-}" in
    "") ;;
    --no-build) build=0 ;;
    *) echo "usage: $0 [--no-build]" >&2; exit 2 ;;
esac

log() { printf '[windows-test] %s\n' "$*" >&2; }
die() {
    log "error: $*"
    exit 1
}
stage_start=$SECONDS
elapsed() { echo "$((SECONDS - stage_start)) s"; }

# --- 1. What is missing ------------------------------------------------------

if [ $build = 1 ]; then
    if ! wl_find_loaders 2>/dev/null; then
        [ "$(id -u)" = 0 ] || die "Wine is missing: run scripts/wine-setup.sh as root"
        "$HERE/wine-setup.sh"
    fi
    if [ ! -f /usr/src/googletest/CMakeLists.txt ]; then
        [ "$(id -u)" = 0 ] || die "googletest's source is missing: scripts/apt-deps.sh windows (as root)"
        "$HERE/apt-deps.sh" windows
    fi
    # The release's tools and the readers of its packages.
    "$HERE/apt-deps.sh" release-check || die "the release's tools are missing"
    # Built once, then reused from the cache. The tests may run on GLib built
    # from an older source revision when a mirror lacks the newest one (the
    # build's last line, on stderr, names the revision used and the one
    # missed, and so does the bill of materials of the test release); a
    # release built alone with scripts/package.sh refuses it unless told.
    export SCRIBANT_DEPS_ALLOW_OLDER=${SCRIBANT_DEPS_ALLOW_OLDER:-1}
    "$HERE/build-glib-mingw.sh" x86_64 i686 >/dev/null || die "GLib for Windows cannot be built"
    log "dependencies ready ($(elapsed))"
fi
wl_find_loaders || die "Wine is not installed (scripts/wine-setup.sh)"

# The locales whose rows run under Wine, each with its ANSI code page.
SCRIBANT_LOCALES="en_US:1252 de_DE:1252 fr_FR:1252 pl_PL:1250 ru_RU:1251 el_GR:1253 tr_TR:1254
ja_JP:932 zh_CN:936 ko_KR:949 zh_TW:950"
# Wine takes its locale from LC_ALL: each must be generated (the locales package).
missing_locales() {
    local entry available
    available=$(locale -a 2>/dev/null | tr '[:upper:]' '[:lower:]' | sed 's/utf-8$/utf8/')
    for entry in $SCRIBANT_LOCALES; do
        grep -qx "$(printf '%s.utf8' "${entry%:*}" | tr '[:upper:]' '[:lower:]')" <<<"$available" ||
            printf '%s ' "${entry%:*}"
    done
}
if [ $build = 1 ] && [ -n "$(missing_locales)" ]; then
    [ "$(id -u)" = 0 ] || die "locales missing: $(missing_locales)(as root: scripts/apt-deps.sh locales, then locale-gen)"
    "$HERE/apt-deps.sh" locales || die "the locales package cannot be installed"
    for locale in $(missing_locales); do
        sed -i "s/^# *\($locale\.UTF-8 UTF-8\)/\1/" /etc/locale.gen
        grep -qx "$locale.UTF-8 UTF-8" /etc/locale.gen || echo "$locale.UTF-8 UTF-8" >>/etc/locale.gen
    done
    locale-gen >/dev/null || die "locale-gen failed"
fi
[ -z "$(missing_locales)" ] || die "locales missing: $(missing_locales)"

# --- 2. Both builds ----------------------------------------------------------

wl_work_folder scribant-windows-test

for preset in mingw64 mingw32; do
    if [ $build = 1 ]; then
        cmake --preset "$preset" >"$WORK/configure-$preset.log" 2>&1 || {
            tail -n 30 "$WORK/configure-$preset.log" >&2
            die "configuring $preset failed"
        }
        cmake --build --preset "$preset" || die "building $preset failed"
    fi
    [ -f "build/$preset/bin/logic_tests.exe" ] || die "build/$preset has no tests: build it with SCRIBANT_TESTS=ON"
    cmake --install "build/$preset" --prefix "$WORK/$preset" >/dev/null
    cp "build/$preset/bin/logic_tests.exe" "build/$preset/bin/machine_tests.exe" \
        "build/$preset/bin/faults_tests.exe" "$WORK/$preset/"
done
log "both builds installed ($(elapsed))"
if [ $build = 1 ]; then
    { cmake --preset default && cmake --build --preset default --target e2e_tests; } \
        >"$WORK/runner.log" 2>&1 || {
        tail -n 30 "$WORK/runner.log" >&2
        die "building the scenario runner (preset default, e2e_tests) failed"
    }
fi
RUNNER=build/default/bin/e2e_tests
[ -x "$RUNNER" ] || die "no scenario runner: $RUNNER"
log "scenario runner built ($(elapsed))"

# --- 3. The prefix -----------------------------------------------------------

wl_environment
wl_create_prefix "$WORK" || die "no Wine prefix"
wl_install "$WORK/mingw64" "$WORK/mingw32" build/mingw64/bin

# --- 4. The suite ------------------------------------------------------------

# run_tests RUN PROGRAM ARGS...: a test program under Wine (RUN: w64 or w32),
# its output indented on standard error. Under load, Wine now and then fails
# to start a program at all: a failure with no output (a test program prints
# before anything else) is tried again, twice at most, and said.
run_tests() {
    local run=$1 out status attempt
    shift
    for attempt in 1 2 3; do
        out=$(mktemp "$WORK/tests-XXXXXX.log")
        status=0
        $run 300 "$@" >"$out" 2>&1 || status=$?
        tr -d '\r' <"$out" | sed 's/^/    /' >&2
        if [ "$status" = 0 ] || [ -s "$out" ] || [ "$attempt" = 3 ]; then
            rm -f "$out"
            return "$status"
        fi
        rm -f "$out"
        log "$1 ended with status $status and no output: Wine did not start it (attempt $attempt of 3)"
    done
}

failed=()
for arch in 64 32; do
    tree='C:\scribant-test\x64' run=w64
    [ $arch = 32 ] && tree='C:\scribant-test\x86' run=w32
    for tests in machine_tests logic_tests faults_tests; do
        wl_reset || die "the prefix cannot be reset"
        log "$tests.exe, $arch-bit"
        # The rows of each locale run below, in their own locale.
        filter=
        [ $tests = machine_tests ] && filter='--gtest_filter=-Locales/*'
        if ! run_tests $run "$tree\\$tests.exe" --gtest_brief=1 ${filter:+"$filter"}; then
            failed+=("$tests.exe ($arch-bit)")
        fi
    done
done
# Each locale (LC_ALL for Wine; its ANSI code page after the colon): the
# machine tables' rows of its languages and of its code page's conversions,
# and the logic's rows of its code page (the double-byte cases); the rows of
# Windows-1252 ran above, in the C locale.
locales_start=$SECONDS
for entry in $SCRIBANT_LOCALES; do
    locale=${entry%:*} codePage=${entry#*:}
    machine="Locales/*/$locale" logic=
    if [ "$codePage" != 1252 ]; then
        machine+=":CodePages/*/cp${codePage}_*"
        logic="*/cp${codePage}*"
    fi
    for arch in 64 32; do
        tree='C:\scribant-test\x64' run=w64
        [ $arch = 32 ] && tree='C:\scribant-test\x86' run=w32
        wl_reset || die "the prefix cannot be reset"
        log "$locale ($codePage): machine_tests.exe${logic:+ and logic_tests.exe}, $arch-bit"
        for tests in machine_tests logic_tests; do
            filter=$machine
            [ $tests = logic_tests ] && filter=$logic
            [ -n "$filter" ] || continue
            if ! LC_ALL=$locale.UTF-8 run_tests $run "$tree\\$tests.exe" --gtest_brief=1 \
                "--gtest_filter=$filter"; then
                failed+=("$tests.exe in $locale ($arch-bit)")
            fi
        done
    done
done
log "the locales' rows took $((SECONDS - locales_start)) s"
for arch in 64 32; do
    log "scenarios, $arch-bit"
    if ! SCRIBANT_WINE_ARCH=$arch WINE64=$WINE64 WINE32=$WINE32 timeout -k 10 1200 "$RUNNER" \
        --gtest_brief=1 2>&1 | sed 's/^/    /' >&2; then
        failed+=("scenarios ($arch-bit)")
    fi
done
wl_reset >/dev/null 2>&1 || true

log "the Wine suite is done ($(elapsed))"

# --- 5. The release ----------------------------------------------------------

for preset in mingw64 mingw32; do
    arch=x86_64
    [ $preset = mingw32 ] && arch=i686
    glib=$("$HERE/build-glib-mingw.sh" --print-prefix $arch)/bin
    "$HERE/check-mingw-outputs.sh" "build/$preset/bin" "$glib" >&2 || failed+=("binaries of $preset")
    "$HERE/check-mingw-outputs.sh" --installed "$WORK/$preset" >&2 || failed+=("installed tree of $preset")
done

read -r release <build/mingw64/scribant-version.txt
IFS=. read -r major minor patch <<<"$release"
next=$major.$minor.$((patch + 1))
password="test-$RANDOM$RANDOM"
SCRIBANT_SIGN_PASSWORD=$password "$TOP/tests/release/test-ca.sh" "$WORK/ca" || die "no test certificate"
# The next version first, so that the build folders end on the release.
env -u SCRIBANT_SIGN_PKCS12 -u SCRIBANT_SIGN_PASSWORD \
    "$HERE/package.sh" --version "$next" --out "$WORK/dist-next" || die "packaging $next failed"
SCRIBANT_SIGN_PKCS12=$WORK/ca/signer.p12 SCRIBANT_SIGN_PASSWORD=$password \
    "$HERE/package.sh" --out "$WORK/dist" || die "packaging $release failed"
"$TOP/tests/release/check-packages.sh" "$WORK/dist" "$release" "$WORK/ca/ca.pem" || failed+=("packages of $release")
"$TOP/tests/release/check-packages.sh" "$WORK/dist-next" "$next" || failed+=("packages of $next")
"$TOP/tests/release/reproducible.sh" || failed+=("reproducible build")
SCRIBANT_SCENARIO_RUNNER=$TOP/$RUNNER "$TOP/tests/wine/msi-test.sh" "$WORK/dist" "$WORK/dist-next" \
    build/mingw64/bin || failed+=("MSI under Wine")
SCRIBANT_SCENARIO_RUNNER=$TOP/$RUNNER "$TOP/tests/wine/nonascii-test.sh" "$WORK/mingw64" \
    "$WORK/mingw32" build/mingw64/bin "$WORK/dist" || failed+=("folders named outside ASCII under Wine")

if [ ${#failed[@]} -gt 0 ]; then
    log "FAILED: ${failed[*]} ($(elapsed))"
    exit 1
fi
log "the Wine suite and the release passed ($(elapsed))"
