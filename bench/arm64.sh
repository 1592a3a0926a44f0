#!/usr/bin/env bash
# The arm64 manager's figures: its size (as built and stripped) and its
# resident memory at idle under qemu-user, next to qemu's own resident
# memory with a minimal static arm64 program and to the
# x86-64 manager's, all measured in this run.
#
#   bench/arm64.sh ARM64_BUILD NATIVE_BUILD
#
# Each manager runs in a mount namespace of its own where every file system
# is read-only but a private /run (its audit log): whatever it tried at start
# could change nothing on this machine. Under qemu the manager's commands are
# the host's own x86-64 programs, and the figure includes qemu's translator.
set -euo pipefail
arm=$(realpath "${1:?usage: bench/arm64.sh ARM64_BUILD NATIVE_BUILD}")
native=$(realpath "${2:?usage: bench/arm64.sh ARM64_BUILD NATIVE_BUILD}")
binfmt_ns="$native/tests/cross/orvane-binfmt-ns"
for f in "$arm/manager/orvane-manager" "$native/manager/orvane-manager" "$binfmt_ns"; do
  [ -x "$f" ] || { echo "bench/arm64.sh: $f is missing" >&2; exit 1; }
done

kib() { awk '{ printf "%.1f MiB", $1 / 1024 }' <<<"$1"; }

# Runs "$@" sealed as above, waits until it answers on its port (or, with no
# port, settles), then prints its resident memory in KiB and stops it.
idle_rss() {
  local port=$1
  shift
  unshare --mount --propagation private -- bash -c '
    findmnt -rno TARGET | grep -Ev "^/(proc|sys|dev)(/|$)" | while read -r m; do
      mount -o remount,bind,ro "$m" 2>/dev/null || true
    done
    mount -t tmpfs -o mode=0700 orvane-bench /run
    exec "$@"' _ "$@" >/dev/null 2>&1 &
  local pid=$! tries
  for ((tries = 0; tries < 100; tries++)); do
    if [ "$port" = 0 ] || curl -fs "http://127.0.0.1:$port/health" >/dev/null; then break; fi
    sleep 0.1
  done
  sleep 3
  # The process that runs the program (unshare and the namespace helper exec
  # or wait above it): the deepest descendant.
  local leaf=$pid child
  while child=$(pgrep -P "$leaf" | head -1) && [ -n "$child" ]; do leaf=$child; done
  awk '/^VmRSS/ { print $2 }' "/proc/$leaf/status"
  kill "$pid" 2>/dev/null || true
  pkill -TERM -P "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

env_for() { echo "ORVANE_PORT=$1 ORVANE_LOG_PATH=/run/orvane/audit.log"; }

p1=$(free_port)
# shellcheck disable=SC2046
arm_rss=$(idle_rss "$p1" "$binfmt_ns" env $(env_for "$p1") "$arm/manager/orvane-manager")
# qemu's own share: a static arm64 program that only waits.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '#include <unistd.h>\nint main(void) { pause(); return 0; }\n' >"$work/idle.c"
aarch64-linux-gnu-gcc -O2 -static -o "$work/idle" "$work/idle.c"
qemu_rss=$(idle_rss 0 "$binfmt_ns" "$work/idle")
p2=$(free_port)
# shellcheck disable=SC2046
native_rss=$(idle_rss "$p2" env $(env_for "$p2") "$native/manager/orvane-manager")

stripped=$work/orvane-manager
aarch64-linux-gnu-strip -o "$stripped" "$arm/manager/orvane-manager"
echo "arm64 manager: $(stat -c %s "$arm/manager/orvane-manager") bytes as built, $(stat -c %s "$stripped") stripped"
echo "arm64 manager at idle under qemu: $(kib "$arm_rss") resident"
echo "  qemu with a static arm64 program that only waits: $(kib "$qemu_rss") (so about $(kib $((arm_rss - qemu_rss))) for the manager itself)"
echo "x86-64 manager at idle: $(kib "$native_rss") resident"
