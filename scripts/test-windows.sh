#!/usr/bin/env bash
# Cross-compiles the portable libraries and their tests for Windows x86-64 and runs the tests
# under Wine through ctest, then builds a development installer, installs it, starts the
# installed program and removes it under Wine, and tries what the packaging refuses.
# scripts/test.sh calls it after the Linux tests; it also runs alone.
#   HUSHWAY_WIN_BUILD_DIR  build folder (default: build-win in the checkout)
#   HUSHWAY_WINDEPS_CACHE  cache root for scripts/windeps.sh
# Extra arguments go to ctest (for example -R LogTest).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
build=${HUSHWAY_WIN_BUILD_DIR:-$repo/build-win}
mkdir -p "$build"
build=$(cd "$build" && pwd)

prefix=$(bash scripts/windeps.sh)

# A new dependency prefix invalidates every path CMake found in the old one.
if [[ -f $build/CMakeCache.txt && $(cat "$build/.windeps-prefix" 2>/dev/null) != "$prefix" ]]; then
  rm -f "$build/CMakeCache.txt"
fi
echo "$prefix" >"$build/.windeps-prefix"

export WINEPREFIX=$build/wineprefix
# The first call makes the prefix and starts the Wine server that every test program of this
# run shares; it is ended on the way out.
trap 'wineserver -k 2>/dev/null || true' EXIT
scripts/wine-run.sh "$WINEPREFIX" cmd /c exit 0

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchain-mingw64.cmake" \
  -DHUSHWAY_WINDEPS_PREFIX="$prefix" \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$repo/scripts/wine-run.sh;$WINEPREFIX"
cmake --build "$build" -j2
# Wine now and then starves a thread of a test program for many seconds on a loaded machine,
# which a test that waits on another thread reads as a failure; such a test gets two more
# runs. A fault of our own fails all three: every test also runs natively, once, on Linux.
ctest --test-dir "$build" --output-on-failure -j2 --timeout 120 --repeat until-pass:3 "$@"

# The installer: a development one, with the stand-ins this build made for the two DLLs that
# are not ours to ship (a release needs their publishers' signed ones, README), tried out in
# the same Wine prefix; then what the packaging refuses.
installer=$(bash scripts/package-windows.sh --development --dlls "$build/standin-dlls" "$build")
bash scripts/test-package-windows.sh "$installer" "$WINEPREFIX"
bash scripts/test-package-inputs.sh "$build"
