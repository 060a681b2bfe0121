#!/usr/bin/env bash
# test.sh [asan|tsan|clang]: builds and runs the whole suite. Without an
# argument: g++ RelWithDebInfo in build/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-plain}
case "$kind" in
  plain) dir=$root/build; opts=(); needs=(--tests) ;;
  asan)  dir=$root/build-asan; opts=(-DCMAKE_BUILD_TYPE=Debug -DTERRAPOS_SANITIZE=address,undefined); needs=(--tests) ;;
  tsan)  dir=$root/build-tsan; opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DTERRAPOS_SANITIZE=thread); needs=(--tests --clang) ;;
  clang) dir=$root/build-clang; opts=(-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang); needs=(--tests --clang) ;;
  *) echo "usage: test.sh [asan|tsan|clang]" >&2; exit 2 ;;
esac
"$root/scripts/setup.sh" "${needs[@]}"
# The main job may have configured the same directory without the tests.
"$root/scripts/build.sh" "$dir" -DTERRAPOS_TESTS=ON "${opts[@]}"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
cd "$dir"
ctest --output-on-failure -j "$(nproc)" --timeout 300
