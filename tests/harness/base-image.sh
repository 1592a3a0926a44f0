#!/usr/bin/env bash
# The stand-in for the base image of the shipped Dockerfiles (ubuntu:24.04 on
# the workstation), which no registry here can provide: this machine's Debian
# release made with debootstrap from the archive apt already uses, holding
# the packages that those Dockerfiles install (their `ARG PACKAGES=` lines),
# so that building them later only refreshes the package lists.
#
#   base-image.sh CACHE_DIR DOCKERFILE...
#
# Prints the path of the root file system's tar file, made once per release
# and package list and kept in CACHE_DIR. Needs root; debootstrap's mounts
# stay in a mount namespace of its own.
set -euo pipefail
exec </dev/null

die() {
  echo "base-image.sh: $*" >&2
  exit 1
}
[ $# -ge 2 ] || die "usage: base-image.sh CACHE_DIR DOCKERFILE..."
[ "$(id -u)" -eq 0 ] || die "needs root (debootstrap)"
command -v debootstrap >/dev/null || die "debootstrap is missing: run scripts/install-deps.sh test"
cache=$1
shift

# The words of every `ARG PACKAGES="..."`, continuation lines joined.
packages=$(sed -e ':a' -e '/\\$/N; s/\\\n//; ta' "$@" |
  sed -n 's/^ARG PACKAGES="\(.*\)"$/\1/p' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
[ -n "$packages" ] || die "no ARG PACKAGES line in $*"

. /etc/os-release
suite=${VERSION_CODENAME:?no VERSION_CODENAME in /etc/os-release}
arch=$(dpkg --print-architecture)
mirror=$(apt-get indextargets --format '$(SITE) $(RELEASE)' 2>/dev/null |
  awk -v s="$suite" '$2 == s { print $1; exit }')
[ -n "$mirror" ] || die "apt knows no archive for $suite: run apt-get update"

key=$(printf '%s\n' "$suite" "$arch" "$mirror" $packages | sha1sum | cut -c1-12)
tar="$cache/base-$suite-$arch-$key.tar"
if [ -s "$tar" ]; then
  echo "$tar"
  exit 0
fi

mkdir -p "$cache"
work=$(mktemp -d "$cache/.base-XXXXXX")
trap 'rm -rf --one-file-system -- "$work"' EXIT
log="$work/debootstrap.log"
# Package scripts run in the new root with no init: nothing is started.
if ! unshare --mount --propagation private -- \
  debootstrap --variant=minbase --arch="$arch" --include="$(echo $packages | tr ' ' ,)" \
  "$suite" "$work/root" "$mirror" >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  die "debootstrap failed"
fi
rm -rf "$work/root/var/cache/apt/archives"/*.deb "$work/root/var/lib/apt/lists"/*_Packages
tar -C "$work/root" --numeric-owner -cf "$work/base.tar" .
mv "$work/base.tar" "$tar"
# Older stand-ins (other package lists) go.
find "$cache" -maxdepth 1 -name "base-$suite-$arch-*.tar" ! -name "${tar##*/}" -delete
echo "$tar"
