#!/usr/bin/env bash
# The service units as installed: `systemd-analyze verify` finds nothing to
# say about the server's, the statistics writer's or its timer, and the
# offline security check rates an instance at an exposure of 1.5 or less. The documented drop-in for ports below 1024 verifies too.
# Usage: checkUnit.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/stage.sh"
build="$1"
maxExposure=1.5

command -v systemd-analyze >/dev/null || fail "systemd-analyze is missing (Debian package systemd)"
command -v man >/dev/null || fail "man is missing (Debian package man-db); verify checks Documentation="

root="$scratch/root"
stageRuntime "$build" "$root"
units="$root/usr/lib/systemd/system"
[ -f "$units/quon-relay@.service" ] || fail "the runtime component installs no usr/lib/systemd/system/quon-relay@.service"

# verify follows the unit's dependencies (sysinit.target and the like), and
# with --root it looks for them only there: lend it the host's units.
for dir in /usr/lib/systemd/system /lib/systemd/system; do
    if [ -f "$dir/sysinit.target" ]; then
        cp -rn "$dir/." "$units/"
        break
    fi
done
[ -f "$units/sysinit.target" ] || fail "no systemd units on this machine to verify against"

verifyInstance() {
    local out
    out="$(MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" "$1" 2>&1)" ||
        fail "systemd-analyze verify $1: $out"
    [ -z "$out" ] || fail "systemd-analyze verify $1 says: $out"
    echo "verify $1: clean"
}

exposure() {
    systemd-analyze security --offline=true --root="$root" "$1" 2>&1 |
        sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p'
}

verifyInstance quon-relay@7000.service
verifyInstance quon-relay.target
# The statistics writer and its timer, which the package leaves disabled.
verifyInstance quon-relay-stats.service
verifyInstance quon-relay-stats.timer
[ ! -e "$root/etc/systemd/system/timers.target.wants/quon-relay-stats.timer" ] ||
    fail "the package enables quon-relay-stats.timer"
score="$(exposure quon-relay@7000.service)"
[ -n "$score" ] || fail "no overall exposure from systemd-analyze security"
echo "exposure of quon-relay@7000.service: $score (at most $maxExposure)"
# What still counts against it:
systemd-analyze security --offline=true --root="$root" quon-relay@7000.service | awk '$NF ~ /^[0-9]+[.][0-9]+$/'
awk -v s="$score" -v m="$maxExposure" 'BEGIN { exit !(s <= m) }' ||
    fail "exposure $score is above $maxExposure"

# The drop-in that quon-relay(8) gives for ports below 1024, taken from the page.
dropIn="$root/etc/systemd/system/quon-relay@53.service.d"
mkdir -p "$dropIn"
zcat "$root/usr/share/man/man8/quon-relay.8.gz" | sed -n '/^\[Service\]$/,/^\.EE$/p' | sed '$d' >"$dropIn/override.conf"
grep -q '^AmbientCapabilities=CAP_NET_BIND_SERVICE$' "$dropIn/override.conf" ||
    fail "no drop-in for ports below 1024 found in quon-relay(8)"
verifyInstance quon-relay@53.service
echo "exposure of quon-relay@53.service with that drop-in: $(exposure quon-relay@53.service)"
