#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, replays the inputs that once crashed each target
# (kept beside it in <target>_cases/), then fuzzes every target in turn.
# Usage: scripts/fuzz.sh [RUNS | SECONDSs]   (default 200000 inputs per target; "600s" runs
# each target for ten minutes). HUSHWAY_FUZZ_TARGETS narrows the run to some targets.
# A target's corpus grows across runs in $build/corpus/<target>. A crash stops the script and
# leaves the input in $build; copy it into <target>_cases/ with the mend.
set -euo pipefail
cd "$(dirname "$0")/.."
limit=${1:-200000}
if [[ $limit =~ ^([0-9]+)s$ ]]; then
  budget=(-max_total_time="${BASH_REMATCH[1]}")
elif [[ $limit =~ ^[0-9]+$ ]]; then
  budget=(-runs="$limit")
else
  echo "usage: $0 [RUNS | SECONDSs]" >&2
  exit 2
fi

bash scripts/setup.sh
command -v clang++-16 >/dev/null || { echo "fuzz: clang++-16 is missing" >&2; exit 1; }
build=${HUSHWAY_FUZZ_BUILD_DIR:-build-fuzz}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DHUSHWAY_FUZZ=ON
targets=${HUSHWAY_FUZZ_TARGETS:-$(cd "$build" && ninja -t targets all |
  sed -n 's/^\([a-z0-9_]*_fuzz\): .*/\1/p' | grep -v '^cmake_' | sort -u)}
[[ -n $targets ]] || { echo "fuzz: no targets"; exit 0; }
cmake --build "$build" -j2 --target $targets
for t in $targets; do
  bin=$(realpath "$(find "$build" -type f -name "$t" -perm -u+x | head -n1)")
  cases=$(find . -path "./build*" -prune -o -type d -name "${t}_cases" -print | head -n1)
  if [[ -n $cases ]]; then
    echo "fuzz: $t replays $(ls "$cases" | wc -l) kept inputs"
    "$bin" "$cases"/* >"$build/$t.replay.log" 2>&1 || { tail -n 40 "$build/$t.replay.log"; exit 1; }
  fi
  corpus=$build/corpus/$t
  mkdir -p "$corpus"
  echo "fuzz: $t (${budget[*]})"
  (cd "$build" && "$bin" "${budget[@]}" -max_len=4096 -print_final_stats=1 "corpus/$t" \
    >"$t.log" 2>&1) || { tail -n 40 "$build/$t.log"; exit 1; }
  grep -E '^stat::number_of_executed_units' "$build/$t.log" | sed "s/^/fuzz: $t /"
done
echo "fuzz: all targets clean"
