#!/usr/bin/env bash
# The dashboard in Chromium on loopback (bench/dashboard.mjs): bytes of a
# first load, time to the shell's first paint, and time until the system
# screen shows live figures against the statistics endpoint alone.
set -euo pipefail
build=${1:-build-release}
npm ci --prefix tests/browser --no-audit --no-fund --loglevel=error >/dev/null
# The manager is started as the tests start it (bench-launch): its start-up
# bootstrap changes nothing on this machine.
coproc LAUNCH { exec "$build/bench/bench-launch" "$(realpath "$build/manager/orvane-manager")"; }
read -r port _ <&"${LAUNCH[0]}"
trap 'exec {LAUNCH[1]}>&-; wait' EXIT
node bench/dashboard.mjs "http://127.0.0.1:$port/"
