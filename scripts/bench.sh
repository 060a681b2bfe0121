#!/usr/bin/env bash
# bench.sh [FILTER]: builds the benchmarks in Release and runs every program
# (or those whose name matches FILTER).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" --bench
dir=$root/build-bench
"$root/scripts/build.sh" "$dir" -DCMAKE_BUILD_TYPE=Release -DTERRAPOS_BENCHMARKS=ON -DTERRAPOS_TESTS=OFF >/dev/null
# The programs run from the build tree: its data directory holds the gazetteer.
export TERRAPOS_DATA_DIR=${TERRAPOS_DATA_DIR:-$dir/data}
for b in "$dir"/Benchmarks/*_benchmark; do
  [[ -n "${1:-}" && "$b" != *"$1"* ]] && continue
  echo "== $(basename "$b")"; "$b" --benchmark_min_time=0.2
done
