#!/usr/bin/env bash
# The diagnostic's time against its slowest part, and the delay the model
# download relay adds to each progress event (bench/ollama_bench.cpp).
set -euo pipefail
build=${1:-build-release}
"$build/bench/bench-ollama"
