#!/usr/bin/env bash
# thread-safety.sh [--tests]: builds the libraries, the daemon and the tool with
# clang, its thread-safety analysis turned into errors (every TP_GUARDED_BY
# member touched without its lock, every TP_REQUIRES function called without
# it, fails the build). Unoptimised and without debug information: only the
# analysis matters here. With --tests the tests and their support are checked too.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tests=OFF
for arg in "$@"; do
  case "$arg" in
    --tests) tests=ON ;;
    *) echo "usage: thread-safety.sh [--tests]" >&2; exit 2 ;;
  esac
done
needs=(--clang)
[ "$tests" = ON ] && needs+=(--tests)
"$root/scripts/setup.sh" "${needs[@]}"
"$root/scripts/build.sh" "$root/build-thread-safety" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-O0 -DCMAKE_CXX_FLAGS_DEBUG=-O0 \
  -DCMAKE_CXX_FLAGS="-Wthread-safety -Werror=thread-safety" -DTERRAPOS_TESTS=$tests
