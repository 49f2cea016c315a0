# shellcheck shell=bash
# Sourced by scripts/windows-test.sh: the Wine prefix of a test run and the
# calls into it. The scenario runner (tests/e2e, SCRIBANT_WINE_ARCH) plays
# the scenarios in such a prefix.
#
# Layout inside the prefix (C: is $WINEPREFIX/drive_c):
#   C:\scribant-test\x64, C:\scribant-test\x86
#                     the installed 64-bit and 32-bit trees (gxhost.exe, its
#                     DLLs, plugins\gxsvc\scribant.dll, plugins\gxusr\...) and
#                     each build's logic_tests.exe and machine_tests.exe
#   C:\scribant-test\winetool.exe, autoConnService.exe
#                     the runner's tool and the stand-in autoconnect service
#   C:\Program Files\Scribant\SBAutoConnect.exe
#                     the recorder: appends its command line to
#                     C:\scribant-test\processes.log
#   C:\scribant-test\service.log
#                     one line "started" each time the service starts
#   C:\scribant-test\run\
#                     the current scenario's logs and files
#
# Every Wine call has a timeout; states are waited for by polling against a
# deadline.

wl_log() { printf '[wine] %s\n' "$*" >&2; }

wl_find_loaders() {
    WINE64=${WINE64:-$(command -v wine64 || echo /usr/lib/wine/wine64)}
    WINE32=${WINE32:-/usr/lib/wine/wine}
    WINESERVER=${WINESERVER:-$(command -v wineserver || echo /usr/lib/wine/wineserver64)}
    [ -x "$WINE64" ] || { wl_log "no wine64 loader ($WINE64)"; return 1; }
    [ -x "$WINE32" ] || { wl_log "no 32-bit wine loader ($WINE32): wine32:i386 missing"; return 1; }
    [ -x "$WINESERVER" ] || { wl_log "no wineserver"; return 1; }
}

wl_environment() {
    export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    # The C locale: Wine reports English (United States) as the user's language
    # and Windows-1252 as the ANSI code page; in its UTF-8 form, so that Wine
    # can name files outside ASCII (in the C locale it cannot create them).
    export LC_ALL=C.UTF-8
    unset LANGUAGE
    unset DISPLAY WAYLAND_DISPLAY
}

# wl_c PATH: the Linux path of a path on drive C: (C:\a\b -> $WINEPREFIX/drive_c/a/b).
wl_c() {
    local rest=${1#C:\\}
    printf '%s/drive_c/%s' "$WINEPREFIX" "${rest//\\//}"
}

# wl_z PATH: a Linux path as Windows programs in the prefix see it.
wl_z() {
    local path
    path=$(readlink -f "$1")
    printf 'Z:%s' "${path//\//\\}"
}

# w64 SECONDS PROGRAM ARGS...: a 64-bit Windows program, its input closed.
w64() {
    local seconds=$1
    shift
    timeout -k 5 "$seconds" "$WINE64" "$@" </dev/null
}

# w32 SECONDS PROGRAM ARGS...: the same with the 32-bit loader.
w32() {
    local seconds=$1
    shift
    timeout -k 5 "$seconds" "$WINE32" "$@" </dev/null
}

wl_tool() {
    w64 60 'C:\scribant-test\winetool.exe' "$@"
}

# wl_create_prefix DIR: a new prefix in DIR/prefix, booted once, with a
# wineserver that stays until wl_stop_prefix.
wl_create_prefix() {
    export WINEPREFIX="$1/prefix"
    local start=$SECONDS
    timeout -k 10 600 "$WINE64" wineboot -i </dev/null >"$1/wineboot.log" 2>&1 || {
        sed 's/^/    /' "$1/wineboot.log" >&2
        wl_log "wineboot failed"
        return 1
    }
    # The server that wineboot started ends first; the next one is persistent:
    # the DOS device definitions live as long as it does.
    timeout 60 "$WINESERVER" -w || true
    timeout 60 "$WINESERVER" -p || { wl_log "wineserver -p failed"; return 1; }
    wl_log "prefix $WINEPREFIX ready in $((SECONDS - start)) s"
}

wl_stop_prefix() {
    [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ] || return 0
    timeout 60 "$WINESERVER" -k 2>/dev/null || true
    timeout 60 "$WINESERVER" -w 2>/dev/null || true
}

# wl_work_folder NAME: sets WORK to a new temporary folder of the caller's
# own, and on exit, whatever the outcome, stops the prefix's wineserver and
# removes the folder.
wl_work_folder() {
    WORK=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
    trap wl__clean_up EXIT
    trap 'exit 130' INT TERM
}

wl__clean_up() {
    local rc=$?
    wl_stop_prefix
    rm -rf "$WORK"
    exit $rc
}

# wl_install TREE64 TREE32 TOOLS64: copies the installed trees and the test
# programs (from the 64-bit build's bin folder TOOLS64) into the prefix.
wl_install() {
    local base
    base=$(wl_c 'C:\scribant-test')
    wl_install_tools "$3"
    cp -a "$1" "$base/x64"
    cp -a "$2" "$base/x86"
}

# wl_install_tools TOOLS64: the test programs alone.
wl_install_tools() {
    local tools=$1 base
    base=$(wl_c 'C:\scribant-test')
    mkdir -p "$base/run" "$(wl_c 'C:\Program Files\Scribant')"
    cp "$tools/winetool.exe" "$tools/autoConnService.exe" "$base/"
    cp "$tools/SBAutoConnect.exe" "$(wl_c 'C:\Program Files\Scribant')/"
}

# wl_reset: the state before a run: no service, none of the printing
# components' keys, no COM name, no logs; each part is checked.
wl_reset() {
    wl_tool reset
}

# Steps of a test script: wl_step NAME starts one, wl_problem WHAT fails it
# (and says so), wl_end_step records it in WL_FAILED when it failed.
WL_FAILED=()
wl_step() {
    wl__step_name=$1
    wl__step_ok=1
    wl_log "$wl__step_name"
}
wl_problem() {
    wl_log "  FAIL: $*"
    wl__step_ok=0
}
wl_end_step() { [ "$wl__step_ok" = 1 ] || WL_FAILED+=("$wl__step_name"); }

# wl_scenario 64|32 TREE RUNNER: the default scenario with the programs of
# the installed tree TREE (a Windows path), played by the scenario runner.
wl_scenario() {
    SCRIBANT_WINE_ARCH=$1 SCRIBANT_WINE_TREE=$2 WINE64=$WINE64 WINE32=$WINE32 \
        timeout -k 10 600 "$3" --gtest_brief=1 \
        --gtest_filter='Scenarios/ScenarioTest.RunsAsExpected/default' 2>&1 | sed 's/^/    /' >&2
}
