#!/usr/bin/env bash
# Builds quon-relay (installing build tools on Debian if needed) and serves the given UDP port.
# Usage: ./run-server.sh <port>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/setup.sh" build >&2
cmake -S "$here" -B "$here/build-server" -DCMAKE_BUILD_TYPE=Release -DQUON_TESTS=OFF >/dev/null
cmake --build "$here/build-server" -j2 --target quon-relay >/dev/null
exec "$here/build-server/quon-relay" "$@"
