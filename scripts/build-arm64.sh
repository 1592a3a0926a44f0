#!/usr/bin/env bash
# Cross-builds the manager for 64-bit Arm Linux (Release), with its tests.
#
#   scripts/build-arm64.sh BUILD_DIR [TARGET...]     (default: every target)
#
# The release and the tests share the tree: the same options, so neither
# reconfigures it for the other. Needs scripts/install-deps.sh release.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: scripts/build-arm64.sh BUILD_DIR [TARGET...]" >&2; exit 2; }
cd "$(dirname "$0")/.."
dir=$1
shift
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake -DORVANE_INSTALLER=OFF >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$dir" "${targets[@]}"
