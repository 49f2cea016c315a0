#!/usr/bin/env bash
# Checks the packages that scripts/package.sh wrote into DIST:
#   - each zip and each MSI (msiextract) holds the tree that the Host and
#     Plugin features lay out, the zip from its top (no folder above), the
#     MSI the very bytes of the zip; each MSI carries VERSION and refuses a
#     downgrade, an installation of the plug-in alone with no guest agent
#     found and no folder named, one into the other architecture's folder,
#     and the stand-in host into a guest agent's recorded folder, each with
#     its message;
#   - scribant.dll, gxhost.exe, liborvokit.dll and scribant-check.exe carry
#     VERSION in their version resources (tests/release/peInfo.py);
#   - the bill of materials (scribant-VERSION.spdx.json, read back by
#     scripts/sbom.py check) names each package with its checksum and every
#     file of each zip's and MSI's tree with its checksums, no more and no
#     fewer, and every bundled component with its version, Debian source
#     package and licence, whose licence texts are in the tree's licenses/
#     with SOURCES.txt;
#   - the symbols zip has a NAME.debug for each of them where it is installed,
#     and each binary's debug link names it with its CRC;
#   - with CA (a PEM file): every .exe and .dll of the zips and the MSIs, and
#     each MSI itself, verifies against CA with osslsigncode; one changed byte
#     in a DLL's code and in an MSI's cabinet fails the verification.
#
#     tests/release/check-packages.sh DIST VERSION [CA]
#
# Exit status 0 when every check holds, 1 otherwise.

set -uo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
[ $# = 2 ] || [ $# = 3 ] || {
    echo "usage: $0 DIST VERSION [CA]" >&2
    exit 2
}
DIST=$1 VERSION=$2 CA=${3:-}

log() { printf '[check-packages] %s\n' "$*" >&2; }
failed=0
fail() {
    log "FAIL: $*"
    failed=1
}

WORK=$(mktemp -d "${TMPDIR:-/tmp}/scribant-check-packages.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

SHIPPED=(gxhost.exe liborvokit.dll plugins/gxsvc/scribant.dll plugins/gxusr/scribant.dll
    scribant-check/scribant-check.exe scribant-check/liborvokit.dll)
TREE=(gxhost.exe libglib-2.0-0.dll libgmodule-2.0-0.dll liborvokit.dll
    plugins/gxsvc/scribant.dll plugins/gxusr/scribant.dll
    scribant-check/libglib-2.0-0.dll scribant-check/liborvokit.dll scribant-check/scribant-check.exe)

files_under() { (cd "$1" && find . -type f | sed 's|^\./||' | LC_ALL=C sort); }
# The binaries' files, without licenses/ (which the bill of materials checks).
binaries_under() { files_under "$1" | grep -v '^licenses/'; }

for package in scribant-$VERSION-{x64.msi,x64.zip,x86.msi,x86.zip,symbols.zip} scribant-$VERSION.spdx.json; do
    [ -f "$DIST/$package" ] || fail "no $package in $DIST"
done
[ $failed = 0 ] || exit 1

symbols=$WORK/symbols
unzip -q "$DIST/scribant-$VERSION-symbols.zip" -d "$symbols" || fail "cannot unpack the symbols zip"

for arch in x64 x86; do
    name=scribant-$VERSION-$arch
    zip_tree=$WORK/zip-$arch
    unzip -q "$DIST/$name.zip" -d "$WORK/zip-$arch" || fail "cannot unpack $name.zip"
    msiextract -C "$WORK/msi-$arch" "$DIST/$name.msi" >/dev/null || fail "cannot extract $name.msi"
    # msiextract names the Program Files folder after the 32-bit one, or not at all.
    msi_tree=$(find "$WORK/msi-$arch" -type d -name 'Scribant Plug-in' | head -n 1)
    [ -n "$msi_tree" ] || { fail "$arch: $name.msi has no folder Scribant Plug-in"; continue; }
    for tree in "$zip_tree" "$msi_tree"; do
        listed=$(binaries_under "$tree")
        [ "$listed" = "$(printf '%s\n' "${TREE[@]}")" ] ||
            fail "$arch: $(basename "$(dirname "$tree")") holds"$'\n'"$listed"
    done
    for file in "${TREE[@]}"; do
        cmp -s "$zip_tree/$file" "$msi_tree/$file" || fail "$arch: $file differs between the zip and the MSI"
    done

    # A lower version is refused with this message (and a higher one found).
    conditions=$(msiinfo export "$DIST/$name.msi" LaunchCondition | tr -d '\r')
    grep -qxF $'NOT WIX_DOWNGRADE_DETECTED\tA newer version of [ProductName] is already installed: uninstall it before installing this one.' <<<"$conditions" ||
        fail "$arch: no downgrade condition in $name.msi:"$'\n'"$conditions"
    grep -qxF $'Installed OR FolderKnown OR &Host = 3\tNo guest agent was found, and no folder was named: install with INSTALLDIR set to the guest agent\'s folder (the one that holds plugins\\gxsvc and plugins\\gxusr), or add the stand-in host with ADDLOCAL=ALL.' <<<"$conditions" ||
        fail "$arch: no condition for a missing guest agent in $name.msi:"$'\n'"$conditions"
    grep -qxF $'Installed OR NOT AgentFolderTaken OR NOT (&Host = 3)\tA guest agent is installed in [INSTALLDIR]: the stand-in host (the Host feature) is not installed over it. Install the plug-in alone, or name another folder with INSTALLDIR.' <<<"$conditions" ||
        fail "$arch: no condition against the stand-in host over a guest agent in $name.msi:"$'\n'"$conditions"
    bits=64-bit other=32-bit
    [ $arch = x64 ] || bits=32-bit other=64-bit
    grep -qxF "Installed OR NOT VersionNT64 OR NOT OTHERARCHDIR OR NOT (OTHERARCHDIR ~= INSTALLDIR)"$'\t'"The $other Scribant printing plug-in is installed in [INSTALLDIR]: install the $bits one into the folder of a $bits guest agent." <<<"$conditions" ||
        fail "$arch: no condition against the $other package's folder in $name.msi:"$'\n'"$conditions"
    # The conditions are evaluated once the folder and the features are
    # known; an upgrade removes the installed version before it installs
    # anything (after it, the removal would unregister the new version too).
    for sequence in InstallExecuteSequence InstallUISequence; do
        msiinfo export "$DIST/$name.msi" "$sequence" | tr -d '\r' | awk -F'\t' -v table="$sequence" '
            { at[$1] = $3 }
            END {
                if (!(at["CostFinalize"] > 0 && at["LaunchConditions"] > at["CostFinalize"])) {
                    print table ": LaunchConditions at " at["LaunchConditions"] ", CostFinalize at " at["CostFinalize"]
                    bad = 1
                }
                if (table == "InstallExecuteSequence" && !(at["RemoveExistingProducts"] > at["InstallValidate"] &&
                    at["RemoveExistingProducts"] < at["InstallInitialize"])) {
                    print table ": RemoveExistingProducts at " at["RemoveExistingProducts"] ", not between InstallValidate and InstallInitialize"
                    bad = 1
                }
                exit bad
            }' >"$WORK/sequence.log" || fail "$arch: $name.msi's actions out of order: $(cat "$WORK/sequence.log")"
    done
    [ "$(msiinfo export "$DIST/$name.msi" Property | tr -d '\r' | grep '^ProductVersion' | cut -f2)" = "$VERSION" ] ||
        fail "$arch: $name.msi's ProductVersion is not $VERSION"

    files=()
    for file in "${SHIPPED[@]}"; do files+=("$zip_tree/$file"); done
    "$HERE/peInfo.py" version "$VERSION" "${files[@]}" || fail "$arch: version resources"

    for file in "${SHIPPED[@]}"; do
        debug=$symbols/$arch/$file.debug
        if [ ! -f "$debug" ]; then
            fail "$arch: no $file.debug in the symbols zip"
        else
            "$HERE/peInfo.py" debuglink "$zip_tree/$file" "$debug" || fail "$arch: debug link of $file"
        fi
    done

    [ -n "$CA" ] || continue
    verified=0
    while IFS= read -r file; do
        if osslsigncode verify -CAfile "$CA" -in "$file" >"$WORK/verify.log" 2>&1; then
            verified=$((verified + 1))
        else
            sed 's/^/    /' "$WORK/verify.log" >&2
            fail "$arch: the signature of ${file#"$WORK"/} does not verify"
        fi
    done < <(echo "$DIST/$name.msi"; find "$zip_tree" "$msi_tree" -type f \( -name '*.exe' -o -name '*.dll' \) | sort)
    log "$arch: $verified signatures verified"
done

# The bill of materials against the trees, both architectures at once.
sbom_trees=()
for arch in x64 x86; do
    msi_tree=$(find "$WORK/msi-$arch" -type d -name 'Scribant Plug-in' | head -n 1)
    sbom_trees+=(--arch "$arch" "$WORK/zip-$arch" ${msi_tree:+"$msi_tree"})
done
"$HERE/../../scripts/sbom.py" check "$DIST/scribant-$VERSION.spdx.json" "$DIST" "${sbom_trees[@]}" ||
    fail "the bill of materials does not match the packages"

# tampered FILE OFFSET: a copy of FILE with the byte at OFFSET changed must fail.
tampered() {
    local copy byte
    copy=$WORK/tampered-$(basename "$1")
    if [ -z "$2" ] || ! cp "$1" "$copy"; then
        fail "no copy of $1 to change at byte '$2'"
        return
    fi
    byte=$(od -An -tu1 -j "$2" -N1 "$copy" | tr -d ' ')
    printf "$(printf '\\%03o' $(((byte + 1) % 256)))" | dd of="$copy" bs=1 seek="$2" conv=notrunc status=none
    if osslsigncode verify -CAfile "$CA" -in "$copy" >/dev/null 2>&1; then
        fail "$(basename "$1") with byte $2 changed still verifies"
    else
        log "$(basename "$1") with byte $2 changed fails the verification"
    fi
}
if [ -n "$CA" ]; then
    dll=$WORK/zip-x64/plugins/gxsvc/scribant.dll
    tampered "$dll" "$("$HERE/peInfo.py" code-offset "$dll")"
    # A byte of the cabinet, which is stored as one stream of the MSI.
    msi=$DIST/scribant-$VERSION-x64.msi
    cab=$(grep -obUaP 'MSCF\x00\x00\x00\x00' "$msi" | head -n 1 | cut -d: -f1)
    if [ -n "$cab" ]; then
        tampered "$msi" $((cab + 100))
    else
        fail "no cabinet found in $(basename "$msi")"
    fi
fi

[ $failed = 0 ] && log "ok: the packages of $VERSION in $DIST"
exit $failed
