#!/usr/bin/env bash
# The soak run (bench/soak.cpp): builds the Release manager and runs it for
# SOAK_MINUTES (default 30) under the traffic of 50 clients, in a network
# namespace of its own with the doubles; prints the per-minute table and
# fails on the verdict's rules.
# SOAK_BUILD_DIR=DIR runs the manager of an existing tree instead (the test
# command uses its RelWithDebInfo tree `build`, already built, rather than
# spend minutes on a Release build).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
dir=${SOAK_BUILD_DIR:-}
if [ -z "$dir" ]; then
  dir=build-release
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=ON >/dev/null
fi
cmake --build "$dir" --target bench-soak orvane-manager orvane-double
"$dir/bench/bench-soak" "${SOAK_MINUTES:-30}"
