#!/usr/bin/env bash
# Builds everything (installing build tools on Debian if needed) and runs every test under CTest.
# Usage: ./run-tests.sh
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/setup.sh" build test
# Tests forced on: ./run-server.sh configures this same tree without them,
# with the same compiler flags, so the server it built is not compiled again.
cmake -S "$here" -B "$here/build" -DQUON_TESTS=ON -DQUON_WERROR=ON >/dev/null
cmake --build "$here/build" -j2
ctest --test-dir "$here/build" -j2 --output-on-failure
