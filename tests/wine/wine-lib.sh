# shellcheck shell=bash
# Shared by scripts/windows-test.sh and tests/wine/run-scenarios.sh (sourced):
# the Wine prefix of a test run and the calls into it.
#
# Layout inside the prefix (C: is $WINEPREFIX/drive_c):
#   C:\scribant-test\x64, C:\scribant-test\x86
#                     the installed 64-bit and 32-bit trees (gxhost.exe, its
#                     DLLs, plugins\gxsvc\scribant.dll, plugins\gxusr\...) and
#                     each build's logic_tests.exe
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

WL_SERVICE=SBAutoConnSvc
# The printing components' keys (below HKLM) that a run may touch, in the
# 64-bit view and where a 32-bit build would be redirected to.
WL_ROOTS=(
    'SOFTWARE\Scribant'
    'SYSTEM\CurrentControlSet\Control\Print\Monitors\Scribant Print Port Monitor For Corvane'
    'SOFTWARE\WOW6432Node\Scribant'
)
# Where the expected registry of a scenario is imported for comparison.
WL_EXPECTED_ROOT='SOFTWARE\ScribantExpected'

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

# wl_service_state: the service's state name, or absent.
wl_service_state() {
    wl_tool service "$WL_SERVICE" | tr -d '\r'
}

# wl_wait_service STATE SECONDS
wl_wait_service() {
    local state
    state=$(wl_tool service "$WL_SERVICE" "$1" "$2" | tr -d '\r') || {
        wl_log "$WL_SERVICE: '$state' after $2 s, not $1"
        return 1
    }
}

# wl_reset: the state before any scenario: no service, none of the
# printing components' keys, no COM name, no logs. Each part is checked.
wl_reset() {
    local state root
    state=$(wl_service_state) || return 1
    if [ "$state" != absent ]; then
        if [ "$state" != stopped ]; then
            w64 60 sc stop "$WL_SERVICE" >/dev/null || true
            wl_wait_service stopped 30 || return 1
        fi
        w64 60 sc delete "$WL_SERVICE" >/dev/null || { wl_log "sc delete failed"; return 1; }
        wl_wait_service absent 30 || return 1
    fi
    for root in "${WL_ROOTS[@]}" "$WL_EXPECTED_ROOT"; do
        if w64 60 reg query "HKLM\\$root" >/dev/null 2>&1; then
            w64 60 reg delete "HKLM\\$root" /f >/dev/null || { wl_log "cannot delete $root"; return 1; }
        fi
    done
    wl_tool clear-com || return 1
    rm -rf "$(wl_c 'C:\scribant-test\run')"
    rm -f "$(wl_c 'C:\scribant-test\processes.log')" "$(wl_c 'C:\scribant-test\service.log')"
    mkdir -p "$(wl_c 'C:\scribant-test\run')"
    local left
    left=$(wl_tool dump "" "${WL_ROOTS[@]}" "$WL_EXPECTED_ROOT")$(wl_tool devices)
    if [ -n "$left" ]; then
        wl_log "state left after the reset:"
        printf '    %s\n' "$left" >&2
        return 1
    fi
}

# wl_create_service: SBAutoConnSvc, stopped, running the stand-in program.
wl_create_service() {
    w64 60 sc create "$WL_SERVICE" binPath= 'C:\scribant-test\autoConnService.exe' >/dev/null ||
        { wl_log "sc create failed"; return 1; }
    wl_wait_service stopped 30
}

# wl_start_service: net start, as the plug-in does, then waits until it runs.
wl_start_service() {
    w64 60 net start "$WL_SERVICE" >/dev/null || { wl_log "net start failed"; return 1; }
    wl_wait_service running 30
}
