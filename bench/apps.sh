#!/usr/bin/env bash
# The application list with 36 containers on a private container engine:
# discovery against its slowest detector, the cached list against
# GET /health, and a streamed catalogue install against the same install
# unstreamed, from a registry on the engine's network (bench/apps_bench.cpp;
# needs root and Debian's docker-registry). The engine goes away at the end.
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
