#!/usr/bin/env bash
# Installs what the Linux build needs (when missing), configures and builds a
# preset: scripts/native-build.sh [PRESET] [TARGET...]  (default preset: default)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
. "$here/apt-deps.sh"

preset=${1:-default}
shift || true

apt_install_for native

cd "$top"
echo "[build] configuring preset $preset" >&2
cmake --preset "$preset" >/dev/null
echo "[build] building preset $preset${*:+ (targets: $*)}" >&2
if [ $# -gt 0 ]; then
    cmake --build --preset "$preset" -j2 --target "$@"
else
    cmake --build --preset "$preset" -j2
fi
