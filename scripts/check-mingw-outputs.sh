#!/usr/bin/env bash
# Checks the Windows binaries of a MinGW-w64 build (its bin/ folder) or of an
# installed tree:
#   - scribant.dll exports OrvoOnLoad and nothing else;
#   - scribant.dll, liborvokit.dll, gxhost.exe and scribant-check.exe import
#     only the C runtime (msvcrt or the UCRT), KERNEL32, ADVAPI32, GLib's DLLs
#     and liborvokit.dll, so that MinGW's runtime (libgcc, libstdc++,
#     libwinpthread) is linked in;
#   - with --installed: every DLL that a binary of the tree imports from
#     outside Windows is in the tree.
#
#     scripts/check-mingw-outputs.sh [--installed] DIR
#
# Prints each binary's imports and exports; exits 1 when a check fails.

set -euo pipefail

installed=0
if [ "${1:-}" = --installed ]; then
    installed=1
    shift
fi
[ $# = 1 ] || {
    echo "usage: $0 [--installed] DIR" >&2
    exit 2
}
DIR=$1

log() { printf '[check-mingw-outputs] %s\n' "$*"; }

OBJDUMP=
for candidate in x86_64-w64-mingw32-objdump i686-w64-mingw32-objdump; do
    if command -v "$candidate" >/dev/null; then
        OBJDUMP=$candidate
        break
    fi
done
[ -n "$OBJDUMP" ] || {
    log "no MinGW-w64 objdump found"
    exit 1
}

imports_of() { "$OBJDUMP" -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p'; }

# The names in the export table's name pointer list.
exports_of() {
    "$OBJDUMP" -p "$1" | awk '
        /^\[Ordinal\/Name Pointer\] Table/ { names = 1; next }
        names && /^[[:space:]]*\[/ { print $NF; next }
        names && /^[[:space:]]*$/ { names = 0 }'
}

allowed_import() {
    case "${1,,}" in
        msvcrt.dll | ucrtbase.dll | api-ms-win-crt-*.dll | kernel32.dll | advapi32.dll) return 0 ;;
        libglib-2.0-0.dll | libgmodule-2.0-0.dll | liborvokit.dll) return 0 ;;
        *) return 1 ;;
    esac
}

# Windows' own DLLs, which a tree never carries.
system_dll() {
    case "${1,,}" in
        msvcrt.dll | ucrtbase.dll | api-ms-win-*.dll | kernel32.dll | advapi32.dll | user32.dll | \
            shell32.dll | ole32.dll | ws2_32.dll | shlwapi.dll | dnsapi.dll | iphlpapi.dll) return 0 ;;
        *) return 1 ;;
    esac
}

find_one() {
    find "$DIR" -iname "$1" -type f | sort | head -n 1
}

failed=0
fail() {
    log "FAIL: $*"
    failed=1
}

plugin=$(find_one scribant.dll)
[ -n "$plugin" ] || fail "no scribant.dll under $DIR"

for name in scribant.dll liborvokit.dll gxhost.exe scribant-check.exe; do
    file=$(find_one "$name")
    [ -n "$file" ] || {
        fail "no $name under $DIR"
        continue
    }
    mapfile -t imports < <(imports_of "$file")
    log "$name imports: ${imports[*]}"
    for dll in "${imports[@]}"; do
        allowed_import "$dll" || fail "$name imports $dll"
    done
done

if [ -n "$plugin" ]; then
    mapfile -t exports < <(exports_of "$plugin")
    log "scribant.dll exports: ${exports[*]}"
    [ "${exports[*]}" = OrvoOnLoad ] || fail "scribant.dll must export OrvoOnLoad alone"
fi

# Every non-Windows DLL imported by a binary of the tree must be in the tree.
[ "$installed" = 0 ] || while IFS= read -r file; do
    while IFS= read -r dll; do
        system_dll "$dll" && continue
        [ -n "$(find_one "$dll")" ] || fail "$(basename "$file") imports $dll, which is not under $DIR"
    done < <(imports_of "$file")
done < <(find "$DIR" -type f \( -iname '*.dll' -o -iname '*.exe' \) | sort)

if [ "$failed" = 0 ]; then
    log "ok: $DIR"
fi
exit "$failed"
