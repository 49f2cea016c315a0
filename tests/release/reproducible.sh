#!/usr/bin/env bash
# Two builds of one source, in different folders and at different times, give
# the same bytes: makes the unsigned 64-bit packages with scripts/package.sh
# (build/package-x64) and again in a copy of the work tree under a temporary
# folder, and compares scribant.dll, gxhost.exe, liborvokit.dll and
# scribant-check.exe as linked
# (debug information included), stripped and their symbol files, and the
# MSI, the zip and the symbols zip.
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
# Signatures carry the time of signing.
unset SCRIBANT_SIGN_PKCS12 SCRIBANT_SIGN_PASSWORD
"$TOP/scripts/package.sh" --arch x64 --out "$WORK/here"

# The work tree as it stands (tracked and new files), without its builds.
copy=$WORK/another/folder/scribant
mkdir -p "$copy"
(cd "$TOP" && git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
    tar --null -T - -cf -) | tar -xf - -C "$copy"
"$copy/scripts/package.sh" --arch x64 --out "$WORK/there"

failed=0
compare() {
    if cmp "$1" "$2"; then
        log "identical: $3"
    else
        log "FAIL: $3 differs between $TOP and $copy"
        failed=1
    fi
}
for file in scribant.dll gxhost.exe liborvokit.dll scribant-check.exe; do
    for kind in bin/$file stripped/$file symbols/$file.debug; do
        compare "$TOP/build/package-x64/$kind" "$copy/build/package-x64/$kind" "$kind"
    done
done
for package in "$WORK"/here/*; do
    compare "$package" "$WORK/there/$(basename "$package")" "$(basename "$package")"
done
[ $failed = 0 ] && log "the two builds are byte for byte the same ($((SECONDS - start)) s)"
exit $failed
