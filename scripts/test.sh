#!/usr/bin/env bash
# Builds everything and runs every test; then builds everything again with
# AddressSanitizer and UndefinedBehaviorSanitizer in a second tree
# (build-sanitize) and runs every test there too: a failing test or any
# sanitizer report fails the run. Installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
# The browser tests' Node.js packages, exactly as locked.
npm ci --prefix tests/browser --no-audit --no-fund --loglevel=error >/dev/null
# Most black-box tests wait on timers and processes, not on the processor.
jobs=$(($(nproc) * 2))

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
ctest --test-dir build --output-on-failure --no-tests=error -j "$jobs"

cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_SANITIZE=ON \
  >/dev/null
cmake --build build-sanitize
# Reports go to files, whichever program (a test, the manager it started)
# makes them, so that none goes unseen.
reports="$PWD/build-sanitize/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
status=0
ASAN_OPTIONS="log_path=$reports/asan" UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1" \
  ctest --test-dir build-sanitize --output-on-failure --no-tests=error -j "$jobs" || status=$?
if compgen -G "$reports/*" >/dev/null; then
  echo "test.sh: sanitizer reports:" >&2
  cat "$reports"/* >&2
  status=1
fi
exit "$status"
