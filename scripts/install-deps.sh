#!/usr/bin/env bash
# Installs the Debian packages that building, testing or benchmarking needs.
# Usage: scripts/install-deps.sh [build] [test] [bench]   (default: build)
# Idempotent: packages already present are left alone and apt is not touched
# when nothing is missing. Runs as root, or through sudo without a prompt.
set -euo pipefail

build_pkgs=(
  g++ make cmake ninja-build pkg-config git
  libboost1.81-dev libre2-dev libssl-dev libssh-dev libmbedtls-dev
)
test_pkgs=(
  libgtest-dev libgmock-dev curl iproute2 util-linux procps psmisc python3
  docker.io busybox-static openssh-server openssh-client sshpass sudo libcrypt-dev
  chromium caddy iptables openssl
)
bench_pkgs=(wrk nginx valgrind)

want=()
groups=("$@")
[ ${#groups[@]} -eq 0 ] && groups=(build)
for g in "${groups[@]}"; do
  case "$g" in
    build) want+=("${build_pkgs[@]}") ;;
    test) want+=("${build_pkgs[@]}" "${test_pkgs[@]}") ;;
    bench) want+=("${build_pkgs[@]}" "${bench_pkgs[@]}") ;;
    *) echo "install-deps: unknown group '$g' (build, test, bench)" >&2; exit 2 ;;
  esac
done

# The browser tests run on Node.js with npm; a Node.js installed by other
# means than Debian's package (it ships its own npm) is used as it is.
for g in "${groups[@]}"; do
  if [ "$g" = test ] && ! command -v npm >/dev/null 2>&1; then want+=(nodejs npm); fi
done

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  as_root=(sudo -n)
fi
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null >/dev/null
