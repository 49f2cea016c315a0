#!/usr/bin/env bash
# Checks the Windows binaries of a MinGW-w64 build (its bin/ folder) or of an
# installed tree:
#   - scribant.dll exports OrvoOnLoad and nothing else;
#   - scribant.dll imports only the C runtime (msvcrt or the UCRT), KERNEL32,
#     ADVAPI32, libglib-2.0-0.dll and liborvokit.dll; liborvokit.dll,
#     gxhost.exe and scribant-check.exe the same and libgmodule-2.0-0.dll:
#     MinGW's runtime (libgcc, libstdc++, libwinpthread) is linked in, not
#     imported;
#   - no code of libstdc++, of libgcc's unwinder or of winpthreads is linked
#     into scribant.dll (looked up in its symbol table: a build's bin/ folder
#     has one, an installed tree is stripped);
#   - scribant.dll as it ships (installed, or the build's stripped/ copy) is
#     at most 24 KiB, scribant-check.exe at most 160 KiB, in either
#     architecture;
#   - scribant.dll, scribant-check.exe (the plug-in's code in a program),
#     liborvokit.dll and the GLib DLLs, taken together, use one and the same
#     C runtime: the plug-in frees memory that the host library and GLib
#     allocate. GLib's DLLs are looked for under DIR and GLIB_DIR;
#   - scribant-check.exe links no exception support, winpthreads or MinGW's
#     printf (looked up in its symbol table, as for scribant.dll);
#   - with --installed: every DLL that a binary of the tree imports from
#     outside Windows lies beside it (a plug-in's: at the tree's top, the
#     host's folder), so that scribant-check\ runs by itself.
#
#     scripts/check-mingw-outputs.sh [--installed] DIR [GLIB_DIR]
#
# Prints each binary's imports and exports; exits 1 when a check fails.

set -euo pipefail

installed=0
if [ "${1:-}" = --installed ]; then
    installed=1
    shift
fi
[ $# = 1 ] || [ $# = 2 ] || {
    echo "usage: $0 [--installed] DIR [GLIB_DIR]" >&2
    exit 2
}
DIR=$1
GLIB_DIR=${2:-}

# The largest stripped plug-in and check program that pass (either
# architecture).
MAX_PLUGIN_BYTES=$((24 * 1024))
MAX_CHECK_BYTES=$((160 * 1024))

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
TOOLS=${OBJDUMP%objdump}

imports_of() { "$OBJDUMP" -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p'; }

# The names in the export table's name pointer list.
exports_of() {
    "$OBJDUMP" -p "$1" | awk '
        /^\[Ordinal\/Name Pointer\] Table/ { names = 1; next }
        names && /^[[:space:]]*\[/ { print $NF; next }
        names && /^[[:space:]]*$/ { names = 0 }'
}

# allowed_import BINARY DLL
allowed_import() {
    case "${2,,}" in
        msvcrt.dll | ucrtbase.dll | api-ms-win-crt-*.dll | kernel32.dll | advapi32.dll) return 0 ;;
        libglib-2.0-0.dll | liborvokit.dll) return 0 ;;
        libgmodule-2.0-0.dll) [ "$1" != scribant.dll ] ;;
        *) return 1 ;;
    esac
}

# The C runtime a DLL name belongs to, or nothing.
crt_of() {
    case "${1,,}" in
        ucrtbase.dll | api-ms-win-crt-*.dll) echo ucrt ;;
        msvcrt.dll | msvcr*.dll) echo "${1,,}" ;;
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
        allowed_import "$name" "$dll" || fail "$name imports $dll"
    done
done

# links_none FILE REGEX WHAT: FILE's symbol table names nothing that REGEX
# matches (WHAT says what that is). An installed tree is stripped: the
# linked code is then checked in a build's bin/ folder.
links_none() {
    local name symbols found
    name=$(basename "$1")
    symbols=$("${TOOLS}nm" "$1" 2>/dev/null | awk '{ print $NF }' || true)
    if [ -n "$symbols" ]; then
        mapfile -t found < <(grep -E "$2" <<<"$symbols" | sort -u)
        if [ ${#found[@]} -gt 0 ]; then
            fail "$name links runtime code: ${found[*]:0:8}$([ ${#found[@]} -le 8 ] || echo " ...") (${#found[@]} symbols)"
        else
            log "$name links no $3"
        fi
    elif [ "$installed" = 0 ]; then
        fail "$name has no symbol table: the build's own output is needed"
    else
        log "$name is stripped: the linked runtime code is checked in a build's bin/ folder"
    fi
}

if [ -n "$plugin" ]; then
    mapfile -t exports < <(exports_of "$plugin")
    log "scribant.dll exports: ${exports[*]}"
    [ "${exports[*]}" = OrvoOnLoad ] || fail "scribant.dll must export OrvoOnLoad alone"

    # Symbols of libstdc++ (std::, the C++ ABI, operator new and delete,
    # __gnu_cxx), of libgcc's unwinder and personality routines, and of
    # winpthreads.
    links_none "$plugin" \
        '_Unwind_|__gcc_personality|__gxx_personality|__cxa_|__cxxabiv1|__gnu_cxx|_ZN?K?St[0-9a-z]|_Zn[wa]|_Zd[la]Pv|pthread' \
        "code of libstdc++, libgcc's unwinder or winpthreads"
fi

# scribant-check.exe links libstdc++'s containers, but none of its exception
# machinery (the unwinder, the demangler of the verbose terminate handler,
# winpthreads for its locks), nor MinGW's own printf.
check=$(find_one scribant-check.exe)
[ -z "$check" ] || links_none "$check" '_Unwind_|__cxa_throw|__cxa_demangle|__gxx_personality|pthread|__mingw_pformat' \
    "exception support, winpthreads or MinGW's printf"

# The sizes as they ship (installed, or the build's stripped copy, with its
# debug link, that the installation takes), of either architecture.
shipped_size() {
    local name=$1 limit=$2 file shipped size
    file=$(find_one "$name")
    [ -n "$file" ] || return 0
    shipped=$file
    [ "$installed" = 1 ] || shipped=$(dirname "$file")/../stripped/$name
    if [ ! -f "$shipped" ]; then
        fail "no stripped $name beside $(dirname "$file")"
        return 0
    fi
    size=$(stat -c %s "$shipped")
    log "$name: $size bytes stripped (at most $limit)"
    [ "$size" -le "$limit" ] || fail "$name is $size bytes stripped, more than $limit"
}
shipped_size scribant.dll "$MAX_PLUGIN_BYTES"
shipped_size scribant-check.exe "$MAX_CHECK_BYTES"

# One C runtime for the plug-in, the host library and GLib as a set.
declare -A crt_users=()
glib_dlls=()
mapfile -t glib_dlls < <(find "$DIR" ${GLIB_DIR:+"$GLIB_DIR"} -maxdepth 1 -type f -iname 'libg*-2.0-0.dll' | sort)
[ ${#glib_dlls[@]} -gt 0 ] || fail "no GLib DLL under $DIR${GLIB_DIR:+ or $GLIB_DIR}: the C runtime cannot be compared"
for file in "$plugin" "$(find_one scribant-check.exe)" "$(find_one liborvokit.dll)" "${glib_dlls[@]}"; do
    [ -n "$file" ] || continue
    crts=$(imports_of "$file" | while IFS= read -r dll; do crt_of "$dll"; done | sort -u)
    [ -n "$crts" ] || crts=none
    for crt in $crts; do
        crt_users[$crt]+=" $(basename "$file")"
    done
done
if [ ${#crt_users[@]} = 1 ]; then
    log "one C runtime, ${!crt_users[*]}, for:${crt_users[*]}"
else
    for crt in "${!crt_users[@]}"; do
        fail "C runtime $crt used by:${crt_users[$crt]}"
    done
fi

# Every non-Windows DLL imported by a program of the tree, or by a DLL beside
# it, lies beside it, where Windows looks first; a plug-in's lie in the folder
# of the host that loads it, the tree's top.
[ "$installed" = 0 ] || while IFS= read -r file; do
    case ${file#"$DIR"/} in
        plugins/*) beside=$DIR ;;
        *) beside=$(dirname "$file") ;;
    esac
    while IFS= read -r dll; do
        system_dll "$dll" && continue
        [ -n "$(find "$beside" -maxdepth 1 -iname "$dll" -type f)" ] ||
            fail "${file#"$DIR"/} imports $dll, which is not beside it in $beside"
    done < <(imports_of "$file")
done < <(find "$DIR" -type f \( -iname '*.dll' -o -iname '*.exe' \) | sort)

if [ "$failed" = 0 ]; then
    log "ok: $DIR"
fi
exit "$failed"
