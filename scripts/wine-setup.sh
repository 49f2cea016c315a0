#!/usr/bin/env bash
# Installs Wine for running the Windows builds: wine64 and, through Debian's
# i386 architecture, wine32 for the 32-bit build. Then checks that Wine works
# here: a program built with MinGW-w64 for each architecture must run, print
# its line and hand back its exit code.
#
#     scripts/wine-setup.sh            install what is missing, then check
#     scripts/wine-setup.sh --check    check only (installs nothing)
#
# The check runs in a Wine prefix of its own in a temporary folder, without a
# display and with Wine's debug output off; it stops that prefix's wineserver
# and removes the folder at the end, whatever the outcome.
#
# Installing needs root (apt-deps.sh); the check does not.

set -euo pipefail

SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source-path=SCRIPTDIR source=apt-deps.sh
. "$SCRIPT_DIR/apt-deps.sh"

log() { printf '[wine-setup] %s\n' "$*" >&2; }
die() {
    log "error: $*"
    exit 1
}

install_wine() {
    local start=$SECONDS
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        apt__is_root || die "the i386 architecture is missing and only root can add it"
        log "adding the i386 architecture"
        dpkg --add-architecture i386
        # The i386 package lists come with the next update, even if this run
        # updated already (apt-deps.sh skips a second update otherwise).
        # shellcheck disable=SC2034
        APT_DEPS_UPDATED=
    fi
    apt_install_for wine
    log "Wine installed in $((SECONDS - start)) s"
}

WORK=
WINESERVER=
cleanup() {
    if [ -n "$WORK" ] && [ -d "$WORK" ]; then
        if [ -n "$WINESERVER" ] && [ -d "$WORK/prefix" ]; then
            WINEPREFIX="$WORK/prefix" "$WINESERVER" -k 2>/dev/null || true
            WINEPREFIX="$WORK/prefix" "$WINESERVER" -w 2>/dev/null || true
        fi
        rm -rf "$WORK"
    fi
}
trap cleanup EXIT

find_wineserver() {
    local candidate
    for candidate in "$(command -v wineserver || true)" /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver32; do
        if [ -n "$candidate" ] && [ -x "$candidate" ]; then
            echo "$candidate"
            return 0
        fi
    done
    return 1
}

# Builds a console program for ARCH and runs it under LOADER; it must print its
# line and exit with code 7.
check_arch() {
    local arch=$1 loader=$2 exe out rc start=$SECONDS
    exe="$WORK/hello-$arch.exe"
    "$arch-w64-mingw32-gcc-posix" -Wall -Wextra -Werror -O2 -static -o "$exe" "$WORK/hello.c"
    rc=0
    out=$(cd "$WORK" && "$loader" "$exe" "$arch" </dev/null 2>"$WORK/wine-$arch.err") || rc=$?
    out=${out//$'\r'/}
    if [ "$out" != "hello from $arch" ] || [ "$rc" != 7 ]; then
        log "$arch: expected 'hello from $arch' and exit code 7, got '$out' and $rc"
        sed 's/^/    /' "$WORK/wine-$arch.err" >&2
        return 1
    fi
    log "$arch: a MinGW-w64 program runs under $loader ($((SECONDS - start)) s)"
}

# Debian installs the 64-bit loader outside PATH.
find_wine64() {
    local candidate
    for candidate in "$(command -v wine64 || true)" /usr/lib/wine/wine64; do
        if [ -n "$candidate" ] && [ -x "$candidate" ]; then
            echo "$candidate"
            return 0
        fi
    done
    return 1
}

check_wine() {
    local wine64
    wine64=$(find_wine64) || die "wine64 is not installed (run $0 as root)"
    log "$("$wine64" --version)"
    WINESERVER=$(find_wineserver) || die "no wineserver found"
    WORK=$(mktemp -d "${TMPDIR:-/tmp}/scribant-wine.XXXXXX")
    cat >"$WORK/hello.c" <<'EOF'
#include <stdio.h>
#include <windows.h>

int main(int argc, char **argv) {
   if (argc != 2 || GetCurrentProcessId() == 0) {
      return 1;
   }
   printf("hello from %s\n", argv[1]);
   return 7;
}
EOF
    export WINEPREFIX="$WORK/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    unset DISPLAY WAYLAND_DISPLAY
    local start=$SECONDS
    log "creating a Wine prefix in $WINEPREFIX"
    "$wine64" wineboot --init </dev/null >"$WORK/wineboot.log" 2>&1 ||
        { sed 's/^/    /' "$WORK/wineboot.log" >&2; die "wineboot failed"; }
    log "prefix ready in $((SECONDS - start)) s"
    check_arch x86_64 "$wine64"
    if command -v wine >/dev/null && [ -e /usr/lib/wine/wine ]; then
        check_arch i686 wine
    else
        die "wine32 is not installed: 32-bit programs cannot run"
    fi
}

case "${1:-}" in
    "") install_wine ;;
    --check) ;;
    *) die "usage: $0 [--check]" ;;
esac
check_wine
log "Wine works"
