#!/usr/bin/env bash
# Sets up, builds and runs every test. Any failure exits non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

# Let ccache share results between checkouts in different folders (CI clones afresh).
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

build=${HUSHWAY_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${HUSHWAY_CMAKE_ARGS:-}
cmake --build "$build" -j2
ctest --test-dir "$build" --output-on-failure -j2 --timeout 300

# The portable libraries again, cross-compiled for Windows and tested under Wine.
bash scripts/test-windows.sh
