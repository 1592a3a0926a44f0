#!/usr/bin/env bash
# The soak run (bench/soak.cpp): builds the Release manager and runs it for
# SOAK_MINUTES (default 30) under the traffic of 50 clients, in a network
# namespace of its own with the doubles; prints the per-minute table and
# fails on the verdict's rules.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=ON >/dev/null
cmake --build build-release --target bench-soak orvane-manager orvane-double
build-release/bench/bench-soak "${SOAK_MINUTES:-30}"
