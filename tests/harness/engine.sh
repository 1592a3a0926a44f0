#!/usr/bin/env bash
# A private container engine for the black-box tests, and the local images
# they use (no image registry is reachable from the test machines).
#
#   engine.sh start STATE_DIR [DOUBLE]
#   engine.sh stop STATE_DIR
#
# start runs dockerd with its own containerd, data, run folder, bridge and
# cgroup, inside mount and network namespaces of its own (its published ports
# are there, not on the host's addresses: tests join that network through
# /proc/$(cat STATE_DIR/engine.pid)/ns/net), answering on
# unix://STATE_DIR/docker.sock, then imports the images "alpine" and, given
# the static orvane-double (DOUBLE, or $ORVANE_DOUBLE), "ollama/ollama" (also
# tagged "ollama-double") and, when Debian's caddy is installed, "caddy". stop
# removes every process, mount, network namespace and interface, cgroup
# folder and file of the engine, even after a crash; start runs it first.
# Quiet on success; needs root.
set -euo pipefail
exec </dev/null

die() {
  echo "engine.sh: $*" >&2
  exit 1
}
usage() {
  echo "usage: engine.sh start STATE_DIR [DOUBLE] | engine.sh stop STATE_DIR" >&2
  exit 2
}

if [ $# -lt 2 ] || [ -z "$2" ]; then usage; fi
action=$1
state=$(realpath -m -- "$2")
double=${3:-${ORVANE_DOUBLE:-}}
# The engine's /run is a private memory file system: a socket there would be
# out of the tests' reach.
case "$state" in
  / | /run | /run/* | /var/run | /var/run/*) die "unsuitable state directory: $state" ;;
esac
[ "$(id -u)" -eq 0 ] || die "needs root (mount namespace, bridge, cgroups)"

# Names derived from the state directory, so that stop finds everything even
# without the files of a crashed run, and two build trees can each run an
# engine at the same time.
id=$(printf %s "$state" | sha1sum | cut -c1-8)
bridge="orve-$id" # network interface names have at most 15 characters
cgname="orvane-engine-$id"
sock="$state/docker.sock"
marker="$state/.orvane-engine"
unset DOCKER_HOST DOCKER_CONTEXT DOCKER_TLS_VERIFY DOCKER_CERT_PATH
export DOCKER_CONFIG="$state/client" # never the caller's ~/.docker
dk() { docker -H "unix://$sock" "$@"; }

# The engine's folder in every cgroup hierarchy (one per controller on v1,
# one in all on v2): dockerd, containerd, the shims, the port proxies and
# every container live below it, whoever their parent process is now.
engine_cgroups() {
  local d
  for d in /sys/fs/cgroup/"$cgname" /sys/fs/cgroup/*/"$cgname"; do
    if [ -d "$d" ]; then printf '%s\n' "$d"; fi
  done
}

# Where dockerd goes: the unified hierarchy (v2), else the pids one (v1).
daemon_cgroup() {
  if [ -f /sys/fs/cgroup/cgroup.controllers ]; then
    echo "/sys/fs/cgroup/$cgname/daemon"
  elif [ -d /sys/fs/cgroup/pids ]; then
    echo "/sys/fs/cgroup/pids/$cgname/daemon"
  elif [ -d /sys/fs/cgroup/systemd ]; then
    echo "/sys/fs/cgroup/systemd/$cgname/daemon"
  fi
}
dcg=$(daemon_cgroup)

# Every process of the engine is in the daemon's hierarchy, below the
# engine's folder: dockerd and its descendants in daemon/, containers beside.
engine_pids() {
  [ -n "$dcg" ] && [ -d "${dcg%/daemon}" ] || return 0
  find "${dcg%/daemon}" -name cgroup.procs -exec cat {} + 2>/dev/null | sort -u || true
}

# Kills the engine's processes but the given ones until only those are left;
# false if that takes more than about 3 s.
kill_except() {
  local tries p rest
  for ((tries = 0; tries < 60; tries++)); do
    rest=()
    for p in $(engine_pids); do
      case " $* " in *" $p "*) ;; *) rest+=("$p") ;; esac
    done
    [ ${#rest[@]} -gt 0 ] || return 0
    kill -KILL "${rest[@]}" 2>/dev/null || true
    sleep 0.05
  done
  return 1
}

# In waves, so that the engine's processes are reaped rather than left as
# zombies: tini, its first process, is a child subreaper. dockerd is stopped
# (it would restart containerd) and everything but tini and dockerd killed
# (tini collects the orphans), then dockerd, after which tini collects the
# rest and ends by itself; last, whatever is left.
kill_engine() {
  local root daemon
  root=$(cat "$state/engine.pid" 2>/dev/null || true)
  daemon=$(cat "$state/docker.pid" 2>/dev/null || true)
  if [ -n "$daemon" ] && grep -qx -- "$daemon" <<<"$(engine_pids)"; then
    kill -STOP "$daemon" 2>/dev/null || true
  fi
  # shellcheck disable=SC2086
  kill_except $root $daemon || true
  # shellcheck disable=SC2086
  kill_except $root || true
  local tries
  for ((tries = 0; tries < 20; tries++)); do
    [ -n "$(engine_pids)" ] || return 0
    sleep 0.05
  done
  kill_except || die "processes of the engine do not end: $(engine_pids | tr '\n' ' ')"
}

# The engine's network namespace is held by a bind mount at STATE_DIR/netns
# for as long as the engine exists, so that tests can join it by that path
# and stop can tell it apart from any other. Processes outside the engine
# that joined it (a test's manager left behind by a crash) would keep it
# alive: they go too, then the mount.
release_network() {
  local pin="$state/netns"
  grep -q " $pin " /proc/self/mountinfo 2>/dev/null || return 0
  local ino p tries members
  ino=$(stat -L -c %i "$pin")
  for ((tries = 0; tries < 60; tries++)); do
    members=()
    for p in /proc/[0-9]*; do
      [ "$(stat -L -c %i "$p/ns/net" 2>/dev/null)" = "$ino" ] && members+=("${p#/proc/}")
    done
    [ ${#members[@]} -gt 0 ] || break
    kill -KILL "${members[@]}" 2>/dev/null || true
    sleep 0.05
  done
  [ ${#members[@]} -eq 0 ] || die "processes in the engine's network do not end: ${members[*]}"
  umount "$pin" || die "cannot unmount $pin"
}

remove_cgroups() {
  local dirs tries=0
  while dirs=$(engine_cgroups) && [ -n "$dirs" ]; do
    # A killed process leaves its cgroup a moment after the signal.
    # shellcheck disable=SC2086
    find $dirs -depth -type d -exec rmdir {} + 2>/dev/null || true
    tries=$((tries + 1))
    [ "$tries" -le 100 ] || die "cannot remove cgroup folders: ${dirs//$'\n'/ }"
    if [ -n "$(engine_cgroups)" ]; then sleep 0.1; fi
  done
}

# The engine runs with --iptables=false and adds no rule; this only catches
# rules naming its bridge, should one ever be added.
remove_rules() {
  command -v iptables-save >/dev/null || return 0
  local table rules rule
  for table in filter nat; do
    rules=$(iptables-save -t "$table" 2>/dev/null | grep -E -- "^-A .*-[io] $bridge( |\$)" || true)
    while read -r rule; do
      [ -n "$rule" ] || continue
      # shellcheck disable=SC2086
      iptables -t "$table" -D ${rule#-A } || die "cannot remove iptables rule: $rule"
    done <<<"$rules"
  done
}

# The network interfaces of the engine: its bridge and those of the networks
# tests create, which take their addresses from the engine's own /16.
engine_bridges() {
  echo "$bridge"
  local net
  net=$(sed -n 's/^net=//p' "$state/engine.env" 2>/dev/null || true)
  [ -n "$net" ] || return 0
  ip -o -4 addr show | awk -v p="$net." '{ split($4, a, "/") } index(a[1], p) == 1 { print $2 }'
}

stop_engine() {
  # Killing is enough: nothing of the engine outlives its processes once
  # their mount namespace (and every mount in it) is gone, the interfaces
  # deleted and the state directory removed.
  kill_engine
  release_network
  remove_cgroups
  # The engine's interfaces went with its network; bridges on the host are
  # those of an engine started before it had a network of its own.
  local link
  for link in $(engine_bridges | sort -u); do
    if ip -d link show dev "$link" 2>/dev/null | grep -q ' bridge '; then
      ip link delete dev "$link" || die "cannot delete bridge $link"
    fi
  done
  remove_rules
  if [ -e "$marker" ]; then
    rm -rf --one-file-system -- "$state" || die "cannot remove $state"
  elif [ -d "$state" ]; then
    rmdir -- "$state" 2>/dev/null || die "$state is not an engine state directory; left alone"
  fi
}

# The engine's /16, chosen from the state directory's name; its network is
# its own, so no route of the host can clash with it.
pick_subnet() {
  echo "10.$((16#${id:0:4} % 150 + 100))"
}

is_static() { ! LC_ALL=C ldd "$1" >/dev/null 2>&1; }

# A busybox root file system: the busybox-static program and a link for each
# of its commands.
make_rootfs() {
  local root=$1
  mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,usr/local/bin,etc,root,home,tmp,var/tmp,proc,sys,dev,run}
  chmod 1777 "$root/tmp" "$root/var/tmp"
  chmod 700 "$root/root"
  cp /bin/busybox "$root/bin/busybox"
  # Run inside the new root, where /proc/self/exe cannot be read, busybox
  # points its links at the absolute path it was started as.
  chroot "$root" /bin/busybox --install -s /bin
  printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/false\n' \
    >"$root/etc/passwd"
  printf 'root:x:0:\nnogroup:x:65534:\n' >"$root/etc/group"
  printf 'NAME="Orvane test root"\nID=busybox\n' >"$root/etc/os-release"
}

import_image() {
  local root=$1 tar=$2 ref=$3
  shift 3
  tar -C "$root" --numeric-owner --owner=0 --group=0 -cf "$tar" .
  dk import "$@" "$tar" "$ref" >/dev/null
}

build_images() {
  local work="$state/images"
  local path='ENV PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin'
  make_rootfs "$work/rootfs"
  import_image "$work/rootfs" "$work/alpine.tar" alpine:latest -c "$path" -c 'CMD ["/bin/sh"]'
  if [ -n "$double" ]; then
    # The model server's image: its command line and the GPU tool are the
    # same program, which picks its part from the name it is run under.
    # Without its debug information the program is a seventh of its size.
    if command -v strip >/dev/null; then
      strip -o "$work/rootfs/usr/bin/ollama" "$double"
    else
      cp "$double" "$work/rootfs/usr/bin/ollama"
    fi
    chmod 755 "$work/rootfs/usr/bin/ollama"
    ln "$work/rootfs/usr/bin/ollama" "$work/rootfs/usr/bin/nvidia-smi"
    import_image "$work/rootfs" "$work/ollama.tar" ollama/ollama:latest -c "$path" \
      -c 'ENV OLLAMA_HOST=0.0.0.0:11434' -c 'EXPOSE 11434' \
      -c 'ENTRYPOINT ["/usr/bin/ollama"]' -c 'CMD ["serve"]'
    dk tag ollama/ollama:latest ollama-double:latest
  fi
  if [ -x /usr/bin/caddy ]; then
    # The reverse proxy's image: Debian's caddy with the libraries it loads,
    # serving one site with a certificate of its internal authority, whose
    # data ($XDG_DATA_HOME) go to /data, where the volume caddy-data goes.
    local c="$work/caddy" lib
    make_rootfs "$c"
    mkdir -p "$c/data" "$c/config" "$c/etc/caddy"
    cp /usr/bin/caddy "$c/usr/bin/caddy"
    for lib in $(ldd /usr/bin/caddy | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }'); do
      cp -L --parents "$lib" "$c"
    done
    printf '{\n\tadmin off\n\tlocal_certs\n\tskip_install_trust\n\tauto_https disable_redirects\n}\nlocalhost:8443 {\n\trespond "ok"\n}\n' \
      >"$c/etc/caddy/Caddyfile"
    import_image "$c" "$work/caddy.tar" caddy:latest -c "$path" -c 'ENV XDG_DATA_HOME=/data' \
      -c 'ENV XDG_CONFIG_HOME=/config' -c 'ENTRYPOINT ["/usr/bin/caddy"]' \
      -c 'CMD ["run", "--config", "/etc/caddy/Caddyfile", "--adapter", "caddyfile"]'
  fi
  rm -rf -- "$work"
}

start_engine() {
  local tool
  for tool in dockerd containerd runc docker docker-proxy docker-init unshare setsid ip; do
    command -v "$tool" >/dev/null || die "$tool is missing: run scripts/install-deps.sh test"
  done
  local init
  init=$(command -v docker-init)
  [ -n "$dcg" ] || die "no cgroup hierarchy under /sys/fs/cgroup to hold the engine"
  if [ ! -x /bin/busybox ] || ! is_static /bin/busybox; then
    die "a static /bin/busybox is needed: run scripts/install-deps.sh test (busybox-static)"
  fi
  if [ -n "$double" ]; then
    if [ ! -f "$double" ] || [ ! -x "$double" ]; then die "no orvane-double program at $double"; fi
    is_static "$double" || die "$double is not statically linked"
  fi

  stop_engine
  mkdir -p "$state/client"
  : >"$marker"
  # From here on, a failed step takes down what the earlier ones set up.
  trap 'echo "engine.sh: start failed; cleaning up" >&2; trap - ERR; stop_engine; exit 1' ERR

  local net
  net=$(pick_subnet)
  echo "net=$net" >"$state/engine.env"

  mkdir -p "$dcg"
  # The engine's own settings file, so that a daemon.json of the host's
  # engine never applies, and its identity key kept out of /etc/docker.
  # Pulls of the default registry's images ask 127.0.0.1:5000 of the
  # engine's network first: nothing answers there unless a test runs a
  # registry (tests/support/registry.h), so pulls fail at once as before.
  printf '{"deprecated-key-path": "%s/key.json", "registry-mirrors": ["http://127.0.0.1:5000"]}\n' \
    "$state" >"$state/daemon.json"
  # In the engine's mount and network namespaces, the shell joins the
  # engine's cgroup, brings up the loopback interface and the engine's
  # bridge, and hides host folders the engine
  # would write to behind memory file systems: /run (its runtime files; no
  # system containerd is picked up there either), /opt (containerd's plugin
  # folder) and /var/log (bind-mount sources that containers ask for there,
  # which the engine would create on the host). IPv4 forwarding is on in
  # that network only, so that "docker run" does not warn about it. tini, a
  # child subreaper, is the engine's first process and reaps what dockerd
  # leaves behind. setsid: the engine outlives this script and the terminal
  # of its caller.
  # shellcheck disable=SC2016
  setsid unshare --mount --net --propagation private -- /bin/sh -c '
    cgroup=$1 state=$2 bridge=$3 net=$4
    shift 4
    echo $$ >"$cgroup/cgroup.procs" && echo $$ >"$state/engine.pid" &&
      ip link set dev lo up &&
      ip link add name "$bridge" type bridge &&
      ip addr add "$net.0.1/24" dev "$bridge" &&
      ip link set dev "$bridge" up &&
      echo 1 >/proc/sys/net/ipv4/ip_forward &&
      mount -t tmpfs -o mode=0755 orvane-engine /run &&
      { [ ! -d /opt ] || mount -t tmpfs -o mode=0755 orvane-engine /opt; } &&
      { [ ! -d /var/log ] || mount -t tmpfs -o mode=0755 orvane-engine /var/log; } &&
      exec "$@"' \
    sh "$dcg" "$state" "$bridge" "$net" "$init" -s -- dockerd --config-file "$state/daemon.json" \
    --data-root "$state/data" --exec-root /run/orvane-engine --pidfile "$state/docker.pid" \
    -H "unix://$sock" --storage-driver overlay2 --exec-opt native.cgroupdriver=cgroupfs \
    --cgroup-parent "/$cgname" --bridge "$bridge" --default-address-pool "base=$net.0.0/16,size=24" \
    --iptables=false --ip-forward=false --ip-masq=false --log-level warn \
    >"$state/dockerd.log" 2>&1 &
  local pid=$!

  local deadline=$((SECONDS + 60))
  until dk info >/dev/null 2>&1; do
    if ! kill -0 "$pid" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
      echo "engine.sh: the engine did not start; its log:" >&2
      tail -n 30 "$state/dockerd.log" >&2 || true
      stop_engine
      exit 1
    fi
    sleep 0.1
  done

  touch "$state/netns"
  if ! mount --bind "/proc/$(cat "$state/engine.pid")/ns/net" "$state/netns"; then
    echo "engine.sh: cannot hold the engine's network" >&2
    stop_engine
    exit 1
  fi

  # In a subshell of its own, where a failed step stops the build.
  local rc=0
  trap - ERR
  set +e
  (
    set -e
    build_images
  ) >"$state/images.log" 2>&1
  rc=$?
  set -e
  if [ "$rc" -ne 0 ]; then
    echo "engine.sh: building the images failed:" >&2
    cat "$state/images.log" >&2
    stop_engine
    exit 1
  fi
  rm -f -- "$state/images.log"
}

case "$action" in
  start) start_engine ;;
  stop) stop_engine ;;
  *) usage ;;
esac
