#!/usr/bin/env bash
# Runs the installed unit's ExecStart= as systemd would for an instance: %i
# is a free port, the working directory is the fresh logs directory that
# LogsDirectory= makes under %L. The first event-log line must land in
# relay.log there, and the health check of the manual pages must answer.
# Usage: runExecStart.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/stage.sh"
build="$1"

root="$scratch/root"
stageRuntime "$build" "$root"
unit="$root/usr/lib/systemd/system/quon-relay@.service"
[ -f "$unit" ] || fail "the runtime component installs no quon-relay@.service"

setting() {
    local values
    values="$(sed -n "s/^$1=//p" "$unit")"
    [ "$(printf '%s\n' "$values" | wc -l)" -eq 1 ] && [ -n "$values" ] ||
        fail "expected one $1= in the unit, found: ${values:-none}"
    printf '%s' "$values"
}
execStart="$(setting ExecStart)"
workingDirectory="$(setting WorkingDirectory)"
logsDirectory="$(setting LogsDirectory)"

# Only what this test can stand in for: an absolute program and %i.
read -r -a command <<<"$execStart"
[ "${command[0]:0:1}" = / ] || fail "ExecStart= does not start with an absolute path: $execStart"
program="$root${command[0]}"
[ -x "$program" ] || fail "ExecStart= names ${command[0]}, which the package does not install"

logRoot="$scratch/var/log" # %L
expand() {
    local text="${1//%L/$logRoot}"
    printf '%s' "${text//%i/$2}"
}

serverPid=
stopServer() {
    [ -n "$serverPid" ] || return 0
    kill "$serverPid" 2>/dev/null || true
    wait "$serverPid" 2>/dev/null || true
    serverPid=
}
cleanupHooks+=(stopServer)

# A port this test picks itself: a random one, and another when it is taken.
started=
for attempt in $(seq 1 20); do
    port=$((20000 + RANDOM % 40000))
    logsDir="$logRoot/$(expand "$logsDirectory" "$port")"
    workDir="$(expand "$workingDirectory" "$port")"
    [ "$workDir" = "$logsDir" ] || fail "WorkingDirectory= ($workingDirectory) is not the LogsDirectory= ($logsDirectory)"
    rm -rf "$logRoot"
    mkdir -p "$logsDir"

    args=()
    for word in "${command[@]:1}"; do args+=("$(expand "$word" "$port")"); done
    (cd "$workDir" && exec "$program" "${args[@]}") >"$scratch/stdout" 2>"$scratch/stderr" &
    serverPid=$!

    # Ready once the first line is in relay.log: at most 10 s.
    for tick in $(seq 1 100); do
        [ -s "$workDir/relay.log" ] && break
        kill -0 "$serverPid" 2>/dev/null || break
        sleep 0.1
    done
    if [ -s "$workDir/relay.log" ]; then
        started=yes
        break
    fi
    if ! kill -0 "$serverPid" 2>/dev/null && grep -q 'Address already in use' "$scratch/stderr"; then
        serverPid=
        continue
    fi
    stopServer
    fail "no relay.log in $workDir within 10 s; stderr: $(cat "$scratch/stderr")"
done
[ -n "$started" ] || fail "no free port in 20 attempts"
echo "serving port $port from $workDir"

firstLine="$(head -n 1 "$workDir/relay.log")"
[[ "$firstLine" =~ ^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z:\ Listening\ on\ $port$ ]] ||
    fail "first line of relay.log is \"$firstLine\""
[ "$(head -n 1 "$scratch/stdout")" = "$firstLine" ] || fail "standard output and relay.log differ"
[ ! -s "$scratch/stderr" ] || fail "the server wrote to standard error: $(cat "$scratch/stderr")"

peer="$root/usr/bin/quon-peer"
for server in "127.0.0.1:$port" "[::1]:$port"; do
    "$peer" ping "$server" -c 1 -W 2 >"$scratch/ping" 2>&1 || fail "quon-peer ping $server: $(cat "$scratch/ping")"
    grep -q "^RPONG from " "$scratch/ping" || fail "quon-peer ping $server printed: $(cat "$scratch/ping")"
done
[ "$(wc -l <"$workDir/relay.log")" -eq 1 ] || fail "a ping was logged: $(cat "$workDir/relay.log")"
stopServer
echo "relay.log: $firstLine"
