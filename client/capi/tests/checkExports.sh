#!/usr/bin/env bash
# Fails unless the shared library exports the C interface and nothing else.
# Usage: checkExports.sh LIBRARY
set -euo pipefail
library="$1"
# Defined dynamic symbols, without the version node itself (an absolute symbol).
symbols=$(nm -D --defined-only "$library" | awk '$2 != "A" { sub(/@.*/, "", $3); print $3 }' | sort -u)
count=$(printf '%s\n' "$symbols" | grep -c . || true)
others=$(printf '%s\n' "$symbols" | grep -v '^quon_peer_' | grep . || true)
if [ -n "$others" ]; then
    echo "exported besides quon_peer_*:" >&2
    printf '%s\n' "$others" >&2
    exit 1
fi
[ "$count" -gt 0 ] || { echo "no symbols exported" >&2; exit 1; }
soname=$(objdump -p "$library" | awk '$1 == "SONAME" { print $2 }')
[ -n "$soname" ] || { echo "no SONAME" >&2; exit 1; }
echo "$count symbols, all quon_peer_*; SONAME $soname"
