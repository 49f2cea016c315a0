#!/usr/bin/env bash
# Builds GLib for Windows with Debian's MinGW-w64 toolchain, from Debian's own
# source packages, into a cache outside the work tree.
#
#     scripts/build-glib-mingw.sh [ARCH...]       build (or reuse) the prefixes
#     scripts/build-glib-mingw.sh --print-prefix ARCH
#                                                 print a built prefix, or fail
#
# ARCH is x86_64 or i686 (default: both). Standard output carries only the
# prefixes, one a line, so that `prefix=$(scripts/build-glib-mingw.sh x86_64)`
# works; the log of every step, with its duration, goes to standard error.
#
# What a prefix holds:
#   bin/    libglib-2.0-0.dll and libgmodule-2.0-0.dll, the GLib libraries that
#           the project links and ships (GLib's others are not built)
#   lib/    their import libraries and pkgconfig/*.pc (relocatable: they name
#           their paths relative to their own folder), and the static
#           libraries built into the DLLs: libpcre2-8 and libintl (the library
#           of gettext-runtime alone); libffi, which GLib's configuration asks
#           for (GObject's), and zlib (GIO's, copied from Debian's
#           libz-mingw-w64-dev) are there for the configuration alone
#   include/
#   share/licenses/<source package>/   the licence texts of each source
#           package built: its debian/copyright and the upstream licence files
#   share/scribant-deps/sources.txt   the source packages of the prefix, one
#           a line: "<package> <version used> <newest offered> <missed>",
#           missed being "-" or the newer versions, comma-separated, that could
#           not be fetched (rewritten by every run, as that run found them)
# The DLLs need only Windows' own DLLs and each other: the C runtime support
# of MinGW-w64 (libgcc, libwinpthread) is linked into them statically.
#
# Cache: ${SCRIBANT_DEPS_CACHE:-$HOME/.cache/scribant-deps}/
#   <arch>-glib_<v>-ffi_<v>-pcre2_<v>-gettext_<v>-<hash>/   a finished prefix; <v>
#       are the Debian source package versions and <hash> is taken over this
#       script and the architecture's Meson cross file. A prefix is
#       configured for /scribant-deps and installed below a temporary build
#       folder (DESTDIR), so that no path of the cache is built into it, then
#       moved to <key>.tmp and renamed once complete; the file
#       .scribant-deps-complete inside marks it.
#   sources/<package>_<version>/   the downloaded source packages
#   sources/<package>_<version>.unavailable   a version that apt names but
#       could not download: skipped until the next apt-get update
#
# Each package is built from the newest version that apt offers. When that
# one cannot be fetched (a mirror may lack a source that its lists name), the
# run fails, unless SCRIBANT_DEPS_ALLOW_OLDER=1 allows the newest older one
# that can be had; the run's last line then names, for each such package, the
# version used and the one missed, and so does sources.txt.
# Set SCRIBANT_DEPS_KEEP_BUILD=1 to keep the build folder of a failed run.
#
# Runs as root on a fresh Debian 12 machine (it installs the toolchain and
# adds deb-src entries through apt-deps.sh); without root it works as long as
# those are already there. At most two jobs run in parallel.

set -euo pipefail

SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SCRIPT_PATH="$SCRIPT_DIR/$(basename "${BASH_SOURCE[0]}")"
# shellcheck source-path=SCRIPTDIR source=apt-deps.sh
. "$SCRIPT_DIR/apt-deps.sh"

CACHE=${SCRIBANT_DEPS_CACHE:-${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}/.cache/scribant-deps}
JOBS=2
MARKER=.scribant-deps-complete
# The prefix that the libraries are configured for, whichever folder they are
# built in and whatever the cache: paths of it that end up in the DLLs (the
# locale folder, which GLib relocates at run time on Windows anyway) are the
# same in every build. The installs go below $BUILD_DIR/root (DESTDIR).
LOGICAL_PREFIX=/scribant-deps
# Source packages, in build order, and the short name each has in the key.
PACKAGES=(libffi pcre2 gettext glib2.0)
declare -A SHORT=([libffi]=ffi [pcre2]=pcre2 [gettext]=gettext [glib2.0]=glib)

log() { printf '[build-glib-mingw] %s\n' "$*" >&2; }
die() {
    log "error: $*"
    exit 1
}

# --- steps -----------------------------------------------------------------

CURRENT_STEP=
STEP_START=0
# Runs one named step, logging its start, its duration and its failure. A
# failing command ends the script (errexit); the EXIT trap names the step.
step() {
    local name=$1
    shift
    CURRENT_STEP=$name
    STEP_START=$SECONDS
    log ">> $name"
    "$@"
    log "<< $name: $((SECONDS - STEP_START)) s"
    CURRENT_STEP=
}

BUILD_DIR=
on_exit() {
    local rc=$?
    if [ "$rc" != 0 ] && [ -n "$CURRENT_STEP" ]; then
        log "!! $CURRENT_STEP failed after $((SECONDS - STEP_START)) s (exit $rc)"
    fi
    # The steps that run in a subshell (for an environment of their own)
    # report there; the main shell cleans up.
    [ "$BASH_SUBSHELL" = 0 ] || return 0
    if [ -n "$BUILD_DIR" ] && [ -d "$BUILD_DIR" ]; then
        if [ "$rc" != 0 ] && [ "${SCRIBANT_DEPS_KEEP_BUILD:-}" = 1 ]; then
            log "build folder kept: $BUILD_DIR"
        else
            rm -rf "$BUILD_DIR"
        fi
    fi
}
trap on_exit EXIT

# --- architectures ---------------------------------------------------------

host_triplet() {
    case "$1" in
        x86_64) echo x86_64-w64-mingw32 ;;
        i686) echo i686-w64-mingw32 ;;
        *) return 1 ;;
    esac
}

cross_file() { echo "$SCRIPT_DIR/mingw/$(host_triplet "$1").ini"; }

# --- source package versions -----------------------------------------------

# Prints the versions read one a line, in Debian version order, newest first.
sort_versions_desc() {
    local sorted=() v i j
    while IFS= read -r v; do
        [ -n "$v" ] || continue
        i=${#sorted[@]}
        sorted+=("$v")
        while [ "$i" -gt 0 ] && dpkg --compare-versions "${sorted[i - 1]}" lt "$v"; do
            j=$((i - 1))
            sorted[i]=${sorted[j]}
            sorted[j]=$v
            i=$j
        done
    done
    [ ${#sorted[@]} = 0 ] || printf '%s\n' "${sorted[@]}"
}

source_dir() { echo "$CACHE/sources/${1}_${2//:/_}"; }

# Versions of a source package whose download is complete in the cache.
cached_versions() {
    local pkg=$1 d v
    for d in "$CACHE/sources/${pkg}"_*; do
        [ -f "$d/.complete" ] || continue
        v=$(cat "$d/.complete")
        printf '%s\n' "$v"
    done
}

# A source that could not be downloaded is not asked for again until apt's
# source lists change (the next apt-get update).
known_unavailable() {
    local marker=$1 list
    [ -f "$marker" ] || return 1
    # shellcheck disable=SC2016 # $(FILENAME) is apt's own placeholder
    while IFS= read -r list; do
        if [ -n "$list" ] && [ "$list" -nt "$marker" ]; then
            return 1
        fi
    done < <(apt-get indextargets --format '$(FILENAME)' 'Identifier: Sources' 2>/dev/null)
    return 0
}

# Downloads the source package into the cache unless it is there already.
download_source() {
    local pkg=$1 version=$2 dir
    dir=$(source_dir "$pkg" "$version")
    [ -f "$dir/.complete" ] && return 0
    if known_unavailable "$dir.unavailable"; then
        log "source package $pkg $version could not be downloaded before (see $dir.unavailable)"
        return 1
    fi
    rm -rf "$dir.tmp"
    mkdir -p "$dir.tmp"
    if ! (cd "$dir.tmp" && apt__get source --only-source --download-only "$pkg=$version" >&2); then
        rm -rf "$dir.tmp"
        date -u +%FT%TZ >"$dir.unavailable"
        return 1
    fi
    rm -f "$dir.unavailable"
    printf '%s\n' "$version" >"$dir.tmp/.complete"
    rm -rf "$dir"
    mv "$dir.tmp" "$dir"
}

declare -A VERSION=() NEWEST=() MISSED=()
ALLOW_OLDER=${SCRIBANT_DEPS_ALLOW_OLDER:-0}

# Picks each package's version: the newest one that apt offers, or, when
# apt's source lists cannot be used, the newest one in the cache. A newest
# version that cannot be fetched fails the run unless ALLOW_OLDER is 1; then
# the newest one that can be had is used and the ones missed are kept in
# MISSED.
resolve_versions() {
    local offline=$1 pkg v
    local -a offered
    if [ "$offline" != 1 ] && ! apt_ensure_deb_src; then
        log "apt source lists unavailable; using the cached source packages"
        offline=1
    fi
    for pkg in "${PACKAGES[@]}"; do
        VERSION[$pkg]='' NEWEST[$pkg]='' MISSED[$pkg]=''
        if [ "$offline" = 1 ]; then
            mapfile -t offered < <(cached_versions "$pkg" | sort_versions_desc)
            VERSION[$pkg]=${offered[0]:-}
            NEWEST[$pkg]=${offered[0]:-}
        else
            mapfile -t offered < <(apt-cache showsrc --only-source "$pkg" |
                awk '/^Version:/ { print $2 }' | sort -u | sort_versions_desc)
            NEWEST[$pkg]=${offered[0]:-}
            for v in "${offered[@]}"; do
                if download_source "$pkg" "$v"; then
                    VERSION[$pkg]=$v
                    break
                fi
                MISSED[$pkg]+=${MISSED[$pkg]:+,}$v
                if [ "$ALLOW_OLDER" != 1 ]; then
                    log "error: source package $pkg $v, the newest that apt offers, cannot be fetched;" \
                        "set SCRIBANT_DEPS_ALLOW_OLDER=1 to build with an older one"
                    return 1
                fi
                log "source package $pkg $v could not be downloaded; trying an older one (SCRIBANT_DEPS_ALLOW_OLDER=1)"
            done
        fi
        [ -n "${VERSION[$pkg]}" ] || {
            log "no source package for $pkg"
            return 1
        }
    done
}

# The packages built from an older version than the newest offered, one
# "<package> <used> used, <missed> missed" each, separated by "; ".
older_summary() {
    local pkg out=
    for pkg in "${PACKAGES[@]}"; do
        [ -n "${MISSED[$pkg]}" ] || continue
        out+="${out:+; }$pkg ${VERSION[$pkg]} used, ${MISSED[$pkg]//,/ and } missed"
    done
    printf '%s' "$out"
}

# Writes the prefix's share/scribant-deps/sources.txt (see the top).
write_sources_record() {
    local pkg dir=$1/share/scribant-deps
    mkdir -p "$dir"
    {
        echo "# package version-used newest-offered missed"
        for pkg in "${PACKAGES[@]}"; do
            printf '%s %s %s %s\n' "$pkg" "${VERSION[$pkg]}" "${NEWEST[$pkg]:-${VERSION[$pkg]}}" "${MISSED[$pkg]:--}"
        done
    } >"$dir/sources.txt.tmp"
    mv "$dir/sources.txt.tmp" "$dir/sources.txt"
}

# --- cache keys ------------------------------------------------------------

cache_key() {
    local arch=$1 pkg key hash
    hash=$(cat "$SCRIPT_PATH" "$(cross_file "$arch")" | sha256sum | cut -c1-12)
    key=$arch
    for pkg in glib2.0 libffi pcre2 gettext; do
        key+="-${SHORT[$pkg]}_${VERSION[$pkg]//:/_}"
    done
    echo "$key-$hash"
}

prefix_complete() { [ -f "$1/$MARKER" ]; }

# --- builds ----------------------------------------------------------------

# Unpacks a downloaded source package into the build folder; prints its path.
unpack() {
    local pkg=$1 extra=${2:-} dir dsc
    dir=$(source_dir "$pkg" "${VERSION[$pkg]}")
    dsc=$(ls "$dir"/*.dsc)
    # shellcheck disable=SC2086 # extra holds zero or one option
    dpkg-source $extra -x "$dsc" "$BUILD_DIR/$pkg" >&2
}

# Environment of the autotools builds.
autotools_env() {
    export CC="$HOST-gcc-posix" CXX="$HOST-g++-posix" AR="$HOST-ar" RANLIB="$HOST-ranlib"
    export NM="$HOST-nm" STRIP="$HOST-strip" DLLTOOL="$HOST-dlltool" OBJDUMP="$HOST-objdump"
    export WINDRES="$HOST-windres" RC="$HOST-windres"
    export CFLAGS="-O2" CPPFLAGS="-I$PREFIX/include" LDFLAGS="-L$PREFIX/lib"
    export PKG_CONFIG_LIBDIR="$PREFIX/lib/pkgconfig" PKG_CONFIG_PATH=
}

# Options common to the static autotools builds.
static_configure() {
    ./configure --host="$HOST" --build="$(dpkg-architecture -qDEB_BUILD_GNU_TYPE)" \
        --prefix="$LOGICAL_PREFIX" --enable-static --disable-shared --disable-dependency-tracking "$@" >&2
}

build_libffi() {
    step "libffi ${VERSION[libffi]}: unpack" unpack libffi
    cd "$BUILD_DIR/libffi"
    step "libffi: configure" static_configure --disable-docs --disable-multi-os-directory
    step "libffi: make" make -j"$JOBS" >&2
    step "libffi: install" make install DESTDIR="$BUILD_DIR/root" >&2
}

build_pcre2() {
    step "pcre2 ${VERSION[pcre2]}: unpack" unpack pcre2
    cd "$BUILD_DIR/pcre2"
    step "pcre2: configure" static_configure --enable-pcre2-8 --disable-pcre2-16 --disable-pcre2-32 \
        --enable-unicode --disable-jit --disable-pcre2grep-libz --disable-pcre2grep-libbz2 \
        --disable-pcre2test-libreadline --disable-pcre2test-libedit
    step "pcre2: make" make -j"$JOBS" libpcre2-8.la >&2
    step "pcre2: install" make install-libLTLIBRARIES install-includeHEADERS \
        install-nodist_includeHEADERS install-pkgconfigDATA DESTDIR="$BUILD_DIR/root" >&2
}

# Only the intl library of gettext-runtime. Debian's patches are left out: they
# change only autotools inputs (shared-library linking on Linux, Java), and
# applying them would make make regenerate the build system.
build_gettext() {
    step "gettext ${VERSION[gettext]}: unpack (without Debian's patches)" unpack gettext --skip-patches
    cd "$BUILD_DIR/gettext/gettext-runtime"
    step "gettext: configure gettext-runtime" static_configure --with-included-gettext \
        --enable-threads=windows --disable-libasprintf --disable-java --disable-csharp \
        --disable-openmp --disable-acl --disable-curses --disable-c++ --without-emacs \
        --without-libiconv-prefix --without-libintl-prefix am_cv_func_iconv=no
    cd intl
    step "gettext: make intl" make -j"$JOBS" >&2
    step "gettext: install intl" make install DESTDIR="$BUILD_DIR/root" >&2
}

# zlib of Debian's libz-mingw-w64-dev, copied in as a static library so that
# GLib links it in rather than importing zlib1.dll.
copy_zlib() {
    local sysroot=/usr/$HOST version
    cp "$sysroot/include/zlib.h" "$sysroot/include/zconf.h" "$PREFIX/include/"
    cp "$sysroot/lib/libz.a" "$PREFIX/lib/"
    version=$(sed -n 's/^#define ZLIB_VERSION "\(.*\)"/\1/p' "$sysroot/include/zlib.h")
    mkdir -p "$PREFIX/lib/pkgconfig"
    cat >"$PREFIX/lib/pkgconfig/zlib.pc" <<EOF
prefix=$LOGICAL_PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: zlib
Description: zlib compression library
Version: $version
Libs: -L\${libdir} -lz
Cflags: -I\${includedir}
EOF
}

write_meson_paths() {
    cat >"$BUILD_DIR/paths.ini" <<EOF
# Written by build-glib-mingw.sh for one build.
[built-in options]
c_args = ['-I$PREFIX/include']
cpp_args = ['-I$PREFIX/include']
c_link_args = ['-L$PREFIX/lib', '-static', '-Wl,--no-insert-timestamp']
cpp_link_args = ['-L$PREFIX/lib', '-static', '-Wl,--no-insert-timestamp']

[properties]
pkg_config_libdir = '$PREFIX/lib/pkgconfig'
EOF
}

meson_setup_glib() {
    meson setup "$BUILD_DIR/glib-build" "$BUILD_DIR/glib2.0" \
        --cross-file "$(cross_file "$ARCH")" --cross-file "$BUILD_DIR/paths.ini" \
        --prefix "$LOGICAL_PREFIX" --libdir lib --buildtype release --wrap-mode nofallback \
        -Ddefault_library=shared -Dpkgconfig.relocatable=true \
        -Dtests=false -Dinstalled_tests=false -Dman=false -Dgtk_doc=false -Dnls=enabled \
        -Dselinux=disabled -Dxattr=false -Dlibmount=disabled -Dsysprof=disabled \
        -Ddtrace=false -Dsystemtap=false -Dlibelf=disabled -Doss_fuzz=disabled >&2
}

# Builds the two libraries that are shipped, glib-2.0 and gmodule-2.0, and
# installs what a program using them needs: meson's install would want
# GObject's, GIO's and the tools too, so the files come from its list of
# installed files (meson introspect --installed), those of the libraries and
# headers of glib and gmodule (the DLLs stripped).
build_glib() {
    local -a GLIB_TARGETS=(glib-2.0 gmodule-2.0)
    step "glib ${VERSION[glib2.0]}: unpack" unpack glib2.0
    write_meson_paths
    step "glib: meson setup" meson_setup_glib
    step "glib: compile ${GLIB_TARGETS[*]}" meson compile -C "$BUILD_DIR/glib-build" -j "$JOBS" \
        "${GLIB_TARGETS[@]}" >&2
    step "glib: install glib and gmodule" install_glib
}

install_glib() {
    meson introspect --installed "$BUILD_DIR/glib-build" >"$BUILD_DIR/installed.json"
    /usr/bin/python3 - "$BUILD_DIR/installed.json" "$LOGICAL_PREFIX" <<'PY' >"$BUILD_DIR/install.list"
import json, os, sys
installed, prefix = json.load(open(sys.argv[1])), sys.argv[2]
wanted = ("bin/libglib-2.0-0.dll", "bin/libgmodule-2.0-0.dll",
          "lib/libglib-2.0.dll.a", "lib/libgmodule-2.0.dll.a",
          "lib/glib-2.0/include/", "include/glib-2.0/glib", "include/glib-2.0/gmodule",
          "include/glib-2.0/glib.h", "include/glib-2.0/glib-unix.h", "include/glib-2.0/gmodule.h",
          "lib/pkgconfig/glib-2.0.pc", "lib/pkgconfig/gmodule-2.0.pc",
          "lib/pkgconfig/gmodule-export-2.0.pc", "lib/pkgconfig/gmodule-no-export-2.0.pc")
for source, dest in sorted(installed.items(), key=lambda item: item[1]):
    relative = os.path.relpath(dest, prefix)
    if relative.startswith(wanted) and os.path.isfile(source):
        print(source + "\t" + relative)
PY
    local source relative
    while IFS=$'\t' read -r source relative; do
        case $relative in
            *.dll)
                install -D -m 755 "$source" "$PREFIX/$relative"
                # strip stamps the PE header with the time unless told a date.
                SOURCE_DATE_EPOCH=0 "$HOST-strip" "$PREFIX/$relative"
                ;;
            *) install -D -m 644 "$source" "$PREFIX/$relative" ;;
        esac
    done <"$BUILD_DIR/install.list"
    local file
    for file in bin/libglib-2.0-0.dll bin/libgmodule-2.0-0.dll lib/pkgconfig/gmodule-2.0.pc; do
        [ -f "$PREFIX/$file" ] || {
            log "the install of glib and gmodule lacks $file"
            return 1
        }
    done
}

# The licence texts of each source package built (see the top): Debian's
# copyright file and the upstream licence of the part built (for gettext,
# that of its intl library; the package's COPYING is its programs' GPL).
copy_licences() {
    local pkg dir file
    local -A upstream=([libffi]=LICENSE [pcre2]=LICENCE [gettext]=gettext-runtime/intl/COPYING.LIB
        [glib2.0]=COPYING)
    for pkg in "${PACKAGES[@]}"; do
        dir=$PREFIX/share/licenses/$pkg
        mkdir -p "$dir"
        cp "$BUILD_DIR/$pkg/debian/copyright" "$dir/copyright"
        file=${upstream[$pkg]}
        cp "$BUILD_DIR/$pkg/$file" "$dir/$(basename "$file")"
    done
}

# Makes the autotools .pc files name their paths relative to their own
# folder, as GLib's already do (so that GLib's configuration finds them where
# they are built), and drops the libtool archives.
make_relocatable() {
    local pc
    for pc in "$PREFIX"/lib/pkgconfig/*.pc; do
        sed -i "s|^prefix=$LOGICAL_PREFIX\$|prefix=\${pcfiledir}/../..|" "$pc"
        if grep -qF "$LOGICAL_PREFIX" "$pc"; then
            log "$pc still names the build prefix"
            return 1
        fi
    done
    rm -f "$PREFIX"/lib/*.la
}

# The DLLs must import nothing of MinGW's runtime.
check_imports() {
    local dll bad=0 imports
    for dll in "$PREFIX"/bin/*.dll; do
        imports=$("$HOST-objdump" -p "$dll" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr '\n' ' ')
        log "$(basename "$dll") imports: $imports"
        case " ${imports,,}" in
            *" libgcc"* | *" libwinpthread"* | *" libstdc++"* | *" zlib1"* | *" libffi"* | *" libintl"* | *" libpcre2"*)
                log "$(basename "$dll") imports a library that should be linked in"
                bad=1
                ;;
        esac
    done
    return "$bad"
}

build_arch() {
    local key=$1
    local final="$CACHE/$key"
    HOST=$(host_triplet "$ARCH")
    local start=$SECONDS
    log "building GLib for $ARCH into $final"
    BUILD_DIR=$(mktemp -d "${TMPDIR:-/tmp}/scribant-glib-$ARCH.XXXXXX")
    PREFIX=$BUILD_DIR/root$LOGICAL_PREFIX
    mkdir -p "$PREFIX/lib" "$PREFIX/include"
    (
        trap on_exit EXIT
        autotools_env
        build_libffi
        build_pcre2
        build_gettext
        copy_zlib
    )
    step "relocatable .pc files" make_relocatable
    (
        trap on_exit EXIT
        build_glib
    )
    step "licence texts" copy_licences
    step "check DLL imports" check_imports
    printf 'key=%s\nbuilt=%s\nseconds=%s\n' "$key" "$(date -u +%FT%TZ)" "$((SECONDS - start))" >"$PREFIX/$MARKER"
    rm -rf "$final" "$final.tmp"
    # Into the cache's file system first, then in place at once.
    mv "$PREFIX" "$final.tmp"
    mv "$final.tmp" "$final"
    rm -rf "$BUILD_DIR"
    BUILD_DIR=
    log "GLib for $ARCH built in $((SECONDS - start)) s"
}

# --- main ------------------------------------------------------------------

usage() {
    sed -n '2,12p' "$SCRIPT_PATH" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

main() {
    local print_only=0 arch key lock_fd older
    local -a archs=()
    while [ $# -gt 0 ]; do
        case "$1" in
            --print-prefix) print_only=1 ;;
            -h | --help) usage ;;
            -*) usage ;;
            *)
                host_triplet "$1" >/dev/null || die "unknown architecture $1 (x86_64 or i686)"
                archs+=("$1")
                ;;
        esac
        shift
    done
    if [ "$print_only" = 1 ]; then
        [ ${#archs[@]} = 1 ] || die "--print-prefix takes one architecture"
        resolve_versions 1 2>/dev/null || die "GLib for ${archs[0]} is not built (no cached sources)"
        key=$(cache_key "${archs[0]}")
        prefix_complete "$CACHE/$key" || die "GLib for ${archs[0]} is not built ($CACHE/$key)"
        echo "$CACHE/$key"
        return 0
    fi
    [ ${#archs[@]} -gt 0 ] || archs=(x86_64 i686)

    mkdir -p "$CACHE/sources"
    step "source package versions" resolve_versions 0
    for arch in "${archs[@]}"; do
        ARCH=$arch
        key=$(cache_key "$arch")
        # One build of an architecture at a time; a second run waits, then
        # finds the prefix done.
        exec {lock_fd}>"$CACHE/$arch.lock"
        flock "$lock_fd"
        if prefix_complete "$CACHE/$key"; then
            log "reusing $CACHE/$key"
        else
            step "build tools" apt_install_for glib-mingw
            build_arch "$key"
        fi
        write_sources_record "$CACHE/$key"
        exec {lock_fd}>&-
        echo "$CACHE/$key"
    done
    older=$(older_summary)
    if [ -n "$older" ]; then
        log "built from older source packages than apt offers (SCRIBANT_DEPS_ALLOW_OLDER=1): $older"
    fi
}

main "$@"
