#!/usr/bin/env bash
# What sign-in costs a request: GET /api/system/stats with a session cookie
# and GET /health, each against the same manager build with sign-in off
# (bench/auth_bench.cpp; a real sshd in a network namespace of its own).
set -euo pipefail
build=${1:-build-release}
"$build/bench/bench-auth" "$(realpath "$build/manager/orvane-manager-test")"
