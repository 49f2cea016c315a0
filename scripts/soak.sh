#!/usr/bin/env bash
# The poll-timer soak in the optimised build: scripts/soak.sh [TICKS]
# (default 1000000 ticks of each phase). Prints ticks per second, the heap in
# use before and after, and the handles left open.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
ticks=${1:-1000000}
"$here/native-build.sh" release soak_tests
SCRIBANT_SOAK_TICKS=$ticks "$top/build/release/bin/soak_tests"
