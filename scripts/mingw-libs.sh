#!/usr/bin/env bash
# Builds the libraries that the Windows installer links and Debian has no
# Windows build of, mbedTLS and libssh, from Debian's own source packages,
# with Debian's mingw-w64 (static, x86-64, posix threads).
#
#   scripts/mingw-libs.sh [CACHE_DIR]    (default: $ORVANE_CACHE_DIR or /var/cache/orvane-build)
#
# Prints the install prefix (include/, lib/). The result is kept in CACHE_DIR
# and reused while this script and the compiler stay the same. The sources
# come through `apt-get source` from the Debian archive and suites that apt
# already uses on this machine (their deb-src entries), with apt's own
# signature checks; apt's state here is private to the build, so the
# machine's package lists and configuration are left as they are.
set -euo pipefail
exec </dev/null
cd "$(dirname "$0")/.."
root=$PWD

die() {
  echo "mingw-libs.sh: $*" >&2
  exit 1
}
cache=${1:-${ORVANE_CACHE_DIR:-/var/cache/orvane-build}}
cc=x86_64-w64-mingw32-gcc-posix
for tool in $cc x86_64-w64-mingw32-g++-posix cmake ninja dpkg-source; do
  command -v "$tool" >/dev/null || die "$tool is missing: run scripts/install-deps.sh release"
done

key=$( (cat "$0" cmake/toolchains/x86_64-w64-mingw32.cmake; $cc --version) | sha1sum | cut -c1-12)
prefix="$cache/mingw-$key"
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache"
work=$(mktemp -d "$cache/.mingw-XXXXXX")
trap 'rm -rf --one-file-system -- "$work"' EXIT
log="$work/build.log"
step() {
  if ! "$@" >>"$log" 2>&1; then
    tail -n 40 "$log" >&2
    die "failed: $*"
  fi
}

# deb-src entries for the archive and suites of this machine's deb entries.
. /etc/os-release
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
[ -f "$keyring" ] || die "no $keyring (debian-archive-keyring)"
apt-get indextargets --format '$(SITE) $(RELEASE)' 2>/dev/null | sort -u |
  awk -v s="$VERSION_CODENAME" -v k="$keyring" \
    '$2 == s || index($2, s "-") == 1 { print "deb-src [signed-by=" k "] " $1 " " $2 " main" }' \
    >"$work/sources.list"
[ -s "$work/sources.list" ] || die "apt knows no Debian archive for $VERSION_CODENAME: run apt-get update"
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/src"
apt_private=(-o "Dir::Etc::SourceList=$work/sources.list" -o "Dir::Etc::SourceParts=/nonexistent"
  -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache" -o "APT::Sandbox::User=root"
  -o "Acquire::Languages=none")
step apt-get "${apt_private[@]}" -qq update
# The newest source of each (a security update when there is one); should a
# mirror lack it, the release's own.
for pkg in mbedtls libssh; do
  if ! (cd "$work/src" && apt-get "${apt_private[@]}" -qq source "$pkg") >>"$log" 2>&1; then
    echo "mingw-libs.sh: the newest source of $pkg cannot be fetched; taking $VERSION_CODENAME's" >&2
    (cd "$work/src" && step apt-get "${apt_private[@]}" -qq source "$pkg/$VERSION_CODENAME")
  fi
done
mbedtls_src=$(find "$work/src" -maxdepth 1 -type d -name 'mbedtls-*' | head -1)
libssh_src=$(find "$work/src" -maxdepth 1 -type d -name 'libssh-*' | head -1)
[ -n "$mbedtls_src" ] && [ -n "$libssh_src" ] || die "apt-get source gave no mbedtls or libssh tree"

toolchain=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/x86_64-w64-mingw32.cmake"
  -DORVANE_MINGW_PREFIX="$work/prefix" -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_INSTALL_PREFIX="$work/prefix")

# libssh needs mbedTLS's thread support (ssh_init fails without it), as
# Debian's own build enables it.
step /usr/bin/python3 "$mbedtls_src/scripts/config.py" -f "$mbedtls_src/include/mbedtls/config.h" set MBEDTLS_THREADING_C
step /usr/bin/python3 "$mbedtls_src/scripts/config.py" -f "$mbedtls_src/include/mbedtls/config.h" set MBEDTLS_THREADING_PTHREAD
step cmake -S "$mbedtls_src" -B "$work/build-mbedtls" "${toolchain[@]}" \
  -DENABLE_PROGRAMS=OFF -DENABLE_TESTING=OFF -DENABLE_ZLIB_SUPPORT=OFF \
  -DUSE_SHARED_MBEDTLS_LIBRARY=OFF -DUSE_STATIC_MBEDTLS_LIBRARY=ON -DMBEDTLS_FATAL_WARNINGS=OFF
step cmake --build "$work/build-mbedtls"
step cmake --install "$work/build-mbedtls"

step cmake -S "$libssh_src" -B "$work/build-libssh" "${toolchain[@]}" \
  -DBUILD_SHARED_LIBS=OFF -DWITH_MBEDTLS=ON -DWITH_GCRYPT=OFF -DWITH_ZLIB=OFF -DWITH_GSSAPI=OFF \
  -DWITH_PCAP=OFF -DWITH_SERVER=OFF -DWITH_NACL=OFF -DWITH_EXAMPLES=OFF -DUNIT_TESTING=OFF \
  -DWITH_SYMBOL_VERSIONING=OFF -DMBEDTLS_ROOT_DIR="$work/prefix"
step cmake --build "$work/build-libssh"
step cmake --install "$work/build-libssh"

# Where the sources came from, for the release notes.
for d in "$mbedtls_src" "$libssh_src"; do
  sed -n '1s/^\([^ ]*\) (\([^)]*\)).*/\1 \2/p' "$d/debian/changelog"
done >"$work/prefix/SOURCES"
rm -rf -- "$prefix"
mv "$work/prefix" "$prefix"
touch "$prefix/.complete"
# Builds made by other versions of this script go.
find "$cache" -maxdepth 1 -type d -name 'mingw-*' ! -name "${prefix##*/}" -exec rm -rf -- {} +
echo "$prefix"
