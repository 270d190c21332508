#!/usr/bin/env bash
# Builds the Windows installer with NSIS from the cross build's program and icon:
#   scripts/package-windows.sh [BUILD_DIR]
# BUILD_DIR is the Windows build folder (default: $HUSHWAY_WIN_BUILD_DIR, else build-win), which
# scripts/test-windows.sh fills. Writes BUILD_DIR/hushway-setup-VERSION.exe (from the stripped
# program in BUILD_DIR/package) and prints its path.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-${HUSHWAY_WIN_BUILD_DIR:-build-win}}
exe=$build/app/hushway.exe
icon=$PWD/icons/app.ico
for f in "$exe" "$icon"; do
  [[ -f $f ]] || { echo "package-windows: $f is missing; build Windows first (scripts/test-windows.sh)" >&2; exit 1; }
done
version=$(sed -n 's/^  version: *"\{0,1\}\([0-9][0-9.]*\)"\{0,1\} *$/\1/p' build/config.yml)
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "package-windows: no version in build/config.yml" >&2; exit 1; }
# The installed program carries no debugging information.
stage=$build/package
mkdir -p "$stage"
x86_64-w64-mingw32-strip -o "$stage/hushway.exe" "$exe"
out=$(cd "$build" && pwd)/hushway-setup-$version.exe
makensis -V2 -NOCD \
  -DVERSION="$version" -DEXE="$stage/hushway.exe" -DICON="$icon" -DOUTFILE="$out" \
  platform/windows/installer/hushway.nsi >&2
echo "$out"
