#!/usr/bin/env bash
# fuzz-oom.sh [RUNS] [-j N] [--only a,b] : builds the allocation-fault fuzz
# programs oom_<target> (clang, ASan+UBSan, TERRAPOS_FUZZ=ON) and runs each
# for RUNS executions (default 1000000), N at a time (default 3). An oom input
# is two bytes of k (little-endian: the k-th allocation fails, 0 for none)
# followed by the target's input; the starting corpus is written from the
# target's seeds with a spread of k (Fuzz/out/oom/<target>/corpus, kept
# between runs) plus Fuzz/regressions-oom/<target>/. Per-target logs and
# findings go to Fuzz/out/oom/; a summary table closes the run. Exit status 1
# when any target found something.
#
# Reproduce a finding: build-oom/Fuzz/oom_<target> FILE; TP_FUZZ_OOM_TRACE=1
# prints the stack of the failed allocation and of every block left live.
#
# Build directory: $FUZZ_OOM_BUILD_DIR (default build-oom).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

runs=1000000
jobs=3
only=""
while [ $# -gt 0 ]; do
  case "$1" in
    -j) jobs=${2:?-j needs a number}; shift ;;
    -j*) jobs=${1#-j} ;;
    --only) only=${2:?--only needs target names}; shift ;;
    -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    [0-9]*) runs=$1 ;;
    *) echo "usage: fuzz-oom.sh [RUNS] [-j N] [--only a,b]" >&2; exit 2 ;;
  esac
  shift
done

targets=()
for src in "$root"/Fuzz/fuzz_*.cpp; do
  t=$(basename "$src" .cpp)
  if [ -n "$only" ] && [[ ",$only," != *",$t,"* ]]; then continue; fi
  targets+=("$t")
done
[ ${#targets[@]} -gt 0 ] || { echo "fuzz-oom.sh: no targets" >&2; exit 2; }

dir=${FUZZ_OOM_BUILD_DIR:-$root/build-oom}
build_jobs=$(( $(nproc) < 3 ? $(nproc) : 3 ))
cmake -S "$root" -B "$dir" -G Ninja -DTERRAPOS_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTERRAPOS_SANITIZE=address,undefined >/dev/null
built=(); for t in "${targets[@]}"; do built+=(--target "oom_$t" --target "oom_replay_$t"); done
cmake --build "$dir" -j "$build_jobs" "${built[@]}" >/dev/null

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The system libxml2's own leaks on its allocation-failure paths.
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/Fuzz/TPFuzzOOM.lsan-suppressions}
out=$root/Fuzz/out/oom
mkdir -p "$out"

run_one() {
  local t=$1 work=$out/$1
  mkdir -p "$work/corpus" "$work/artifacts"
  "$dir/Fuzz/oom_replay_$t" --make-corpus "$work/corpus" --seeds "$root/Fuzz/corpus/$t" >/dev/null 2>&1 || true
  cp -n "$root/Fuzz/regressions-oom/$t/"* "$work/corpus/" 2>/dev/null || true
  local dict=(); [ -f "$root/Fuzz/$t.dict" ] && dict=(-dict="$root/Fuzz/$t.dict")
  local status=0
  (cd "$work" && "$dir/Fuzz/oom_$t" "${dict[@]}" -runs="$runs" -max_len=4098 -timeout=2 -rss_limit_mb=1024 \
      -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus") >"$out/$t.log" 2>&1 || status=$?
  echo "$status" >"$out/$t.status"
}

echo "oom-fuzzing ${#targets[@]} targets, $runs executions each, $jobs at a time (logs in $out)"
start=$(date +%s)
running=0
for t in "${targets[@]}"; do
  rm -f "$out/$t.status" "$out/$t/artifacts/"* 2>/dev/null || true
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then wait -n || true; running=$((running - 1)); fi
done
wait || true

findings=0
printf '\n%-24s %12s %8s %8s %9s %s\n' target executions exec/s findings cov: status
for t in "${targets[@]}"; do
  log=$out/$t.log
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  covv=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | awk '{print $2}')
  found=$(find "$out/$t/artifacts" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  status=$(cat "$out/$t.status" 2>/dev/null || echo "?")
  if [ "$status" != 0 ] && [ "$found" = 0 ]; then found=1; fi
  [ "$found" -gt 0 ] && findings=$((findings + 1))
  state=ok; [ "$found" -gt 0 ] && state="FINDING (exit $status, see $log)"
  printf '%-24s %12s %8s %8s %9s %s\n' "$t" "${execs:-?}" "${speed:-?}" "$found" "${covv:-?}" "$state"
done
echo
echo "$(( ${#targets[@]} - findings )) clean, $findings with findings, $(( $(date +%s) - start )) s"
[ "$findings" = 0 ]
