#!/usr/bin/env bash
# The arm64 manager's figures: its size (as built and stripped) and its
# resident memory at idle under qemu-user, next to qemu's own resident
# memory with a minimal static arm64 program and to the
# x86-64 manager's, all measured in this run.
#
#   bench/arm64.sh ARM64_BUILD NATIVE_BUILD
#
# Each manager is started as the tests start it (bench-launch): in a mount
# namespace of its own, with inert stand-ins for its start-up bootstrap's
# tools and no engine of the host reachable, so its bootstrap changes nothing
# on this machine. Under qemu the manager's commands are the host's own
# x86-64 programs, and the figure includes qemu's translator.
set -euo pipefail
arm=$(realpath "${1:?usage: bench/arm64.sh ARM64_BUILD NATIVE_BUILD}")
native=$(realpath "${2:?usage: bench/arm64.sh ARM64_BUILD NATIVE_BUILD}")
binfmt_ns="$native/tests/cross/orvane-binfmt-ns"
launch="$native/bench/bench-launch"
for f in "$arm/manager/orvane-manager" "$native/manager/orvane-manager" "$binfmt_ns" "$launch"; do
  [ -x "$f" ] || { echo "bench/arm64.sh: $f is missing" >&2; exit 1; }
done

kib() { awk '{ printf "%.1f MiB", $1 / 1024 }' <<<"$1"; }

# Runs "$@" (a program that only waits) where every file system is
# read-only, lets it settle, then prints its resident memory in KiB and
# stops it.
idle_rss() {
  unshare --mount --propagation private -- bash -c '
    findmnt -rno TARGET | grep -Ev "^/(proc|sys|dev)(/|$)" | while read -r m; do
      mount -o remount,bind,ro "$m" 2>/dev/null || true
    done
    exec "$@"' _ "$@" >/dev/null 2>&1 &
  local pid=$!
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

# The resident memory in KiB of a manager started by "$@" (bench-launch,
# which prints "PORT PID" once it answers), after it settles.
launched_rss() {
  local port pid rss
  coproc LAUNCHED { exec "$@"; }
  local lpid=$LAUNCHED_PID
  read -r port pid <&"${LAUNCHED[0]}"
  sleep 3
  rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$pid/status")
  # Its standard input closing stops it, and the manager with it.
  local input=${LAUNCHED[1]}
  exec {input}>&-
  wait "$lpid" 2>/dev/null || true
  echo "$rss"
}

arm_rss=$(launched_rss "$binfmt_ns" "$launch" "$arm/manager/orvane-manager")
# qemu's own share: a static arm64 program that only waits.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '#include <unistd.h>\nint main(void) { pause(); return 0; }\n' >"$work/idle.c"
aarch64-linux-gnu-gcc -O2 -static -o "$work/idle" "$work/idle.c"
qemu_rss=$(idle_rss "$binfmt_ns" "$work/idle")
native_rss=$(launched_rss "$launch" "$native/manager/orvane-manager")

stripped=$work/orvane-manager
aarch64-linux-gnu-strip -o "$stripped" "$arm/manager/orvane-manager"
echo "arm64 manager: $(stat -c %s "$arm/manager/orvane-manager") bytes as built, $(stat -c %s "$stripped") stripped"
echo "arm64 manager at idle under qemu: $(kib "$arm_rss") resident"
echo "  qemu with a static arm64 program that only waits: $(kib "$qemu_rss") (so about $(kib $((arm_rss - qemu_rss))) for the manager itself)"
echo "x86-64 manager at idle: $(kib "$native_rss") resident"
