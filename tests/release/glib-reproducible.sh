#!/usr/bin/env bash
# Two cold builds of the GLib cache (scripts/build-glib-mingw.sh), each in a
# new cache folder of its own, of a different name and depth, give the same
# prefixes: compares every file of them (the DLLs, the static and import
# libraries, the headers, the .pc files and the licence texts) and, for a
# file that differs, prints the byte ranges that do.
#
#     tests/release/glib-reproducible.sh [ARCH...]     (default: x86_64 i686)
#
# Not part of CI: each build takes minutes. Set SCRIBANT_DEPS_ALLOW_OLDER=1
# where the build needs it. The marker file of a prefix (it holds the build's
# time) is left out of the comparison.
# Exit status 0 when the prefixes are identical, 1 otherwise.

set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
TOP=$(cd "$HERE/../.." && pwd)

log() { printf '[glib-reproducible] %s\n' "$*" >&2; }

archs=("$@")
[ ${#archs[@]} -gt 0 ] || archs=(x86_64 i686)

WORK=$(mktemp -d "${TMPDIR:-/tmp}/scribant-glib-reproducible.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

build() {
    local cache=$1 start=$SECONDS
    mkdir -p "$cache"
    SCRIBANT_DEPS_CACHE=$cache "$TOP/scripts/build-glib-mingw.sh" "${archs[@]}" \
        >"$cache.prefixes" 2>"$cache.log" || {
        tail -n 30 "$cache.log" >&2
        log "the build in $cache failed"
        return 1
    }
    log "built ${archs[*]} in $cache ($((SECONDS - start)) s)"
}

# Two folders whose paths differ in name and length.
one=$WORK/one
two=$WORK/a/second/cache-of-another-name
build "$one"
build "$two"

failed=0
# ranges A B: the differing byte ranges of two files of one size, "start-end" (1-based).
ranges() {
    cmp -l "$1" "$2" | awk 'NR == 1 { s = $1; p = $1; next }
        $1 > p + 16 { printf "%d-%d ", s, p; s = $1 } { p = $1 }
        END { if (NR) printf "%d-%d\n", s, p }'
}
i=0
while IFS= read -r a && IFS= read -r b <&3; do
    i=$((i + 1))
    [ "$(basename "$a")" = "$(basename "$b")" ] || {
        log "FAIL: the builds made prefixes of different keys: $(basename "$a"), $(basename "$b")"
        failed=1
        continue
    }
    same=0 differ=0
    while IFS= read -r file; do
        if [ ! -f "$b/$file" ]; then
            log "FAIL: $file is only in the first build"
            failed=1
        elif cmp -s "$a/$file" "$b/$file"; then
            same=$((same + 1))
        else
            differ=$((differ + 1))
            failed=1
            if [ "$(stat -c %s "$a/$file")" = "$(stat -c %s "$b/$file")" ]; then
                log "FAIL: $file differs at bytes $(ranges "$a/$file" "$b/$file")"
            else
                log "FAIL: $file differs in size: $(stat -c %s "$a/$file") and $(stat -c %s "$b/$file") bytes"
            fi
        fi
    done < <(cd "$a" && find . -type f ! -name .scribant-deps-complete | sed 's|^\./||' | LC_ALL=C sort)
    while IFS= read -r file; do
        [ -f "$a/$file" ] || { log "FAIL: $file is only in the second build"; failed=1; }
    done < <(cd "$b" && find . -type f ! -name .scribant-deps-complete | sed 's|^\./||' | LC_ALL=C sort)
    log "$(basename "$a"): $same files identical, $differ different"
    for dll in "$a"/bin/*.dll; do
        cmp -s "$dll" "$b/bin/$(basename "$dll")" && log "identical: bin/$(basename "$dll")"
    done
done <"$one.prefixes" 3<"$two.prefixes"
[ "$i" -gt 0 ] || { log "FAIL: no prefixes built"; failed=1; }
[ $failed = 0 ] && log "the two cold builds are byte for byte the same"
exit $failed
