#!/usr/bin/env bash
# Fails unless the shared library exports the C interface and nothing else.
# Usage: checkExports.sh LIBRARY
set -euo pipefail
library="$1"
windows=false
case "$library" in *.dll) windows=true ;; esac
if $windows; then
    # The DLL's export table: the lines after "[Ordinal/Name Pointer] Table".
    symbols=$(x86_64-w64-mingw32-objdump -p "$library" |
        awk '/\[Ordinal\/Name Pointer\] Table/ { on = 1; next } on && NF == 0 { on = 0 } on { print $NF }' | sort -u)
else
    # Defined dynamic symbols, without the version node itself (an absolute symbol).
    symbols=$(nm -D --defined-only "$library" | awk '$2 != "A" { sub(/@.*/, "", $3); print $3 }' | sort -u)
fi
count=$(printf '%s\n' "$symbols" | grep -c . || true)
others=$(printf '%s\n' "$symbols" | grep -v '^quon_peer_' | grep . || true)
if [ -n "$others" ]; then
    echo "exported besides quon_peer_*:" >&2
    printf '%s\n' "$others" >&2
    exit 1
fi
[ "$count" -gt 0 ] || { echo "no symbols exported" >&2; exit 1; }
# The interface quon_peer.h declares, no more and no less: a call dropped or
# renamed breaks every program linked against the library.
expected="quon_peer_close quon_peer_fd quon_peer_host quon_peer_join quon_peer_last_error quon_peer_last_hosting
quon_peer_next_deadline_ms quon_peer_next_event quon_peer_open quon_peer_open_pool quon_peer_path
quon_peer_ping quon_peer_ping_pool quon_peer_pump quon_peer_receive quon_peer_send quon_peer_server quon_peer_share_code
quon_peer_status_text quon_peer_version quon_peer_wait_for_partner quon_peer_wait_handle quon_peer_wake
quon_peer_set_channels quon_peer_set_rate_limit quon_peer_set_port_mapping quon_peer_send_message quon_peer_receive_message
quon_peer_wait_until_acknowledged quon_peer_statistics quon_peer_channel_statistics quon_peer_next_event_ex
quon_peer_wire_vector"
difference=$(diff <(printf '%s\n' $expected | sort) <(printf '%s\n' "$symbols") || true)
if [ -n "$difference" ]; then
    echo "the exports differ from the expected interface (< expected only, > exported only):" >&2
    printf '%s\n' "$difference" >&2
    exit 1
fi
if $windows; then
    echo "$count symbols, all quon_peer_*"
    exit 0
fi
soname=$(objdump -p "$library" | awk '$1 == "SONAME" { print $2 }')
[ -n "$soname" ] || { echo "no SONAME" >&2; exit 1; }
echo "$count symbols, all quon_peer_*; SONAME $soname"
