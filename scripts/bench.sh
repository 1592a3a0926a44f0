#!/usr/bin/env bash
# Builds Release and runs every benchmark of bench/ in one go; each prints its
# figures next to a reference measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test bench
# The chat and model-server benchmarks use the test support (the model-server
# double, and the process runner that keeps the bootstrap off the host).
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=ON >/dev/null
cmake --build build-release --target orvane-manager bench-bare-beast bench-executor bench-chat \
  bench-apps bench-host bench-launch bench-ollama bench-auth bench-metrics orvane-manager-test orvane-binfmt-ns
scripts/build-arm64.sh build-arm64 orvane-manager
mkdir -p bench/out
for b in bench/http.sh bench/executor.sh bench/chat.sh bench/apps.sh bench/host.sh \
  bench/ollama.sh bench/auth.sh bench/metrics.sh bench/dashboard.sh; do
  echo "== $b"
  "$b" build-release
done
echo "== bench/arm64.sh"
bench/arm64.sh build-arm64 build-release
