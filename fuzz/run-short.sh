#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer in a build directory of
# their own, then fuzzes each for a while (default 60 s). Any crash, sanitizer
# report, leak or hang fails the run. New inputs go to a scratch copy of the
# seed corpus, so the repository is not touched; a crashing input is left in
# the build directory and named in the output.
#
#   fuzz/run-short.sh [seconds-per-target [target ...]]
#   QUON_FUZZ_BUILD=dir fuzz/run-short.sh 600
#   fuzz/run-short.sh 60 peerDatagramFuzz
set -euo pipefail

seconds=${1:-60}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
build=${QUON_FUZZ_BUILD:-$root/build-fuzz}
targets=(trimSplitFuzz addressKeyFuzz stepFuzz peerDatagramFuzz)
if [[ $# -gt 1 ]]; then
  targets=("${@:2}")
fi

cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DQUON_FUZZ=ON -DQUON_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target "${targets[@]}"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0
for target in "${targets[@]}"; do
  corpus=$scratch/$target
  mkdir -p "$corpus"
  cp "$here/corpus/$target/"* "$corpus/"
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
           -artifact_prefix="$build/fuzz/$target-")
  dict=$here/${target%Fuzz}.dict
  [[ -f $dict ]] && options+=(-dict="$dict")
  status=0
  "$build/fuzz/$target" "${options[@]}" "$corpus" >"$scratch/$target.log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$scratch/$target.log" | tail -n 1)
  if [[ $status -ne 0 ]]; then
    failed=1
    echo "$target: FAILED (exit $status) after ${runs:-?} executions"
    grep -E 'ERROR|SUMMARY|Test unit written|deadly signal|==[0-9]+==' "$scratch/$target.log" | head -n 20 || true
  else
    echo "$target: ${runs:-?} executions in ${seconds} s, 0 crashes"
  fi
done
exit $failed
