#!/usr/bin/env bash
# fuzz-all.sh [RUNS] [-j N] [--only a,b] : builds the libFuzzer targets once
# (clang, ASan+UBSan, TERRAPOS_FUZZ=ON) and runs every Fuzz/fuzz_*.cpp target
# for RUNS executions (default 10000000), N at a time (default nproc/2), each
# over a copy of its seed corpus (Fuzz/out/all/<target>/corpus, kept between
# runs) with its dictionary when there is one. Per-target logs and findings
# go to Fuzz/out/all/; a summary table closes the run. Exit status 1 when any
# target found something (crash, leak, timeout, out-of-memory).
#
# fuzz-all.sh --coverage [-j N] [--only a,b] : builds the replay programs with
# clang's source-based coverage (-fprofile-instr-generate -fcoverage-mapping)
# in build-fuzz-cov, replays every seed corpus, every reproducer and, when an
# earlier fuzzing run left one, the grown corpus, and reports the branch
# coverage of the decoder files with llvm-cov-14: per whole file, and per
# file's decoding functions alone (those whose name matches the file's
# pattern below), since several files also hold encoders or other API.
#
# fuzz-all.sh --oom [RUNS] [-j N] [--only a,b] : the same for the
# allocation-fault programs oom_<target> (default 1000000 executions, 3 at a
# time). An oom input is two bytes of k (little-endian: the k-th allocation
# fails, 0 for none) followed by the target's input; the starting corpus is
# written from the target's seeds with a spread of k, plus
# Fuzz/regressions-oom/<target>/. Build directory $FUZZ_OOM_BUILD_DIR (default
# build-oom), output Fuzz/out/oom. Reproduce a finding: oom_<target> FILE;
# TP_FUZZ_OOM_TRACE=1 prints the stack of the failed allocation and of every
# block left live.
#
# Build directories: $FUZZ_BUILD_DIR (default build-fuzz, shared with
# fuzz.sh) and $FUZZ_COV_BUILD_DIR (default build-fuzz-cov); logs, grown
# corpora and findings: $FUZZ_OUT_DIR (default Fuzz/out/all); compile jobs:
# $FUZZ_BUILD_JOBS (default 3).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" --tests --clang

runs=10000000
jobs=$(( $(nproc) / 2 )); [ "$jobs" -ge 1 ] || jobs=1
coverage=0
oom=0
only=""
runs_given=0
jobs_given=0
while [ $# -gt 0 ]; do
  case "$1" in
    -j) jobs=${2:?-j needs a number}; jobs_given=1; shift ;;
    -j*) jobs=${1#-j}; jobs_given=1 ;;
    --coverage) coverage=1 ;;
    --oom) oom=1 ;;
    --only) only=${2:?--only needs target names}; shift ;;
    -h|--help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    [0-9]*) runs=$1; runs_given=1 ;;
    *) echo "usage: fuzz-all.sh [RUNS] [-j N] [--only a,b] [--coverage|--oom]" >&2; exit 2 ;;
  esac
  shift
done

# The targets: every Fuzz/fuzz_<name>.cpp, or the --only list.
targets=()
for src in "$root"/Fuzz/fuzz_*.cpp; do
  t=$(basename "$src" .cpp)
  if [ -n "$only" ] && [[ ",$only," != *",$t,"* ]]; then continue; fi
  targets+=("$t")
done
[ ${#targets[@]} -gt 0 ] || { echo "fuzz-all.sh: no targets" >&2; exit 2; }

build_jobs=${FUZZ_BUILD_JOBS:-$(( $(nproc) < 3 ? $(nproc) : 3 ))}
out=${FUZZ_OUT_DIR:-$root/Fuzz/out/all}
if [ "$oom" = 1 ]; then
  [ "$runs_given" = 1 ] || runs=1000000
  [ "$jobs_given" = 1 ] || jobs=3
  out=${FUZZ_OUT_DIR:-$root/Fuzz/out/oom}
fi
mkdir -p "$out"

# The files that decode outside input, whose branch coverage is reported,
# each with an extended regular expression over its demangled function names
# that selects the decoding functions ("" for a file that only decodes or
# that has no pattern yet: it gets the whole-file figure alone).
decoders=(
  "System/PropertyList/TPBinaryPropertyList.cpp|BinaryReader::|readBinary\\(|readBE\\(|appendUTF8\\(|isASCII\\("
  "System/PropertyList/TPXMLPropertyList.cpp|XMLReader::|readXML\\(|daysFromCivil\\(|daysInMonth\\(|base64Value\\(|trim\\("
  "System/PropertyList/TPPropertyList.cpp|TPPropertyListCreateWithData\\("
  "System/Archive/TPKeyedArchive.cpp|TPKeyedUnarchiver::|lookupDecoder\\("
  "System/Archive/TPSequentialArchive.cpp|TPSequentialUnarchiver::"
  "System/IPC/TPIPCFrame.cpp|"
  "MiG/TPMigCodec.cpp|"
  "Client/TPClientRecords.cpp|TPClientDecodeLocationPayload\\("
  "System/Preferences/TPPreferencesDomain.cpp|"
  "Framework/Terrapos/TPValueTypesArchive.cpp|TPValueTypeUnarchive"
  "Daemon/Services/TPSimulationScenario.cpp|"
  "Daemon/Sources/TPGPXParser.cpp|"
  "Daemon/Sources/TPNMEAParser.cpp|"
)

if [ "$coverage" = 1 ]; then
  dir=${FUZZ_COV_BUILD_DIR:-$root/build-fuzz-cov}
  flags="-fprofile-instr-generate -fcoverage-mapping"
  profdata=$(command -v llvm-profdata-14 || true)
  cov=$(command -v llvm-cov-14 || true)
  [ -n "$profdata" ] && [ -n "$cov" ] || { echo "fuzz-all.sh: llvm-profdata-14 and llvm-cov-14 are missing (Debian package llvm-14; scripts/setup.sh installs it)" >&2; exit 2; }
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate" -DCMAKE_SHARED_LINKER_FLAGS="-fprofile-instr-generate" >/dev/null
  replays=(); for t in "${targets[@]}"; do replays+=(--target "replay_$t"); done
  cmake --build "$dir" -j "$build_jobs" "${replays[@]}" >/dev/null
  prof=$out/coverage; rm -rf "$prof"; mkdir -p "$prof"
  objects=()
  for t in "${targets[@]}"; do
    inputs=("$root/Fuzz/corpus/$t")
    [ -d "$root/Fuzz/regressions/$t" ] && inputs+=("$root/Fuzz/regressions/$t")
    [ -d "$out/$t/corpus" ] && inputs+=("$out/$t/corpus")
    n=$(find "${inputs[@]}" -type f | wc -l)
    echo "replaying $t: $n inputs"
    LLVM_PROFILE_FILE="$prof/$t.%p.profraw" "$dir/Fuzz/replay_$t" "${inputs[@]}" >"$prof/$t.log" 2>&1 \
      || { echo "fuzz-all.sh: replay_$t failed, see $prof/$t.log" >&2; exit 1; }
    if [ ${#objects[@]} -eq 0 ]; then objects+=("$dir/Fuzz/replay_$t"); else objects+=(-object "$dir/Fuzz/replay_$t"); fi
  done
  "$profdata" merge -sparse "$prof"/*.profraw -o "$prof/merged.profdata"
  files=(); patterns=()
  for entry in "${decoders[@]}"; do
    f=${entry%%|*}
    [ -f "$root/$f" ] || continue
    files+=("$root/$f"); patterns+=("$f" "${entry#*|}")
  done
  "$cov" report -instr-profile="$prof/merged.profdata" "${objects[@]}" "${files[@]}" >"$prof/report.txt"
  # Per decoder file: branches, missed, cover (the report's Branches columns).
  echo
  printf '%-45s %9s %9s %8s\n' "decoder file" branches missed cover
  awk -v root="$root/" '
    NR == 1 { for (i = 1; i <= NF; i++) if ($i == "Branches") col = i; next }
    /^-+$/ || col == 0 { next }
    { name = $1; sub(root, "", name);
      # The Branches column group is the last three numbers of the line.
      printf "%-45s %9s %9s %8s\n", name, $(NF-2), $(NF-1), $NF }' "$prof/report.txt"
  echo
  # The decoding functions alone, from the per-function branch records of
  # the JSON export. Each branch record counts as two branches (taken, not
  # taken), as in the report; a function instantiated in several programs is
  # merged into one, its branch counts added.
  if command -v python3 >/dev/null; then
    "$cov" export -format=text -instr-profile="$prof/merged.profdata" "${objects[@]}" "${files[@]}" >"$prof/export.json"
    python3 - "$prof/export.json" "$root" "${patterns[@]}" >"$prof/functions.txt" <<'PY'
import json, re, subprocess, sys
export, root, pairs = sys.argv[1], sys.argv[2] + "/", sys.argv[3:]
patterns = {pairs[i]: pairs[i + 1] for i in range(0, len(pairs), 2)}
functions = json.load(open(export))["data"][0]["functions"]
mangled = [f["name"].split(":", 1)[1] if ":" in f["name"] and not f["name"].startswith("_Z") else f["name"]
           for f in functions]
names = subprocess.run(["c++filt"], input="\n".join(mangled), capture_output=True, text=True).stdout.split("\n")
merged = {}  # (file, name) -> {branch location: [taken, not taken]}
for f, name in zip(functions, names):
    file = f["filenames"][0].replace(root, "", 1) if f["filenames"] else ""
    pattern = patterns.get(file)
    if not pattern or not re.search(pattern, name):
        continue
    branches = merged.setdefault((file, name), {})
    for b in f.get("branches", []):
        key = tuple(b[0:4]) + (b[6],)
        counts = branches.setdefault(key, [0, 0])
        counts[0] += b[4]; counts[1] += b[5]
totals = {}
for (file, name), branches in merged.items():
    t = totals.setdefault(file, [0, 0, 0])
    t[2] += 1
    for taken, not_taken in branches.values():
        t[0] += 2
        t[1] += (taken == 0) + (not_taken == 0)
for file in patterns:
    if file in totals:
        n, missed, count = totals[file]
        cover = "%.2f%%" % (100.0 * (n - missed) / n) if n else "-"
        print("%-45s %9d %9d %8s  (%d functions)" % (file, n, missed, cover, count))
PY
    printf '%-45s %9s %9s %8s\n' "decoding functions of" branches missed cover
    cat "$prof/functions.txt"
    echo
  fi
  echo "full report: $prof/report.txt (line view: $cov show -instr-profile=$prof/merged.profdata ${objects[*]} FILE)"
  exit 0
fi

# The programs run: fuzz_<name>, or oom_<name> with the replay that writes
# its starting corpus; and the limits each kind runs with.
if [ "$oom" = 1 ]; then
  dir=${FUZZ_OOM_BUILD_DIR:-$root/build-oom}
  prefix=oom_; limits=(-max_len=4098 -timeout=2 -rss_limit_mb=1024)
  # The system libxml2's own leaks on its allocation-failure paths.
  export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/Fuzz/TPFuzzOOM.lsan-suppressions}
else
  dir=${FUZZ_BUILD_DIR:-$root/build-fuzz}
  prefix=; limits=(-max_len=4096 -timeout=1 -rss_limit_mb=512)
fi
cmake -S "$root" -B "$dir" -G Ninja -DTERRAPOS_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTERRAPOS_SANITIZE=address,undefined >/dev/null
built=()
for t in "${targets[@]}"; do
  built+=(--target "$prefix$t")
  [ "$oom" = 1 ] && built+=(--target "oom_replay_$t")
done
cmake --build "$dir" -j "$build_jobs" "${built[@]}" >/dev/null

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# One target: a copy of its corpus, its dictionary, the fixed limits.
run_one() {
  local t=$1 work=$out/$1
  mkdir -p "$work/corpus" "$work/artifacts"
  if [ "$oom" = 1 ]; then
    "$dir/Fuzz/oom_replay_$t" --make-corpus "$work/corpus" --seeds "$root/Fuzz/corpus/$t" >/dev/null 2>&1 || true
    cp -n "$root/Fuzz/regressions-oom/$t/"* "$work/corpus/" 2>/dev/null || true
  else
    cp -n "$root/Fuzz/corpus/$t/"* "$work/corpus/" 2>/dev/null || true
  fi
  local dict=(); [ -f "$root/Fuzz/$t.dict" ] && dict=(-dict="$root/Fuzz/$t.dict")
  local status=0
  (cd "$work" && "$dir/Fuzz/$prefix$t" "${dict[@]}" -runs="$runs" "${limits[@]}" \
      -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus") >"$out/$t.log" 2>&1 || status=$?
  echo "$status" >"$out/$t.status"
}

echo "${prefix}fuzzing ${#targets[@]} targets, $runs executions each, $jobs at a time (logs in $out)"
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
  if [ "$status" != 0 ] && [ "$found" = 0 ]; then found=1; fi  # died without an artifact
  [ "$found" -gt 0 ] && findings=$((findings + 1))
  state=ok; [ "$found" -gt 0 ] && state="FINDING (exit $status, see $log)"
  printf '%-24s %12s %8s %8s %9s %s\n' "$t" "${execs:-?}" "${speed:-?}" "$found" "${covv:-?}" "$state"
done
echo
echo "$(( ${#targets[@]} - findings )) clean, $findings with findings, $(( $(date +%s) - start )) s"
[ "$findings" = 0 ]
