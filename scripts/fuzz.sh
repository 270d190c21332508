#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and gives each a short run.
# Usage: scripts/fuzz.sh [RUNS]   (default 200000 inputs per target)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-200000}

bash scripts/setup.sh
command -v clang++-16 >/dev/null || { echo "fuzz: clang++-16 is missing" >&2; exit 1; }
build=${HUSHWAY_FUZZ_BUILD_DIR:-build-fuzz}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DHUSHWAY_FUZZ=ON
targets=$(cd "$build" && ninja -t targets all | sed -n 's/^\([a-z0-9_]*_fuzz\): .*/\1/p' | sort -u)
[[ -n $targets ]] || { echo "fuzz: no targets"; exit 0; }
cmake --build "$build" -j2 --target $targets
for t in $targets; do
  bin=$(find "$build" -type f -name "$t" -perm -u+x | head -n1)
  echo "fuzz: $t ($runs runs)"
  "$bin" -runs="$runs" -max_len=4096 >"$build/$t.log" 2>&1 || { tail -n 40 "$build/$t.log"; exit 1; }
done
echo "fuzz: all targets clean"
