#!/usr/bin/env bash
# Builds the manager (Release) and starts it in the foreground on port 8100
# (ORVANE_PORT and the other ORVANE_* variables apply). Installs what is
# missing first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF >/dev/null
cmake --build build-release --target orvane-manager
exec build-release/manager/orvane-manager
