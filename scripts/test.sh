#!/usr/bin/env bash
# test.sh [asan|tsan|clang]: builds and runs the whole suite. Without an
# argument: g++ RelWithDebInfo in build/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
kind=${1:-plain}
case "$kind" in
  plain) dir=$root/build; opts=() ;;
  asan)  dir=$root/build-asan; opts=(-DCMAKE_BUILD_TYPE=Debug -DTERRAPOS_SANITIZE=address,undefined) ;;
  tsan)  dir=$root/build-tsan; opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DTERRAPOS_SANITIZE=thread) ;;
  clang) dir=$root/build-clang; opts=(-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang) ;;
  *) echo "usage: test.sh [asan|tsan|clang]" >&2; exit 2 ;;
esac
"$root/scripts/build.sh" "$dir" "${opts[@]}"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
cd "$dir"
ctest --output-on-failure -j "$(nproc)" --timeout 300
