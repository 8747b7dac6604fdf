#!/usr/bin/env bash
# quon-relay.target as the package installs it, in a staged root: the
# package's postinst enables it (so enabled instances start at boot), a range
# of instances enables into it and not into multi-user.target, every instance
# is PartOf= it so that stop and restart of the target reach them all, the
# target with a hundred instances verifies, and removing then purging the
# package leaves no link, mask or state behind. An upgrade restarts no
# running instance.
# Usage: checkTarget.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/stage.sh"
build="$1"

for tool in systemctl systemd-analyze deb-systemd-helper man; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup.sh test installs it)"
done

root="$scratch/root"
stageRuntime "$build" "$root"
units="$root/usr/lib/systemd/system"
etc="$root/etc/systemd/system"
for unit in quon-relay.target quon-relay@.service; do
    [ -f "$units/$unit" ] || fail "the runtime component installs no usr/lib/systemd/system/$unit"
done
source="$(cd "$(dirname "$0")/../debian" && pwd)"

# The maintainer scripts as dpkg runs them for a package in another root.
maintainerScript() {
    DPKG_ROOT="$root" DPKG_MAINTSCRIPT_PACKAGE=quon-relay DPKG_MAINTSCRIPT_NAME="$1" sh "$source/$1" "${@:2}" ||
        fail "$1 $* failed"
}
links() { (cd "$etc" 2>/dev/null && find . \( -type l -o -type f \) | sort); }

maintainerScript postinst configure
[ "$(readlink "$etc/multi-user.target.wants/quon-relay.target")" = /usr/lib/systemd/system/quon-relay.target ] ||
    fail "postinst did not enable quon-relay.target: $(links)"
echo "postinst enabled quon-relay.target"

# Every instance of a range goes into the target, none into multi-user.target.
systemctl --root="$root" enable $(printf 'quon-relay@%d.service ' {7000..7099}) >/dev/null 2>&1 ||
    fail "systemctl enable quon-relay@{7000..7099}"
wanted="$(find "$etc/quon-relay.target.wants" -name 'quon-relay@*.service' -type l | wc -l)"
[ "$wanted" -eq 100 ] || fail "quon-relay.target wants $wanted instances, not 100: $(links)"
[ -z "$(find "$etc" -path '*multi-user.target.wants/quon-relay@*')" ] ||
    fail "an instance was enabled into multi-user.target, outside the target: $(links)"
[ "$(readlink "$etc/quon-relay.target.wants/quon-relay@7042.service")" = /usr/lib/systemd/system/quon-relay@.service ] ||
    fail "quon-relay@7042 does not link to the template"
echo "systemctl enable quon-relay@{7000..7099}: 100 instances in quon-relay.target.wants"

# Stop and restart of the target propagate to the instances through PartOf=
# (a unit setting, which no offline tool resolves): exactly one, in [Unit].
partOf="$(sed -n '/^\[Unit\]/,/^\[/p' "$units/quon-relay@.service" | sed -n 's/^PartOf=//p')"
[ "$partOf" = quon-relay.target ] || fail "the instance is PartOf=${partOf:-nothing}, not quon-relay.target"
# MemoryMax= is a size systemd reads (verify below rejects a bad one).
grep -Eq '^MemoryMax=[0-9]+[KMG]$' "$units/quon-relay@.service" || fail "the unit has no MemoryMax= size"

# verify follows the dependencies; with --root only there: lend it the host's units.
for dir in /usr/lib/systemd/system /lib/systemd/system; do
    if [ -f "$dir/sysinit.target" ]; then
        cp -rn "$dir/." "$units/"
        break
    fi
done
out="$(MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" quon-relay.target quon-relay@7099.service 2>&1)" ||
    fail "systemd-analyze verify: $out"
[ -z "$out" ] || fail "systemd-analyze verify says: $out"
echo "verify quon-relay.target with 100 instances enabled: clean"

# Disabling one instance leaves the target and the others alone.
systemctl --root="$root" disable quon-relay@7000.service >/dev/null 2>&1 || fail "systemctl disable quon-relay@7000"
[ ! -e "$etc/quon-relay.target.wants/quon-relay@7000.service" ] || fail "quon-relay@7000 is still enabled"
[ -L "$etc/multi-user.target.wants/quon-relay.target" ] || fail "disabling an instance disabled the target"
[ "$(find "$etc/quon-relay.target.wants" -type l | wc -l)" -eq 99 ] || fail "disabling one instance changed the others"

# An upgrade on a running system restarts no instance (that would end every
# session of the host at once) and says how many run the old version; a first
# installation starts the target. systemd and its helpers are stand-ins that
# log what they are asked, and the script's check for a running systemd looks
# at a directory of the test's.
fake="$scratch/fakeBin"
mkdir -p "$fake" "$scratch/runSystemd"
cat >"$fake/systemctl" <<'FAKE'
#!/bin/sh
echo "systemctl $*" >>"$FAKE_LOG"
case "$*" in *list-units*) printf 'quon-relay@7000.service loaded active running x\nquon-relay@7001.service loaded active running x\nquon-relay@7002.service loaded active running x\n' ;; esac
FAKE
printf '#!/bin/sh\necho "$(basename "$0") $*" >>"$FAKE_LOG"\n' >"$fake/deb-systemd-invoke"
cp "$fake/deb-systemd-invoke" "$fake/deb-systemd-helper"
chmod +x "$fake"/*
sed "s|/run/systemd/system|$scratch/runSystemd|g" "$source/postinst" >"$scratch/postinst"
for case in "upgrade:configure 1.0.0" "install:configure"; do
    name="${case%%:*}"
    : >"$scratch/$name.log"
    out="$(env -u DPKG_ROOT PATH="$fake:$PATH" FAKE_LOG="$scratch/$name.log" sh "$scratch/postinst" ${case#*:} 2>&1)" ||
        fail "postinst ${case#*:} failed: $out"
    ! grep -E 'restart|stop' "$scratch/$name.log" ||
        fail "postinst ${case#*:} stops or restarts instances: $(cat "$scratch/$name.log")"
    grep -qx 'deb-systemd-invoke start quon-relay.target' "$scratch/$name.log" ||
        fail "postinst ${case#*:} did not start quon-relay.target: $(cat "$scratch/$name.log")"
    if [ "$name" = upgrade ]; then
        grep -q '3 running instances keep serving' <<<"$out" || fail "the upgrade does not say that 3 instances run on: $out"
    else
        [ -z "$out" ] || fail "a first installation prints: $out"
    fi
done
echo "upgrade: no instance restarted, and the three running ones are named as running on"

# Removal: dpkg deletes the files, then runs postrm; purge leaves nothing.
mkdir -p "$root/var/log/quon-relay/7001" "$etc/quon-relay@7001.service.d"
echo line >"$root/var/log/quon-relay/7001/relay.log"
rm -f "$units/quon-relay.target" "$units/quon-relay@.service"
maintainerScript prerm remove
maintainerScript postrm remove
maintainerScript postrm purge
left="$(links | grep quon || true)"
[ -z "$left" ] || fail "purge left in etc/systemd/system: $left"
[ ! -e "$etc/quon-relay@7001.service.d" ] || fail "purge left the drop-in directory of quon-relay@7001"
[ ! -e "$root/var/log/quon-relay" ] || fail "purge left var/log/quon-relay"
state="$(find "$root/var/lib/systemd" -name '*quon*' 2>/dev/null || true)"
[ -z "$state" ] || fail "purge left deb-systemd-helper state: $state"
echo "remove and purge: no link, mask, state or log left"
