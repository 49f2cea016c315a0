#!/usr/bin/env bash
# The whole test suite, as CI runs it. Installs what is missing (as root),
# builds and runs each stage in turn; stops at the first failing stage.
#
#   scripts/test.sh [STAGE...]
#
# Stages (default: all, in this order):
#   format   every C++ file as clang-format writes it
#   native   Linux build against the simulated machine, every test
#   asan     the same under AddressSanitizer and UndefinedBehaviorSanitizer
#   windows  GLib cross-built for Windows (cached), the 64-bit and 32-bit
#            DLLs, the Wine suite against a real Windows API, and the
#            release (packages, signatures, reproducibility, MSI under Wine)
#   fuzz     each fuzz target briefly, from its committed corpus
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
cd "$top"

all=(format native asan windows fuzz)
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=("${all[@]}")

stage_format() {
    "$here/apt-deps.sh" format
    git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
}

stage_native() {
    "$here/native-build.sh" default
    ctest --preset default -j2
}

stage_asan() {
    "$here/native-build.sh" asan
    ctest --preset asan -j2
}

stage_windows() {
    "$here/windows-test.sh"
}

stage_fuzz() {
    "$here/fuzz.sh" --smoke
}

for stage in "${stages[@]}"; do
    if ! declare -F "stage_$stage" >/dev/null; then
        echo "test.sh: unknown stage '$stage' (${all[*]})" >&2
        exit 2
    fi
    start=$(date +%s)
    echo "===== stage $stage" >&2
    "stage_$stage"
    echo "===== stage $stage passed in $(( $(date +%s) - start )) s" >&2
done
