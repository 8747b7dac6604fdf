#!/usr/bin/env bash
# The installed logrotate rule, pointed at a scratch copy of /var/log, rotates
# the relay.log of a running server twice without losing a line: the server
# makes the new relay.log itself, the newest rotated file stays plain and the
# older one is compressed.
# Usage: rotateLog.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/stage.sh"
build="$1"

command -v logrotate >/dev/null || fail "logrotate is missing (Debian package logrotate)"
root="$scratch/root"
stageRuntime "$build" "$root"
rule="$root/etc/logrotate.d/quon-relay"
[ -f "$rule" ] || fail "the runtime component installs no /etc/logrotate.d/quon-relay"
grep -q '^/var/log/quon-relay/\*/relay.log /var/log/quon-relay/\*-\*/\*/relay.log {$' "$rule" ||
    fail "the rule no longer names /var/log/quon-relay/*/relay.log and each port's of a range"
logRoot="$scratch/log"
sed "s|/var/log/quon-relay/|$logRoot/quon-relay/|" "$rule" >"$scratch/rule"

serverPid=
stopServer() {
    [ -n "$serverPid" ] || return 0
    kill "$serverPid" 2>/dev/null || true
    wait "$serverPid" 2>/dev/null || true
    serverPid=
}
cleanupHooks+=(stopServer)

started=
for attempt in $(seq 1 20); do
    port=$((20000 + RANDOM % 40000))
    dir="$logRoot/quon-relay/$port"
    rm -rf "$logRoot"
    mkdir -p "$dir"
    (cd "$dir" && exec "$root/usr/bin/quon-relay" "$port") >/dev/null 2>"$scratch/stderr" &
    serverPid=$!
    for tick in $(seq 1 100); do
        [ -s "$dir/relay.log" ] && break
        kill -0 "$serverPid" 2>/dev/null || break
        sleep 0.1
    done
    if [ -s "$dir/relay.log" ]; then
        started=yes
        break
    fi
    serverPid=
    grep -q 'Address already in use' "$scratch/stderr" || fail "the server did not start: $(cat "$scratch/stderr")"
done
[ -n "$started" ] || fail "no free port in 20 attempts"

lines() {
    local file
    for file in "$dir"/relay.log*; do
        case "$file" in
            *.gz) zcat "$file" ;;
            *) cat "$file" ;;
        esac
    done | wc -l
}
# Each join with an unknown code is one log line.
sendJoins() {
    local i
    for i in $(seq 1 "$2"); do printf 'join %s-%d' "$1" "$i" >/dev/udp/127.0.0.1/"$port"; done
}
waitForLines() {
    local tick
    for tick in $(seq 1 100); do
        [ "$(lines)" -ge "$1" ] && return 0
        sleep 0.1
    done
    fail "expected $1 log lines, found $(lines)"
}
rotate() { logrotate --force --state "$scratch/state" "$scratch/rule" || fail "logrotate failed"; }

sendJoins first 50
waitForLines 51
rotate
[ ! -e "$dir/relay.log" ] || fail "relay.log is still there after rotation"
sendJoins second 50
waitForLines 101
[ -f "$dir/relay.log" ] || fail "the server did not make a new relay.log"
[ "$(stat -c %a "$dir/relay.log")" = 644 ] || fail "the new relay.log has mode $(stat -c %a "$dir/relay.log")"
rotate
sendJoins third 50
waitForLines 151

[ -f "$dir/relay.log.2.gz" ] || fail "the older rotated log is not compressed: $(ls "$dir")"
[ -f "$dir/relay.log.1" ] || fail "the newest rotated log is not kept plain: $(ls "$dir")"
all="$(zcat "$dir/relay.log.2.gz"; cat "$dir/relay.log.1" "$dir/relay.log")"
for batch in first second third; do
    for i in 1 50; do
        grep -q "No host assigned to join|$batch-$i\$" <<<"$all" || fail "the line for $batch-$i is lost"
    done
done
[ "$(wc -l <<<"$all")" -eq 151 ] || fail "expected 151 lines over the three files, found $(wc -l <<<"$all")"
[ "$(grep -c 'Listening on' <<<"$all")" -eq 1 ] || fail "the server was restarted"
echo "rotated twice: $(ls "$dir" | tr '\n' ' ')"
