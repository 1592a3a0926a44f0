#!/usr/bin/env bash
# The application list with 36 containers on a private container engine:
# discovery against its slowest detector, and the cached list against
# GET /health (bench/apps_bench.cpp). The engine goes away at the end.
set -euo pipefail
build=${1:-build-release}
engine=$(realpath -m "$build/bench-engine")
tests/harness/engine.sh start "$engine"
trap 'tests/harness/engine.sh stop "$engine"' EXIT
export DOCKER_CONFIG="$engine/client"
for i in $(seq 1 36); do
  docker -H "unix://$engine/docker.sock" run -d --name "bench-$i" alpine sleep 1000000 >/dev/null
done
"$build/bench/bench-apps" "$engine/docker.sock"
