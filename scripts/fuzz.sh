#!/usr/bin/env bash
# fuzz.sh TARGET [RUNS] [extra libFuzzer flags...]: builds the fuzz targets
# with clang, ASan and UBSan, and runs TARGET (e.g. fuzz_bplist) over a copy
# of its corpus for RUNS executions (default 1000000). The build directory is
# $FUZZ_BUILD_DIR (default build-fuzz, shared with fuzz-all.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" --tests --clang
target=${1:?usage: fuzz.sh TARGET [RUNS]}; runs=${2:-1000000}; shift; shift || true
dir=${FUZZ_BUILD_DIR:-$root/build-fuzz}
"$root/scripts/build.sh" "$dir" -DTERRAPOS_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTERRAPOS_SANITIZE=address,undefined >/dev/null
work=$root/Fuzz/out/$target; mkdir -p "$work"
cp -n "$root/Fuzz/corpus/$target/"* "$work/" 2>/dev/null || true
dict=(); [ -f "$root/Fuzz/$target.dict" ] && dict=(-dict="$root/Fuzz/$target.dict")
cd "$work"
exec "$dir/Fuzz/$target" "${dict[@]}" -runs="$runs" -max_len=4096 -timeout=1 -rss_limit_mb=512 \
  -artifact_prefix="$work/" "$@" "$work"
