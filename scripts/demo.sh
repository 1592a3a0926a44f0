#!/usr/bin/env bash
# The dashboard with every screen alive, on a machine it leaves as it was:
# builds the manager (Release, in build-release) and starts it with sign-in
# off among the doubles of the model server, the speech server and the GPU
# tool and a private container engine with a few containers, all in
# namespaces of their own (tests/demo/demo_main.cpp), published on
# http://127.0.0.1:8100/. Ctrl-C stops it and removes everything it started.
#
#   ORVANE_PORT=8101               another port (when 8100 is taken)
#   ORVANE_DEMO_ADDRESS=0.0.0.0    published on every address of the machine
#   ORVANE_DEMO_BUILD=DIR          the programs of that build tree, as they are
#
# Needs root. Installs nothing: when a package is missing it names it, with
# the command that installs it, and stops.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "demo: needs root (namespaces, a private container engine): sudo scripts/demo.sh" >&2
  exit 1
fi
if ! missing=$(scripts/install-deps.sh --check demo); then
  echo "demo: these packages are missing: $missing" >&2
  echo "demo: scripts/install-deps.sh demo installs them (the demo itself installs nothing)" >&2
  exit 1
fi

build=${ORVANE_DEMO_BUILD:-}
if [ -z "$build" ]; then
  build=build-release
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=ON >/dev/null
  cmake --build "$build" --target orvane-demo
fi
demo="$build/tests/demo/orvane-demo"
[ -x "$demo" ] || { echo "demo: $demo is missing" >&2; exit 1; }

# The engine's state: images, containers, volumes. Removed by the engine's
# own stop, here too should the demo program itself have been killed.
state=$(mktemp -d /tmp/orvane-demo-XXXXXX)
cleanup() {
  tests/harness/engine.sh stop "$state" >/dev/null 2>&1 || true
  rm -rf --one-file-system -- "$state"
}
trap cleanup EXIT
"$demo" "$state" &
pid=$!
# A signal stops the demo; the wait goes on until it has removed everything.
trap 'kill -TERM "$pid" 2>/dev/null || true' INT TERM HUP
status=0
while :; do
  wait "$pid" && status=0 || status=$?
  kill -0 "$pid" 2>/dev/null || break
done
exit "$status"
