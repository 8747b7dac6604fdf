#!/usr/bin/env bash
# Builds quon-relay (installing build tools on Debian if needed) and serves the given UDP port.
# Usage: ./run-server.sh <port>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/setup.sh" build >&2
# The build tree of ./run-tests.sh: whichever runs first, the other compiles
# nothing of the server again. Configured here only when it is new, with the
# tests off (GoogleTest may not be installed yet) and the compiler flags that
# run-tests.sh gives, so that its turning the tests on changes no flag.
if [ ! -f "$here/build/CMakeCache.txt" ]; then
    cmake -S "$here" -B "$here/build" -DQUON_TESTS=OFF -DQUON_WERROR=ON >/dev/null
fi
cmake --build "$here/build" -j2 --target quon-relay >/dev/null
exec "$here/build/quon-relay" "$@"
