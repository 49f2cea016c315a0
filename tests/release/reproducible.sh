#!/usr/bin/env bash
# Two builds of one source, in different folders and at different times, give
# the same bytes: builds the 64-bit shipped binaries in build/package-x64
# (scripts/package.sh --build-only) and again in a copy of the work tree under
# a temporary folder, and compares scribant.dll, gxhost.exe and liborvokit.dll
# as linked (debug information included), stripped and their symbol files.
#
#     tests/release/reproducible.sh
#
# Both builds take their date from the same commit (SOURCE_DATE_EPOCH).
# Exit status 0 when every file is identical, 1 otherwise.

set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
TOP=$(cd "$HERE/../.." && pwd)

log() { printf '[reproducible] %s\n' "$*" >&2; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/scribant-reproducible.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git -C "$TOP" log -1 --format=%ct)
fi
export SOURCE_DATE_EPOCH

start=$SECONDS
"$TOP/scripts/package.sh" --build-only --arch x64

# The work tree as it stands (tracked and new files), without its builds.
copy=$WORK/another/folder/scribant
mkdir -p "$copy"
(cd "$TOP" && git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
    tar --null -T - -cf -) | tar -xf - -C "$copy"
"$copy/scripts/package.sh" --build-only --arch x64

failed=0
for file in scribant.dll gxhost.exe liborvokit.dll; do
    for kind in bin/$file stripped/$file symbols/$file.debug; do
        if cmp "$TOP/build/package-x64/$kind" "$copy/build/package-x64/$kind"; then
            log "identical: $kind"
        else
            log "FAIL: $kind differs between $TOP and $copy"
            failed=1
        fi
    done
done
[ $failed = 0 ] && log "the two builds are byte for byte the same ($((SECONDS - start)) s)"
exit $failed
