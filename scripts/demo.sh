#!/usr/bin/env bash
# The main job: builds the library and runs the demonstration program, which
# sends a location payload through a connection message and prints what came
# back.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build" >/dev/null
exec "$root/build/Examples/tp_payload_roundtrip" "$@"
