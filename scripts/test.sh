#!/usr/bin/env bash
# Builds everything and runs every test. Installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
# The browser tests' Node.js packages, exactly as locked.
npm ci --prefix tests/browser --no-audit --no-fund --loglevel=error >/dev/null
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
# Most black-box tests wait on timers and processes, not on the processor.
ctest --test-dir build --output-on-failure --no-tests=error -j "$(( $(nproc) * 2 ))"
