#!/usr/bin/env bash
# setup.sh [--tests] [--clang] [--bench] [--dev]: installs, with apt-get, the
# Debian packages a job needs, when they are missing. Safe to run again.
#   (none)    the main job: build the library, the daemon, the tool and the
#             gazetteer (scripts/demo.sh)
#   --tests   also the test suite's frameworks and oracles (scripts/test.sh,
#             plain and asan)
#   --clang   also clang and LLVM: the clang, tsan and fuzz builds
#   --bench   also the benchmarks' libraries and reference implementations
#   --dev     all of the above
# npm is installed only when the gazetteer sources still have to be fetched
# and npm is not there yet.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
main=(build-essential cmake ninja-build pkg-config zlib1g-dev libbz2-dev libxml2-dev libsystemd-dev libgps-dev
      nlohmann-json3-dev tzdata)
# (libglib2.0-dev: the install test builds the GLib example against the SDK;
# dbus-daemon and geoclue-2-demo: a private bus and GeoClue's own demo client
# for the user-notice and GeoClue2-front tests.)
tests=(googletest libgtest-dev libgmock-dev bzip2 gpsd libplist-utils libglib2.0-dev dbus-daemon geoclue-2-demo)
clang=(clang libclang-rt-14-dev llvm-14)
bench=(libbenchmark-dev libplist-dev libspdlog-dev libgeographiclib-dev geographiclib-tools rapidjson-dev)
packages=("${main[@]}")
for arg in "$@"; do
  case "$arg" in
    --tests) packages+=("${tests[@]}") ;;
    --clang) packages+=("${clang[@]}") ;;
    --bench) packages+=("${bench[@]}") ;;
    --dev) packages+=("${tests[@]}" "${clang[@]}" "${bench[@]}") ;;
    *) echo "usage: setup.sh [--tests] [--clang] [--bench] [--dev]" >&2; exit 2 ;;
  esac
done
if ! "$root/scripts/fetch-gazetteer.sh" --check && ! command -v npm >/dev/null; then
  packages+=(npm)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
"$root/scripts/fetch-gazetteer.sh"
