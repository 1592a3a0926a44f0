#!/usr/bin/env bash
# Cross-builds the installer for Windows on x86-64 (Release, static: the
# program runs alone), after the libraries of scripts/mingw-libs.sh.
#
#   scripts/build-windows.sh BUILD_DIR
#
# Prints the path of orvane-installer.exe. Needs scripts/install-deps.sh release.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: scripts/build-windows.sh BUILD_DIR" >&2; exit 2; }
cd "$(dirname "$0")/.."
dir=$1
prefix=$(scripts/mingw-libs.sh)
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/x86_64-w64-mingw32.cmake -DORVANE_MINGW_PREFIX="$prefix" \
  -DORVANE_MANAGER=OFF -DORVANE_TESTS=OFF >/dev/null
cmake --build "$dir" --target orvane-installer >&2
echo "$(realpath "$dir")/installer/orvane-installer.exe"
