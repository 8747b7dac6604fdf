#!/usr/bin/env bash
# Builds everything (installing build tools on Debian if needed) and runs every test under CTest.
# Usage: ./run-tests.sh
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/setup.sh" build test
# Tests forced on: the same build directory may have been configured without them.
cmake -S "$here" -B "$here/build" -DQUON_TESTS=ON -DQUON_WERROR=ON >/dev/null
cmake --build "$here/build" -j2
ctest --test-dir "$here/build" -j2 --output-on-failure
