#!/usr/bin/env bash
# soak.sh [--tsan] [--attacks] [tp_restart_soak options...]: builds and runs
# the restart soak (terraposd killed with SIGKILL over and over under
# connection clients; defaults: 20 clients, 5 subscriptions, 1000 requests/s,
# 200 kills, down 0-500 ms, at most 900 s). With --tsan it then builds the
# soak and the daemon with ThreadSanitizer (the options of `test.sh tsan`) in
# build-soak-tsan and runs a 20-kill version there. With --attacks it also
# runs every hostile-user attack of Tests/Attacks (held connections,
# descriptors in flight, unfinished frames, stalled headers, amplified
# payloads, subscription toggling, unread RPC replies) ten times over, each
# against its own daemon under prlimit. Exit status: non-zero when any run
# failed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" --tests --clang
tsan=0
attacks=0
args=()
for a in "$@"; do
  case "$a" in
    --tsan) tsan=1 ;;
    --attacks) attacks=1 ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) args+=("$a") ;;
  esac
done
build() {  # build DIR [cmake options...]: configure once, build the soak and the daemon
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
  local targets=(tp_restart_soak terraposd)
  [ "$attacks" = 1 ] && targets+=(tp_attack_tests tp_attacker)
  cmake --build "$dir" -j "$(( $(nproc) < 4 ? $(nproc) : 4 ))" --target "${targets[@]}"
}
status=0
dir=${SOAK_BUILD_DIR:-$root/build-soak}
build "$dir"
echo "== restart soak ($dir)"
"$dir/Tests/Soak/tp_restart_soak" "${args[@]}" || status=1
if [ "$attacks" = 1 ]; then
  echo "== hostile-user attacks, ten rounds ($dir)"
  "$dir/Tests/Attacks/tp_attack_tests" --gtest_repeat=10 --gtest_brief=1 || status=1
fi
if [ "$tsan" = 1 ]; then
  tdir=${SOAK_TSAN_BUILD_DIR:-$root/build-soak-tsan}
  build "$tdir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
    -DTERRAPOS_SANITIZE=thread
  echo "== restart soak under ThreadSanitizer ($tdir)"
  # Later options win: the caller's, then a 20-kill bound.
  TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
    "$tdir/Tests/Soak/tp_restart_soak" "${args[@]}" --kills 20 --max-seconds 600 || status=1
fi
exit $status
