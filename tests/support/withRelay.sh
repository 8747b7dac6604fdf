#!/usr/bin/env bash
# Starts the native quon-relay on a free loopback port in a fresh directory,
# runs a command with every "{server}" in its arguments replaced by
# 127.0.0.1:PORT, and stops the server. The Windows tests use it to run a
# program under wine against the Linux server.
# Usage: withRelay.sh COMMAND ARGS...   (the server: $QUON_RELAY_BINARY)
set -euo pipefail
relay="${QUON_RELAY_BINARY:?set QUON_RELAY_BINARY to the native quon-relay}"
dir=$(mktemp -d)
pid=""
cleanup() {
    if [ -n "$pid" ]; then
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
    rm -rf "$dir"
}
trap cleanup EXIT
for attempt in 1 2 3 4 5; do
    port=$(python3 -c 'import socket; s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM); s.bind(("::", 0)); print(s.getsockname()[1])')
    (cd "$dir" && exec "$relay" "$port" > "$dir/out" 2>&1) &
    pid=$!
    for _ in $(seq 50); do
        grep -q "Listening on" "$dir/out" 2>/dev/null && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    grep -q "Listening on" "$dir/out" 2>/dev/null && break
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=""
done
[ -n "$pid" ] || { echo "could not start $relay" >&2; exit 1; }
args=()
for a in "$@"; do args+=("${a//\{server\}/127.0.0.1:$port}"); done
status=0
"${args[@]}" || status=$?
exit "$status"
