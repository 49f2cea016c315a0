#!/usr/bin/env bash
# A release of the plug-in: builds what it needs (GLib for Windows from the
# cache, both architectures) and writes
#
#   DIR/scribant-<version>-x64.msi, scribant-<version>-x86.msi
#                              the Windows Installer packages (packaging/scribant.wxs)
#   DIR/scribant-<version>-x64.zip, scribant-<version>-x86.zip
#                              the same trees, to unpack by hand: their
#                              entries start at the tree's top (plugins/...,
#                              gxhost.exe), without a folder above
#   DIR/scribant-<version>.spdx.json
#                              the bill of materials (SPDX 2.3, scripts/sbom.py):
#                              every file of the MSIs and zips with its
#                              checksums, and every component in them with its
#                              version, Debian source package and licence
#   DIR/scribant-<version>-symbols.zip
#                              the debug information split off the shipped
#                              binaries: x64/... and x86/... at the top, each NAME.debug
#                              where its binary is installed (the binary's debug
#                              link names it)
#
#     scripts/package.sh [--version X.Y.Z] [--arch x64|x86]... [--out DIR] [--build-only]
#
#   --version      the version of the packages and the version resources
#                  instead of the project's (also SCRIBANT_VERSION_OVERRIDE)
#   --arch         one architecture (repeatable; default both)
#   --out          where the packages go (default dist/)
#   --build-only   only configure and build build/package-<arch>: the shipped
#                  binaries (bin/) and their stripped and symbol files
#
# Signing: with SCRIBANT_SIGN_PKCS12 (a .p12/.pfx file) and
# SCRIBANT_SIGN_PASSWORD set, every .exe, .dll and .msi shipped is signed with
# osslsigncode (SHA-256), timestamped only when SCRIBANT_SIGN_TIMESTAMP_URL
# names an RFC 3161 server. The password goes to osslsigncode in a file that
# only this user can read, never on a command line, and is not logged.
#
# Each tree carries licenses/: the licence texts of the bundled components and
# SOURCES.txt, where their source comes from (scripts/sbom.py licenses).
#
# Dates come from the commit (SOURCE_DATE_EPOCH, when unset the last commit's
# time): the zips' entries and the MSIs carry it, the binaries no date at
# all. Unsigned, two runs on one commit write the same bytes; a signature
# carries the time of signing.
# The build folders are build/package-x64 and build/package-x86.

set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
TOP=$(dirname "$HERE")
# The presets are this tree's.
cd "$TOP"
# shellcheck source-path=SCRIPTDIR source=apt-deps.sh
. "$HERE/apt-deps.sh"

log() { printf '[package] %s\n' "$*" >&2; }
die() {
    log "error: $*"
    exit 1
}
usage() {
    echo "usage: $0 [--version X.Y.Z] [--arch x64|x86]... [--out DIR] [--build-only]" >&2
    exit 2
}

version=${SCRIBANT_VERSION_OVERRIDE:-}
arches=()
out=$TOP/dist
build_only=0
while [ $# -gt 0 ]; do
    case $1 in
        --version) [ $# -ge 2 ] || usage; version=$2; shift 2 ;;
        --arch)
            [ $# -ge 2 ] || usage
            case $2 in x64 | x86) arches+=("$2") ;; *) usage ;; esac
            shift 2
            ;;
        --out) [ $# -ge 2 ] || usage; out=$2; shift 2 ;;
        --build-only) build_only=1; shift ;;
        *) usage ;;
    esac
done
[ ${#arches[@]} -gt 0 ] || arches=(x64 x86)

sign=0
if [ -n "${SCRIBANT_SIGN_PKCS12:-}" ] || [ -n "${SCRIBANT_SIGN_PASSWORD:-}" ]; then
    [ -n "${SCRIBANT_SIGN_PKCS12:-}" ] && [ -n "${SCRIBANT_SIGN_PASSWORD+set}" ] ||
        die "signing needs both SCRIBANT_SIGN_PKCS12 and SCRIBANT_SIGN_PASSWORD"
    [ -r "$SCRIBANT_SIGN_PKCS12" ] || die "cannot read SCRIBANT_SIGN_PKCS12=$SCRIBANT_SIGN_PKCS12"
    sign=1
fi

start=$SECONDS
apt_install_for package || die "the packages of scripts/packages.txt's stage 'package' are missing"

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git -C "$TOP" log -1 --format=%ct 2>/dev/null) ||
        die "no commit to take the date from: set SOURCE_DATE_EPOCH"
fi
export SOURCE_DATE_EPOCH

declare -A triplet=([x64]=x86_64 [x86]=i686) preset=([x64]=mingw64 [x86]=mingw32)
# The namespace of the MSIs' product codes (a name-based UUID of version and
# architecture): keep it, or every version gets new codes.
PRODUCT_CODES=b8a584e3-176b-4a7a-8b22-e652717e091b
jobs=$(nproc)
[ "$jobs" -le 4 ] || jobs=4

# --- the builds --------------------------------------------------------------

glib=()
for arch in "${arches[@]}"; do glib+=("${triplet[$arch]}"); done
"$HERE/build-glib-mingw.sh" "${glib[@]}" >/dev/null || die "GLib for Windows cannot be built"

build_arch() {
    local arch=$1 dir=$TOP/build/package-$1
    log "building $arch in ${dir#"$TOP"/}${version:+ as $version}"
    # An empty override undoes an earlier one: the folder is reused.
    cmake --preset "${preset[$arch]}" -B "$dir" -DSCRIBANT_TESTS=OFF -DSCRIBANT_BENCH=OFF \
        -DSCRIBANT_VERSION_OVERRIDE="$version" >"$dir.configure.log" 2>&1 || {
        tail -n 30 "$dir.configure.log" >&2
        die "configuring $arch failed"
    }
    cmake --build "$dir" -j "$jobs" --target scribant orvokit gxhost scribant-check >"$dir.build.log" 2>&1 || {
        tail -n 40 "$dir.build.log" >&2
        die "building $arch failed"
    }
}
mkdir -p "$TOP/build"
for arch in "${arches[@]}"; do build_arch "$arch"; done
if [ $build_only = 1 ]; then
    log "built ${arches[*]} ($((SECONDS - start)) s)"
    exit 0
fi

read -r release <"$TOP/build/package-${arches[0]}/scribant-version.txt"
if [ -n "$version" ] && [ "$release" != "$version" ]; then
    die "the build says version $release, not $version"
fi

# --- signing -----------------------------------------------------------------

STAGE=$(mktemp -d "${TMPDIR:-/tmp}/scribant-package.XXXXXX")
trap 'rm -rf "$STAGE"' EXIT

if [ $sign = 1 ]; then
    (umask 077 && printf '%s' "$SCRIBANT_SIGN_PASSWORD" >"$STAGE/password")
    log "signing with $(basename "$SCRIBANT_SIGN_PKCS12")${SCRIBANT_SIGN_TIMESTAMP_URL:+, timestamp from $SCRIBANT_SIGN_TIMESTAMP_URL}"
else
    log "unsigned: set SCRIBANT_SIGN_PKCS12 and SCRIBANT_SIGN_PASSWORD to sign"
fi

# sign_file FILE: signs FILE in place (SHA-256).
sign_file() {
    local file=$1 args=()
    [ -z "${SCRIBANT_SIGN_TIMESTAMP_URL:-}" ] || args+=(-ts "$SCRIBANT_SIGN_TIMESTAMP_URL")
    osslsigncode sign -pkcs12 "$SCRIBANT_SIGN_PKCS12" -readpass "$STAGE/password" -h sha256 \
        -n "Scribant printing plug-in" "${args[@]}" -in "$file" -out "$file.signed" \
        >"$STAGE/sign.log" 2>&1 || {
        sed 's/^/    /' "$STAGE/sign.log" >&2
        die "signing $(basename "$file") failed"
    }
    mv "$file.signed" "$file"
}

# --- the packages ------------------------------------------------------------

# Every entry of a package carries the commit's date.
touch_tree() { find "$1" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +; }

# zip_tree FOLDER ZIP: the files below FOLDER, named from FOLDER (unpacked
# into a folder, they lie in it as in FOLDER), in a fixed order and without
# the build machine's metadata.
zip_tree() {
    touch_tree "$1"
    rm -f "$2"
    (cd "$1" && find . -type f | sed 's|^\./||' | LC_ALL=C sort | TZ=UTC zip -X -q "$2" -@)
}

# --- licences and the bill of materials --------------------------------------

# add_licenses ARCH TREE GLIB-PREFIX: the licence texts and the note on the
# sources into TREE/licenses.
add_licenses() {
    "$HERE/sbom.py" licenses --arch "$1" --deps "$3" --out "$2/licenses" ||
        die "the licence texts of $1 cannot be gathered"
}

# license_fragment TREE-NAME ARCH OUT: the MSI's part that installs
# TREE/licenses into the folder's licenses\ (the component group LicenseFiles
# of packaging/scribant.wxs's Plugin feature), one component a file.
license_fragment() {
    local name=$1 win64=no file id
    [ "$2" = x64 ] && win64=yes
    {
        printf '<?xml version="1.0" encoding="utf-8"?>\n'
        printf '<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">\n  <Fragment>\n'
        printf '    <DirectoryRef Id="INSTALLDIR">\n      <Directory Id="LicensesDir" Name="licenses"/>\n    </DirectoryRef>\n'
        printf '    <DirectoryRef Id="LicensesDir">\n'
        while IFS= read -r file; do
            id=License_$(printf '%s' "$file" | tr -c 'A-Za-z0-9_.' '_')
            printf '      <Component Id="%s" Guid="*" Win64="%s">\n' "$id" "$win64"
            printf '        <File Id="%s" Source="%s/licenses/%s" KeyPath="yes"/>\n' "$id" "$name" "$file"
            printf '      </Component>\n'
        done < <(cd "$STAGE/$name/licenses" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
        printf '    </DirectoryRef>\n    <ComponentGroup Id="LicenseFiles">\n'
        while IFS= read -r file; do
            printf '      <ComponentRef Id="License_%s"/>\n' "$(printf '%s' "$file" | tr -c 'A-Za-z0-9_.' '_')"
        done < <(cd "$STAGE/$name/licenses" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
        printf '    </ComponentGroup>\n  </Fragment>\n</Wix>\n'
    } >"$3"
}

# The bill of materials of the packages written, from their trees (still in
# STAGE) and the GLib prefixes they bundle.
sbom_args=()
write_sbom() {
    "$HERE/sbom.py" document --version "$release" --epoch "$SOURCE_DATE_EPOCH" \
        --out "$out/scribant-$release.spdx.json" "${sbom_args[@]}" ||
        die "the bill of materials cannot be written"
    log "scribant-$release.spdx.json"
}

# --- the packages (continued) ------------------------------------------------

mkdir -p "$out"
out=$(cd "$out" && pwd)
for arch in "${arches[@]}"; do
    dir=$TOP/build/package-$arch name=scribant-$release-$arch
    tree=$STAGE/$name
    cmake --install "$dir" --prefix "$tree" >/dev/null
    cmake --install "$dir" --prefix "$STAGE/symbols/$arch" --component symbols >/dev/null
    glib_prefix=$("$HERE/build-glib-mingw.sh" --print-prefix "${triplet[$arch]}")
    glib_bin=$glib_prefix/bin
    { "$HERE/check-mingw-outputs.sh" "$dir/bin" "$glib_bin" && "$HERE/check-mingw-outputs.sh" --installed "$tree"; } \
        >"$STAGE/check-$arch.log" || {
        cat "$STAGE/check-$arch.log" >&2
        die "the $arch binaries fail their checks"
    }
    add_licenses "$arch" "$tree" "$glib_prefix"
    if [ $sign = 1 ]; then
        while IFS= read -r file; do sign_file "$file"; done < <(find "$tree" -type f \( -name '*.exe' -o -name '*.dll' \) | sort)
    fi
    zip_tree "$tree" "$out/$name.zip"
    # One product code for each version and architecture.
    product=$(/usr/bin/python3 -c 'import sys, uuid; print(uuid.uuid5(uuid.UUID(sys.argv[1]), sys.argv[2]))' \
        "$PRODUCT_CODES" "$release-$arch")
    # wixl takes the files' paths relative to the folder it runs in.
    license_fragment "$name" "$arch" "$STAGE/licenses-$arch.wxs"
    (cd "$STAGE" && wixl -a "$arch" -D Arch="$arch" -D Version="$release" -D ProductCode="$product" \
        -D SourceDir="$name" -o "$out/$name.msi" "$TOP/packaging/scribant.wxs" "licenses-$arch.wxs") \
        >"$STAGE/wixl.log" 2>&1 || {
        sed 's/^/    /' "$STAGE/wixl.log" >&2
        die "wixl failed for $arch"
    }
    "$TOP/packaging/msiFixDates.py" "$out/$name.msi" "$SOURCE_DATE_EPOCH" || die "$name.msi cannot be dated"
    [ $sign = 0 ] || sign_file "$out/$name.msi"
    log "$name.msi, $name.zip"
    sbom_args+=(--arch "$arch" "$tree" "$glib_prefix" "$out/$name.zip" "$out/$name.msi"
        --symbols "$arch" "$dir/bin")
done
write_sbom
rm -rf "$STAGE/scribant-$release-symbols"
mv "$STAGE/symbols" "$STAGE/scribant-$release-symbols"
zip_tree "$STAGE/scribant-$release-symbols" "$out/scribant-$release-symbols.zip"
log "scribant-$release-symbols.zip"
log "packages of $release in $out ($((SECONDS - start)) s)"
