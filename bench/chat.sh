#!/usr/bin/env bash
# The delay the manager adds to each streamed token and the cost of a chat
# with warm caches (bench/chat_bench.cpp).
set -euo pipefail
build=${1:-build-release}
"$build/bench/bench-chat"
