#!/usr/bin/env bash
# Builds the release: the manager for 64-bit Arm, the payload folder beside
# the installer (the manager, its Dockerfile, the documentation archive) and
# orvane-installer.exe for Windows, packed as one zip archive that an
# administrator unpacks on the desktop and runs:
#
#   dist/orvane-manager-VERSION.zip
#     orvane-manager-VERSION/orvane-installer.exe
#     orvane-manager-VERSION/payload/{orvane-manager,Dockerfile,docs.tar.gz}
#
# Installs what it needs first. Reuses the trees build-arm64 and
# build-windows (also those of scripts/test.sh); the libraries of the Windows
# build are kept in the cache folder between runs (scripts/mingw-libs.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
scripts/install-deps.sh release

version=$(sed -n 's/^project(orvane VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "release: no version in CMakeLists.txt" >&2; exit 1; }
name=orvane-manager-$version
stage=dist/$name

scripts/build-arm64.sh build-arm64 orvane-manager
exe=$(scripts/build-windows.sh build-windows)

rm -rf -- "$stage" "dist/$name.zip"
mkdir -p "$stage/payload"
aarch64-linux-gnu-strip -o "$stage/payload/orvane-manager" build-arm64/manager/orvane-manager
chmod 0755 "$stage/payload/orvane-manager"
cp packaging/manager/Dockerfile "$stage/payload/Dockerfile"
scripts/docs.sh "$stage/payload/docs.tar.gz"
x86_64-w64-mingw32-strip -o "$stage/orvane-installer.exe" "$exe"

# What each program needs beyond itself: the C library for the manager
# (its image provides it), the system's own DLLs for the installer.
needed=$(aarch64-linux-gnu-readelf -d "$stage/payload/orvane-manager" |
  sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
if [ "$needed" != "ld-linux-aarch64.so.1 libc.so.6 libm.so.6 " ]; then
  echo "release: the manager needs more than the C library: $needed" >&2
  exit 1
fi
dlls=$(x86_64-w64-mingw32-objdump -p "$stage/orvane-installer.exe" |
  sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
for dll in $dlls; do
  case "$dll" in
    kernel32.dll | user32.dll | advapi32.dll | shell32.dll | ws2_32.dll | mswsock.dll | \
      iphlpapi.dll | bcrypt.dll | crypt32.dll | msvcrt.dll | api-ms-win-*.dll) ;;
    *)
      echo "release: the installer needs $dll, which Windows does not provide" >&2
      exit 1
      ;;
  esac
done

# One date for every entry, so that the same sources give the same archive.
epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 1735689600)}
find "$stage" -exec touch -h -d "@$epoch" {} +
(cd dist && find "$name" -print | LC_ALL=C sort | TZ=UTC zip -qX -@ "$name.zip")

echo "release: dist/$name.zip ($((SECONDS - start)) s)"
ls -l "dist/$name.zip" "$stage/orvane-installer.exe" "$stage/payload"/* |
  awk '{ printf "  %10d  %s\n", $5, $NF }'
