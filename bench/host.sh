#!/usr/bin/env bash
# The speech relay's throughput and memory against a direct upload, and the
# reachability answer against one probe's limit (bench/host_bench.cpp).
set -euo pipefail
build=${1:-build-release}
"$build/bench/bench-host"
