#!/usr/bin/env bash
# units_test.sh BUILD_DIR DAEMON: installs the service units into a scratch
# prefix, as `cmake --install` does for users, and checks them with
# systemd-analyze: both units verify, and the system unit's exposure score is
# at most 2.5. Exits 77 (skipped) where systemd-analyze is missing.
set -euo pipefail
build=$1 daemon=$2
command -v systemd-analyze >/dev/null || { echo "systemd-analyze is not installed: skipped"; exit 77; }
work=$(mktemp -d /tmp/tp-units-XXXXXX)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" --component systemd >/dev/null
install -D -m 0755 "$daemon" "$work/prefix/sbin/terraposd"
system=$work/prefix/lib/systemd/system/terraposd.service
user=$work/prefix/lib/systemd/user/terraposd.service
test -f "$work/prefix/lib/sysusers.d/terraposd.conf"
grep -q '^u terraposd ' "$work/prefix/lib/sysusers.d/terraposd.conf"
if grep -q "$build" "$system" "$user"; then echo "a unit names the build directory"; exit 1; fi

systemd-analyze verify "$system"
mkdir -m 0700 "$work/xdg"
XDG_RUNTIME_DIR=$work/xdg systemd-analyze verify --user "$user"

report=$(systemd-analyze security --offline=true "$system")
score=$(sed -n 's/.*Overall exposure level for terraposd.service: \([0-9.]*\).*/\1/p' <<<"$report")
echo "exposure score of the system unit: $score"
[ -n "$score" ] || { echo "$report"; echo "no score found"; exit 1; }
awk -v s="$score" 'BEGIN { exit !(s <= 2.5) }' || { echo "$report"; echo "score $score is above 2.5"; exit 1; }

# The unit runs the daemon as its own user and restarts it for nothing a
# restart cannot mend; gpsd is no dependency of its own.
grep -q '^User=terraposd$' "$system"
grep -q '^RestartPreventExitStatus=2 78$' "$system"
if grep -v '^#' "$system" | grep -q gpsd; then echo "the unit depends on gpsd"; exit 1; fi
