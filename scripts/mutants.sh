#!/usr/bin/env bash
# mutants.sh: shows that the test suite catches real faults in the decoders
# and the connection client. Each patch in Tests/Mutants/ removes one bounds
# check or rule; for each one this script applies it in a separate work tree,
# rebuilds only the programs that test the mutated code, runs their tests (and
# the fuzz replays of every corpus that reaches the code), reverts the patch
# and records
#   KILLED    some test failed (or hung until its time-out: "KILLED (timeout)")
#   SURVIVED  every test passed: a gap in the suite
#   BROKEN    the patch did not apply (its context must match exactly; a
#             moved line is fine) or the mutant did not build
# The run ends with a summary table; the exit status is 1 when a mutant
# survived or was broken, 0 when every mutant was killed.
#
# usage: mutants.sh [--tree DIR] [--jobs N] [--timeout SECONDS] [--no-baseline] [PATTERN...]
#   --tree DIR      work tree to mutate (taken as it is). Without it a detached
#                   worktree of this repository's HEAD is created, or brought
#                   to HEAD, at $TP_MUTANTS_TREE (default /tmp/terrapos-mutants).
#   --jobs N        parallel compile and test jobs (default 3)
#   --timeout S     time-out of one mutant's test run (default 600); a single
#                   test times out after a fifth of it
#   --no-baseline   skip checking that the chosen tests pass without a mutant
#   PATTERN         run only the mutants whose file name contains a pattern
# The build directory is DIR/build (Debug, address and undefined-behaviour
# sanitizers, so that a removed bounds check shows up as a report).
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" --tests
mutants_dir=$root/Tests/Mutants
tree=""
jobs=3
timeout_s=600
baseline=1
patterns=()
while [ $# -gt 0 ]; do
  case "$1" in
    --tree) tree=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --timeout) timeout_s=$2; shift 2 ;;
    --no-baseline) baseline=0; shift ;;
    -h|--help) sed -n '2,22p' "$0"; exit 0 ;;
    -*) echo "mutants.sh: unknown option $1" >&2; exit 2 ;;
    *) patterns+=("$1"); shift ;;
  esac
done

# ---- Which tests belong to which mutant ---------------------------------------
# name (the patch file without NN- and .patch) -> "build targets|ctest -R regex"
plist_tests='^(TPPropertyList|TPPropertyListFiles|TPBinaryPropertyListBounds|TPXMLPropertyListData)\.'
keyed_tests='^(KeyedArchiveTest|KeyedArchiveDataTest)\.'
frame_tests='^(TPIPCFrameTest|TPIPCFrameDecodeLimits|TPIPCHostilePeerTest|TPIPCRobustnessTest)\.'
mig_tests='^(TPMigTest|SystemFunctions|SystemFunctionsTest)\.'
track_tests='^(TPGPXParse|TPNMEAParse|TPSamples|TPTrackReadFile|TPTrackTime|TPReplaySource)\.'
conn_tests='^(TPConnectionClientTest|TPConnectionTeardownTest|TPConnectionMessageTest|TPIPCReplyAdapterTest|TerraposdTest|TPClientRequestsTest|TPClientTest)\.'
ipcconn_tests='^(TPIPCConnectionTest|TPIPCPendingCallsTest|TPIPCTrustTest|TPIPCRobustnessTest|TPIPCHostilePeerTest)\.'
bplist_targets='tp_system_tests replay_fuzz_bplist replay_fuzz_plist_roundtrip'
bplist_regex="$plist_tests|^fuzz_(bplist|plist_roundtrip)_replay\$"
xml_targets='tp_system_tests replay_fuzz_xmlplist replay_fuzz_plist_roundtrip'
xml_regex="$plist_tests|^fuzz_(xmlplist|plist_roundtrip)_replay\$"
keyed_targets='tp_system_tests replay_fuzz_keyed_archive'
keyed_regex="$keyed_tests|^fuzz_keyed_archive_replay\$"
frame_targets='tp_system_tests replay_fuzz_msgdict'
frame_regex="$frame_tests|^fuzz_msgdict_replay\$"
mig_targets='tp_mig_tests replay_fuzz_rpc_reply replay_fuzz_rpc_request'
mig_regex="$mig_tests|^fuzz_rpc_(reply|request)_replay\$"
track_targets='tp_daemon_sources_tests replay_fuzz_nmea replay_fuzz_gpx'
conn_targets='tp_daemon_core_tests tp_client_tests tp_integration_tests'

declare -A table=(
  [bplist-ref-size]="$bplist_targets|$bplist_regex"
  [bplist-offset-table-bounds]="$bplist_targets|$bplist_regex"
  [bplist-count-vs-object-area]="$bplist_targets|$bplist_regex"
  [bplist-depth-cap]="$bplist_targets|$bplist_regex"
  [bplist-cycle-check]="$bplist_targets|$bplist_regex"
  [bplist-int-width]="$bplist_targets|$bplist_regex"
  [bplist-int-bounds]="$bplist_targets|$bplist_regex"
  [bplist-data-length]="$bplist_targets|$bplist_regex"
  [xml-entity-refusal]="$xml_targets tp_daemon_sources_tests replay_fuzz_gpx|$xml_regex|^TPGPXParse\.|^fuzz_gpx_replay\$"
  [xmlplist-depth-cap]="$xml_targets|$xml_regex"
  [xmlplist-base64-after-padding]="$xml_targets|$xml_regex"
  [keyed-uid-bounds]="$keyed_targets|$keyed_regex"
  [keyed-secure-class-check]="$keyed_targets|$keyed_regex"
  [keyed-depth-cap]="$keyed_targets|$keyed_regex"
  [keyed-cycle-check]="$keyed_targets|$keyed_regex"
  [sequential-string-length]="tp_system_tests replay_fuzz_sequential_archive|^SequentialArchiveTest\.|^fuzz_sequential_archive_replay\$"
  [sequential-depth-cap]="tp_system_tests replay_fuzz_sequential_archive|^SequentialArchiveTest\.|^fuzz_sequential_archive_replay\$"
  [ipcframe-magic]="$frame_targets|$frame_regex"
  [ipcframe-max-body]="$frame_targets|$frame_regex"
  [ipcframe-depth-cap]="$frame_targets|$frame_regex"
  [ipcframe-array-entry-count]="$frame_targets|$frame_regex"
  [ipcframe-string-size]="$frame_targets|$frame_regex"
  [ipcframe-fd-count]="$frame_targets|$frame_regex"
  [ipcframe-utf8]="$frame_targets|$frame_regex"
  [mig-reply-string-size]="$mig_targets|$mig_regex"
  [mig-reply-string-count-cap]="$mig_targets|$mig_regex"
  [mig-request-string-nul]="$mig_targets|$mig_regex"
  [records-payload-length]="tp_client_tests replay_fuzz_record140|^TPClientRecordsTest\.|^TPClientTest\.|^fuzz_record140_replay\$"
  [nmea-checksum]="$track_targets|$track_tests|^fuzz_nmea_replay\$"
  [gpx-coordinate-check]="$track_targets|$track_tests|^fuzz_gpx_replay\$"
  [conn-replay-only-cached]="$conn_targets|$conn_tests"
  [conn-registration-first]="$conn_targets|$conn_tests"
  [conn-uncached-stops-replay]="$conn_targets|$conn_tests"
  [conn-reply-after-destroy]="$conn_targets|$conn_tests"
  [conn-interruption-order]="$conn_targets|$conn_tests"
  [ipcconn-interruption-fails-calls]="tp_system_tests|$ipcconn_tests"
  [ipcconn-unwritten-calls-held]="tp_system_tests|$ipcconn_tests"
  [ipcconn-backoff-bound]="tp_system_tests|$ipcconn_tests"
  [ipcconn-held-send-bound]="tp_system_tests|$ipcconn_tests"
  [ipcconn-peer-trust]="tp_system_tests|$ipcconn_tests"
)

# ---- The mutants to run -------------------------------------------------------
patches=()
for p in "$mutants_dir"/[0-9][0-9]-*.patch; do
  [ -e "$p" ] || continue
  if [ ${#patterns[@]} -gt 0 ]; then
    hit=0
    for pat in "${patterns[@]}"; do [[ $(basename "$p") == *"$pat"* ]] && hit=1; done
    [ $hit = 1 ] || continue
  fi
  patches+=("$p")
done
[ ${#patches[@]} -gt 0 ] || { echo "mutants.sh: no mutants match" >&2; exit 2; }

nameOf() { local b; b=$(basename "$1" .patch); echo "${b#[0-9][0-9]-}"; }
for p in "${patches[@]}"; do
  [ -n "${table[$(nameOf "$p")]:-}" ] || { echo "mutants.sh: $(basename "$p") has no row in the table" >&2; exit 2; }
done

# ---- The work tree ------------------------------------------------------------
if [ -z "$tree" ]; then
  tree=${TP_MUTANTS_TREE:-/tmp/terrapos-mutants}
  head=$(git -C "$root" rev-parse HEAD) || exit 2
  if [ -e "$tree/.git" ]; then
    if ! git -C "$tree" diff --quiet; then
      echo "mutants.sh: $tree has local changes (a mutant left behind?); clean it first" >&2
      exit 2
    fi
    git -C "$tree" checkout --quiet --detach "$head" || exit 2
  else
    git -C "$root" worktree add --quiet --detach "$tree" "$head" || exit 2
  fi
fi
tree=$(cd "$tree" && pwd) || exit 2
build=$tree/build
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$tree" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DTERRAPOS_SANITIZE=address,undefined >"$build.configure.log" 2>&1 ||
    { echo "mutants.sh: configure failed, see $build.configure.log" >&2; exit 2; }
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
logs=$build/mutants
mkdir -p "$logs"
test_timeout=$((timeout_s / 5))

# Reverts the applied mutant if the run is interrupted.
applied=""
revert() {
  [ -n "$applied" ] && patch -p1 -R --no-backup-if-mismatch -s -d "$tree" <"$applied" >/dev/null
  applied=""
}
trap 'revert; exit 130' INT TERM
trap 'revert' EXIT

build_targets() {  # targets... ; output to the log given first
  local log=$1; shift
  cmake --build "$build" -j "$jobs" --target "$@" >"$log" 2>&1
}

# Runs the tests matching a regex; returns ctest's status, or 124 when the
# whole run hit its time-out. As in the CI suite, a failing test runs once
# more before it counts, so that an intermittent failure kills no mutant.
run_tests() {  # regex log
  timeout --kill-after=10 "$timeout_s" \
    ctest --test-dir "$build" -R "$1" -j "$jobs" --timeout "$test_timeout" --repeat until-pass:2 \
      --output-on-failure >"$2" 2>&1
}

started=$(date +%s)

if [ $baseline = 1 ]; then
  all_targets=() all_regex=()
  for p in "${patches[@]}"; do
    row=${table[$(nameOf "$p")]}
    read -r -a t <<<"${row%%|*}"
    all_targets+=("${t[@]}")
    all_regex+=("${row#*|}")
  done
  mapfile -t all_targets < <(printf '%s\n' "${all_targets[@]}" | sort -u)
  regex=$(IFS='|'; echo "${all_regex[*]}")
  echo "baseline: building ${all_targets[*]}"
  build_targets "$logs/baseline-build.log" "${all_targets[@]}" ||
    { echo "mutants.sh: the unmutated tree does not build, see $logs/baseline-build.log" >&2; exit 2; }
  echo "baseline: running the chosen tests without a mutant"
  if ! run_tests "$regex" "$logs/baseline-test.log"; then
    echo "mutants.sh: tests fail without a mutant, see $logs/baseline-test.log" >&2
    exit 2
  fi
fi

results=()
survived=0 broken=0
for p in "${patches[@]}"; do
  name=$(nameOf "$p")
  id=$(basename "$p" .patch)
  row=${table[$name]}
  read -r -a targets <<<"${row%%|*}"
  regex=${row#*|}
  t0=$(date +%s)
  status="" detail=""
  if ! patch -p1 -F0 --no-backup-if-mismatch --dry-run -s -d "$tree" <"$p" >"$logs/$id.patch.log" 2>&1; then
    status=BROKEN detail="does not apply"
  else
    patch -p1 -F0 --no-backup-if-mismatch -s -d "$tree" <"$p" >/dev/null
    applied=$p
    if ! build_targets "$logs/$id.build.log" "${targets[@]}"; then
      status=BROKEN detail="does not build ($logs/$id.build.log)"
    else
      run_tests "$regex" "$logs/$id.test.log"
      rc=$?
      if [ $rc = 0 ]; then
        status=SURVIVED
      elif [ $rc = 124 ] || [ $rc = 137 ]; then
        status="KILLED (timeout)" detail="the test run did not end in ${timeout_s}s"
      else
        # The tests listed under ctest's "FAILED" heading (not the skipped ones).
        failed=$(awk '/^The following tests FAILED:/ { on = 1; next } on && /^[[:space:]]+[0-9]+ - / { sub(/^[[:space:]]+[0-9]+ - /, ""); print }' \
          "$logs/$id.test.log" | head -3 | paste -sd ',' -)
        if grep -q '(Timeout)' <<<"$failed"; then status="KILLED (timeout)"; else status=KILLED; fi
        detail=${failed:-"ctest status $rc"}
      fi
    fi
    revert
  fi
  secs=$(($(date +%s) - t0))
  case "$status" in SURVIVED) survived=$((survived + 1)) ;; BROKEN) broken=$((broken + 1)) ;; esac
  printf '%-40s %-17s %4ss  %s\n' "$id" "$status" "$secs" "$detail"
  results+=("$(printf '%-40s %-17s %4ss  %s' "$id" "$status" "$secs" "$detail")")
done

# Rebuild the unmutated programs so the tree is left as it was found.
if [ ${#patches[@]} -gt 0 ]; then
  build_targets "$logs/final-build.log" $(for p in "${patches[@]}"; do echo "${table[$(nameOf "$p")]%%|*}"; done | tr ' ' '\n' | sort -u) || true
fi

total=$(($(date +%s) - started))
echo
echo "mutant                                   result            time  killed by / why"
printf '%s\n' "${results[@]}"
echo
echo "${#patches[@]} mutants: $((${#patches[@]} - survived - broken)) killed, $survived survived, $broken broken; ${total}s"
[ $survived = 0 ] && [ $broken = 0 ]
