#!/usr/bin/env bash
# The main job: builds everything, starts a private terraposd that replays the
# GPX track shipped in Daemon/Sources/samples, and drives it with the
# terrapos tool as an application would: live locations, the entry into and
# exit from a 150 m region on the track, and the address and time zone of the
# track's end point. The daemon is stopped and its directory removed at the
# end, whatever happens.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
# The main job builds no tests, so it needs none of their packages.
"$root/scripts/build.sh" "$root/build" -DTERRAPOS_TESTS=OFF >/dev/null

terraposd=$root/build/Daemon/terraposd/terraposd
terrapos=$root/build/bin/terrapos
track=$root/Daemon/Sources/samples/park-loop.gpx
region=48.20450,16.38100,150          # documented in Daemon/Sources/samples/README.md
end_lat=48.204500 end_lon=16.372956    # the track's last point

run=$(mktemp -d /tmp/terrapos-demo-XXXXXX)
daemon_pid=
cleanup() {
  if [ -n "$daemon_pid" ] && kill -0 "$daemon_pid" 2>/dev/null; then
    kill -TERM "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
  rm -rf "$run"
}
trap cleanup EXIT INT TERM

echo "== starting terraposd (replaying $(basename "$track") at 10x, looping) in $run"
"$terraposd" --foreground --runtime-dir "$run" --state-dir "$run/state" \
  --gpx "$track" --speed 10 --loop >"$run/terraposd.log" 2>&1 &
daemon_pid=$!
for _ in $(seq 1 100); do
  "$terrapos" --runtime-dir "$run" ping >/dev/null 2>&1 && break
  sleep 0.1
done
"$terrapos" --runtime-dir "$run" ping

echo "== region monitoring: $region (entry and exit on the track)"
"$terrapos" --runtime-dir "$run" monitor "$region" --id park --count 2 --timeout 90 &
monitor_pid=$!

echo "== live locations"
"$terrapos" --runtime-dir "$run" locate --follow --count 5 --timeout 30

wait "$monitor_pid"

echo "== where the track ends"
"$terrapos" --runtime-dir "$run" reverse "$end_lat" "$end_lon"
"$terrapos" --runtime-dir "$run" timezone "$end_lat" "$end_lon"
echo "== done; stopping terraposd"
