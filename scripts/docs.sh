#!/usr/bin/env bash
# Packs the documentation site into the archive the installer deploys:
#
#   scripts/docs.sh OUT.tar.gz
#
# The archive holds, at its top, the site image's Dockerfile and nginx.conf,
# and site/ with the pages built from docs/pages (docs/build.py). Owners,
# dates and order are fixed, so the same sources give the same archive.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: scripts/docs.sh OUT.tar.gz" >&2; exit 2; }
out=$(realpath -m -- "$1")
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT

"$root/docs/build.py" "$work/site"
cp "$root/docs/Dockerfile" "$root/docs/nginx.conf" "$work/"
# The date of the last commit, else a fixed one (a tree without git).
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 1735689600)}
mkdir -p "$(dirname "$out")"
tar -C "$work" --sort=name --owner=0 --group=0 --numeric-owner --mode='u+rwX,go+rX,go-w' \
  --mtime="@$epoch" -cf - Dockerfile nginx.conf site | gzip -9n >"$out.tmp"
mv "$out.tmp" "$out"
