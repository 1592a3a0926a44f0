#!/usr/bin/env bash
# The executor's cost per command against a bare spawn, and its peak memory
# for a 200 MiB output (bench/executor_bench.cpp).
set -euo pipefail
build=${1:-build-release}
"$build/bench/bench-executor"
"$build/bench/bench-executor" peak
