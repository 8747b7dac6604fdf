#!/usr/bin/env bash
# scripts/setup.sh against stand-ins for dpkg-query, dpkg, apt-get, id and
# sleep: a package counts as present only when installed (held ones too);
# one an interrupted dpkg left unpacked or half-configured is finished with
# dpkg --configure -a and installed, not skipped; apt-get update waits while
# another process holds the lists lock and stops at once on another error;
# apt-get install waits for the dpkg lock itself.
# Usage: checkSetup.sh SOURCE_DIR
set -euo pipefail
setup="$1/scripts/setup.sh"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/quonSetup.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

fake="$scratch/bin"
mkdir -p "$fake"
cat >"$fake/dpkg-query" <<'FAKE'
#!/bin/bash
status="$(grep "^${!#}=" "$FAKE_DIR/status" | cut -d= -f2)"
[ -n "$status" ] || { echo "dpkg-query: no packages found matching ${!#}" >&2; exit 1; }
printf '%s' "$status"
FAKE
cat >"$fake/apt-get" <<'FAKE'
#!/bin/bash
echo "apt-get $*" >>"$FAKE_DIR/log"
if [[ " $* " == *" update "* ]]; then
    tries=$(( $(cat "$FAKE_DIR/updates" 2>/dev/null || echo 0) + 1 ))
    echo "$tries" >"$FAKE_DIR/updates"
    if [ "$tries" -le "$(cat "$FAKE_DIR/lockedUpdates")" ]; then
        echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
        exit 100
    fi
    [ ! -e "$FAKE_DIR/brokenSources" ] || { echo "E: Malformed entry 1 in list file" >&2; exit 100; }
fi
exit 0
FAKE
printf '#!/bin/sh\necho "dpkg $*" >>"$FAKE_DIR/log"\n' >"$fake/dpkg"
printf '#!/bin/sh\necho "sleep $*" >>"$FAKE_DIR/log"\n' >"$fake/sleep"
printf '#!/bin/sh\necho 0\n' >"$fake/id"
chmod +x "$fake"/*

# run NAME LOCKED_UPDATES PACKAGE=STATUS...: runs setup.sh for every package named.
run() {
    local dir="$scratch/$1" locked="$2"
    shift 2
    mkdir -p "$dir"
    printf '%s\n' "$@" >"$dir/status"
    echo "$locked" >"$dir/lockedUpdates"
    : >"$dir/log"
    set +e
    FAKE_DIR="$dir" PATH="$fake:$PATH" bash "$setup" $(printf '%s\n' "$@" | cut -d= -f1 | grep .) >"$dir/out" 2>&1
    echo $? >"$dir/status.code"
    set -e
}
log() { cat "$scratch/$1/log"; }

run mixed 2 present="install ok installed" held="hold ok installed" unpacked="install ok unpacked" \
    halfConfigured="install ok half-configured" removed="deinstall ok config-files" absent=
[ "$(cat "$scratch/mixed/status.code")" = 0 ] || fail "setup.sh failed: $(cat "$scratch/mixed/out")"
grep -qx 'dpkg --configure -a' <(log mixed) || fail "unfinished packages were not configured: $(log mixed)"
install="$(grep ' install ' <(log mixed))" || fail "nothing installed: $(log mixed)"
[[ "$install" == *"-o DPkg::Lock::Timeout="* ]] || fail "apt-get install does not wait for the dpkg lock: $install"
for p in unpacked halfConfigured removed absent; do
    [[ " $install " == *" $p "* ]] || fail "$p was not installed: $install"
done
for p in present held; do
    [[ " $install " != *" $p "* ]] || fail "$p, already installed, was installed again: $install"
done
[ "$(grep -c ' update' <(log mixed))" = 3 ] || fail "apt-get update was not tried again while locked: $(log mixed)"
[ "$(grep -n . <(log mixed) | grep -m1 'dpkg --configure' | cut -d: -f1)" -lt \
  "$(grep -n . <(log mixed) | grep -m1 ' install ' | cut -d: -f1)" ] || fail "configured after installing: $(log mixed)"
echo "mixed states: configured, waited for the lists lock twice, installed only what is not installed"

run present 0 a="install ok installed" b="hold ok installed"
[ "$(cat "$scratch/present/status.code")" = 0 ] && [ -z "$(log present)" ] ||
    fail "with everything installed setup.sh ran: $(log present) $(cat "$scratch/present/out")"

mkdir -p "$scratch/broken" && touch "$scratch/broken/brokenSources"
run broken 0 absent=
[ "$(cat "$scratch/broken/status.code")" != 0 ] || fail "setup.sh went on after apt-get update failed"
[ "$(grep -c ' update' <(log broken))" = 1 ] || fail "an error other than a lock was tried again: $(log broken)"
grep -q 'Malformed entry' "$scratch/broken/out" || fail "apt-get's error was not shown: $(cat "$scratch/broken/out")"
echo "everything installed: nothing run; apt-get update's own error: shown, not waited on"
