#!/usr/bin/env bash
# What a scrape of GET /metrics costs with its figures kept (warm cache),
# against GET /health on the same manager (bench/metrics_bench.cpp).
set -euo pipefail
build=${1:-build-release}
"$build/bench/bench-metrics" "$(realpath "$build/manager/orvane-manager")"
