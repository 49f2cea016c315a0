#!/usr/bin/env bash
# Shared apt helper for the project's build scripts. The packages each stage
# needs are listed once, in scripts/packages.txt.
#
# Source it to get the functions:
#     . "$(dirname "$0")/apt-deps.sh"
#     apt_install_for native
# or run it directly to install the missing packages of the named stages, or
# to print them:
#     scripts/apt-deps.sh STAGE...
#     scripts/apt-deps.sh --list STAGE...
#
#   apt_packages STAGE...  print the packages of the stages, one a line; fails
#                          naming a stage that packages.txt does not list
#   apt_install_for STAGE... install the missing packages of the stages
#   apt_missing PKG...     print those of PKG... that are not installed (arch
#                          qualifiers such as wine32:i386 are allowed)
#   apt_update_once        run 'apt-get update' at most once (also across child
#                          scripts: APT_DEPS_UPDATED is exported)
#   apt_install PKG...     install the missing ones; needs root, otherwise it
#                          fails and names them
#   apt_ensure_deb_src     make source packages ('apt-get source') available: if
#                          no deb-src entry exists, write one into a file of our
#                          own under /etc/apt/sources.list.d/, derived from the
#                          machine's own binary entries, then update the lists
#   apt_have_source_lists  true when source package lists are downloaded
#
# All apt calls are non-interactive and wait for another apt/dpkg run's lock
# instead of failing at once.

APT_DEPS_DEB822=/etc/apt/sources.list.d/debian.sources
APT_DEPS_ONE_LINE=/etc/apt/sources.list
if [ -z "${APT_DEPS_DEB_SRC_FILE:-}" ]; then
    if [ -f "$APT_DEPS_DEB822" ]; then
        APT_DEPS_DEB_SRC_FILE=/etc/apt/sources.list.d/scribant-deb-src.sources
    else
        APT_DEPS_DEB_SRC_FILE=/etc/apt/sources.list.d/scribant-deb-src.list
    fi
fi
APT_DEPS_LOCK_WAIT=${APT_DEPS_LOCK_WAIT:-600}
APT_DEPS_LIST=${APT_DEPS_LIST:-$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/packages.txt}

apt_log() { printf '[apt-deps] %s\n' "$*" >&2; }

apt__get() {
    DEBIAN_FRONTEND=noninteractive apt-get -q -o DPkg::Lock::Timeout="$APT_DEPS_LOCK_WAIT" "$@"
}

apt__is_root() { [ "$(id -u)" = 0 ]; }

apt_missing() {
    local pkg status
    for pkg in "$@"; do
        status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$pkg" 2>/dev/null || true)
        case "$status" in
            ii*) ;;
            *) printf '%s\n' "$pkg" ;;
        esac
    done
}

apt_update_once() {
    if [ "${APT_DEPS_UPDATED:-}" = 1 ]; then
        return 0
    fi
    if ! apt__is_root; then
        apt_log "apt-get update needs root"
        return 1
    fi
    apt_log "apt-get update"
    apt__get update >&2 || return 1
    export APT_DEPS_UPDATED=1
}

apt_install() {
    local missing
    missing=$(apt_missing "$@")
    [ -n "$missing" ] || return 0
    # shellcheck disable=SC2086 # one package name per word
    set -- $missing
    if ! apt__is_root; then
        apt_log "missing packages (run as root to install them): $*"
        return 1
    fi
    apt_update_once || return 1
    apt_log "installing: $*"
    apt__get install -y --no-install-recommends "$@" >&2
}

apt__stage_packages() { # STAGE
    local stage=$1 line name word found=0
    while IFS= read -r line || [ -n "$line" ]; do
        line=${line%%#*}
        case "$line" in *:*) ;; *) continue ;; esac
        name=${line%%:*}
        name=${name//[[:space:]]/}
        [ "$name" = "$stage" ] || continue
        found=1
        for word in ${line#*:}; do
            case "$word" in
                @*) apt__stage_packages "${word#@}" || return 1 ;;
                *) printf '%s\n' "$word" ;;
            esac
        done
    done <"$APT_DEPS_LIST"
    [ "$found" = 1 ] || { apt_log "no stage '$stage' in $APT_DEPS_LIST"; return 1; }
}

apt_packages() {
    local stage out=
    for stage in "$@"; do
        out+=$(apt__stage_packages "$stage") || return 1
        out+=$'\n'
    done
    printf '%s' "$out" | awk 'NF && !seen[$0]++'
}

apt_install_for() {
    local packages
    packages=$(apt_packages "$@") || return 1
    # shellcheck disable=SC2086 # one package name per word
    apt_install $packages
}

# Prints the deb-src counterpart of the machine's binary package sources.
apt__deb_src_entries() {
    if [ -f "$APT_DEPS_DEB822" ]; then
        # Copy every stanza that serves binary packages, as a source stanza.
        awk '
            function flush() {
                if (n && is_deb) { if (out++) print ""; for (i = 1; i <= n; i++) print lines[i] }
                n = 0; is_deb = 0
            }
            /^[[:space:]]*$/ { flush(); next }
            /^Types:/ {
                if ($0 ~ /(^|[[:space:]])deb([[:space:]]|$)/) is_deb = 1
                lines[++n] = "Types: deb-src"; next
            }
            { lines[++n] = $0 }
            END { flush() }
        ' "$APT_DEPS_DEB822"
    elif [ -f "$APT_DEPS_ONE_LINE" ]; then
        sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$APT_DEPS_ONE_LINE"
    else
        return 1
    fi
}

apt_have_source_lists() {
    local f found=1
    while read -r f; do
        [ -n "$f" ] || continue
        [ -e "$f" ] || return 1
        found=0
    done < <(apt-get indextargets --format '$(FILENAME)' 'Identifier: Sources' 2>/dev/null)
    return "$found"
}

apt_ensure_deb_src() {
    local others want
    # Someone else's deb-src entries are just as good as ours.
    others=$(grep -rlsE '^[[:space:]]*(Types:.*[[:space:]]deb-src([[:space:]]|$)|deb-src[[:space:]])' \
        /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null |
        grep -vxF "$APT_DEPS_DEB_SRC_FILE" || true)
    if [ -z "$others" ]; then
        if ! want=$(apt__deb_src_entries) || [ -z "$want" ]; then
            apt_log "no binary apt source found to derive deb-src entries from"
            return 1
        fi
        if [ ! -f "$APT_DEPS_DEB_SRC_FILE" ] || [ "$(cat "$APT_DEPS_DEB_SRC_FILE")" != "$want" ]; then
            if ! apt__is_root; then
                apt_log "deb-src entries are missing and only root can add them"
                return 1
            fi
            apt_log "adding deb-src entries in $APT_DEPS_DEB_SRC_FILE"
            printf '%s\n' "$want" >"$APT_DEPS_DEB_SRC_FILE.tmp" &&
                mv "$APT_DEPS_DEB_SRC_FILE.tmp" "$APT_DEPS_DEB_SRC_FILE" || return 1
            # The new entries need fresh lists even if this run updated already.
            APT_DEPS_UPDATED=
        fi
    fi
    if ! apt_have_source_lists; then
        apt_update_once || return 1
        apt_have_source_lists || { apt_log "no source package lists after apt-get update"; return 1; }
    fi
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    set -euo pipefail
    if [ "${1:-}" = --list ]; then
        shift
        apt_packages "$@"
    else
        apt_install_for "$@"
    fi
fi
