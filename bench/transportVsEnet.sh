#!/usr/bin/env bash
# Our transport against ENet over the same emulated link, in one run: builds
# Release in its own directory (the peer, quon-relay and
# quon-transport-vs-enet), then runs the comparison and prints each run's
# link and transport figures and the table of docs/performance.md.
#
# Arguments go to quon-transport-vs-enet (for instance --loss 0,5,20,
# --seconds 3, --driver blocking, --ordered-bulk, --seed 2, --check); see the
# head of bench/transportVsEnet.cpp. BUILD_DIR (build-transport at the top
# of the repository) chooses the build directory. Needs libenet-dev
# (scripts/setup.sh bench).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(dirname "$here")"
build="$(realpath -m "${BUILD_DIR:-$repo/build-transport}")"

echo "building Release in $build"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUON_BENCH=ON -DQUON_TESTS=OFF -DQUON_PEER=ON \
    >"$build.configure.log" 2>&1 ||
    { cat "$build.configure.log"; exit 1; }
rm -f "$build.configure.log"
cmake --build "$build" -j2 --target quon-relay quon-transport-vs-enet >/dev/null
binary="$build/bench/quon-transport-vs-enet"
[ -x "$binary" ] || { echo "quon-transport-vs-enet was not built: is libenet-dev installed?" >&2; exit 1; }
exec "$binary" --relay "$build/quon-relay" "$@"
