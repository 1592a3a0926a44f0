#!/usr/bin/env bash
# Installs the Debian packages that building, testing or benchmarking needs.
# Usage: scripts/install-deps.sh [--check] [build] [test] [bench] [release] [demo] [fuzz]
#        (default: build)
# Idempotent: packages already present are left alone and apt is not touched
# when nothing is missing. Runs as root, or through sudo without a prompt.
# --check installs nothing: it prints the missing packages on one line and
# fails when there are any.
set -euo pipefail
check=false
if [ "${1:-}" = --check ]; then
  check=true
  shift
fi

build_pkgs=(
  g++ make cmake ninja-build pkg-config git
  libboost1.81-dev libre2-dev libssl-dev libssh-dev libmbedtls-dev
)
test_pkgs=(
  libgtest-dev libgmock-dev curl iproute2 util-linux procps psmisc python3
  docker.io busybox-static openssh-server openssh-client sshpass sudo libcrypt-dev
  chromium caddy iptables openssl docker-registry
  fonts-noto-color-emoji
  python3-prometheus-client  # the reference parser of the metrics test
)
bench_pkgs=(wrk nginx valgrind chromium)
# The fuzz targets: libFuzzer and the sanitizers' runtimes are clang's, and
# llvm-symbolizer names the lines of a report.
fuzz_pkgs=(clang-14 libclang-rt-14-dev llvm-14)
# The cross builds: the manager for 64-bit Arm (the arm64 multiarch packages;
# its tests run under qemu) and the installer for Windows (mingw-w64; its
# libssh and mbedTLS come from Debian's source packages, scripts/mingw-libs.sh),
# and the documentation site's pages.
release_pkgs=(
  g++-aarch64-linux-gnu libboost1.81-dev:arm64 libre2-dev:arm64 libmbedtls-dev:arm64
  libgtest-dev:arm64 libgmock-dev:arm64 qemu-user-static
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
  binutils-mingw-w64-x86-64 dpkg-dev debian-archive-keyring
  python3-markdown zip
)
# The tests of the artefacts: the Windows installer under wine, the images on
# a base made with debootstrap.
artefact_test_pkgs=(wine wine64 debootstrap)
# scripts/demo.sh: the build with the test support, and the private container
# engine with its images.
demo_pkgs=(libgtest-dev libgmock-dev libcrypt-dev docker.io busybox-static iproute2 util-linux)

want=()
groups=("$@")
[ ${#groups[@]} -eq 0 ] && groups=(build)
for g in "${groups[@]}"; do
  case "$g" in
    build) want+=("${build_pkgs[@]}") ;;
    test) want+=("${build_pkgs[@]}" "${test_pkgs[@]}" "${release_pkgs[@]}" "${artefact_test_pkgs[@]}"
                 "${fuzz_pkgs[@]}") ;;
    bench) want+=("${build_pkgs[@]}" "${bench_pkgs[@]}") ;;
    release) want+=("${build_pkgs[@]}" "${release_pkgs[@]}") ;;
    demo) want+=("${build_pkgs[@]}" "${demo_pkgs[@]}") ;;
    fuzz) want+=("${build_pkgs[@]}" "${fuzz_pkgs[@]}") ;;
    *) echo "install-deps: unknown group '$g' (build, test, bench, release, demo, fuzz)" >&2; exit 2 ;;
  esac
done

# The browser tests run on Node.js with npm; a Node.js installed by other
# means than Debian's package (it ships its own npm) is used as it is. The
# build with tests (the demo's) looks for node too.
for g in "${groups[@]}"; do
  if { [ "$g" = test ] || [ "$g" = bench ]; } && ! command -v npm >/dev/null 2>&1; then want+=(nodejs npm); fi
  if [ "$g" = demo ] && ! command -v node >/dev/null 2>&1; then want+=(nodejs); fi
done

# One line per installed architecture of a name (libboost1.81-dev is there for
# amd64 and arm64): a plain name needs the machine's own architecture (or
# "all"), a name:arch that one.
native=$(dpkg --print-architecture)
installed() {
  local name=${1%%:*} arch=${1#*:}
  [ "$arch" = "$1" ] && arch=$native
  dpkg-query -W -f='${Architecture} ${Status}\n' "$name" 2>/dev/null |
    awk -v a="$arch" '($1 == a || $1 == "all") && $2 " " $3 " " $4 == "install ok installed" { f = 1 }
      END { exit !f }'
}
missing=()
for p in "${want[@]}"; do
  installed "$p" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if $check; then
  echo "${missing[*]}"
  exit 1
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  as_root=(sudo -n)
fi
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
# Packages of another architecture need it known to dpkg first.
for p in "${missing[@]}"; do
  case "$p" in
    *:arm64)
      if ! dpkg --print-foreign-architectures | grep -qx arm64; then
        "${as_root[@]}" dpkg --add-architecture arm64
      fi
      break
      ;;
  esac
done
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null >/dev/null
