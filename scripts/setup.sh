#!/usr/bin/env bash
# Installs, with apt-get, every Debian package the build, the tests and the
# benchmarks need, when it is missing. Safe to run again.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev llvm-14
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libbz2-dev bzip2 libxml2-dev libsystemd-dev
  libgps-dev gpsd gpsd-clients libglib2.0-dev
  libplist-dev libplist-utils libspdlog-dev geographiclib-tools libgeographiclib-dev rapidjson-dev nlohmann-json3-dev tzdata
)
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
"$(dirname "$0")/fetch-gazetteer.sh"
