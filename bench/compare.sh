#!/usr/bin/env bash
# The relay against the bare forwarder on this machine, side by side.
#
# Builds Release in its own directory, then for each repetition runs both
# targets, one after the other in alternating order, each pinned to one core
# with the load generator on another, and prints every run and the ratios
# relay/bare (median and range over the repetitions). Absolute rates swing
# between runs on a shared machine; the ratio of two runs made moments apart
# swings much less.
#
# Settings (environment): REPS (7), DURATION seconds measured per run (3),
# WARMUP seconds (1), SIZE payload bytes (64), WINDOW datagrams in flight per
# direction (32), FAMILY ipv4|ipv6 (ipv4), RATE total datagrams/s of the extra
# fixed-rate latency runs (20000; 0 skips them), LATENCY_REPS (3),
# TARGET_CPU (0), LOADGEN_CPU (1), BUILD_DIR (build-release at the top of the
# repository), RELAY (another quon-relay binary to measure instead of the one
# built, for instance an older build).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(dirname "$here")"
# Absolute: the targets run from directories of their own.
build="$(realpath -m "${BUILD_DIR:-$repo/build-release}")"
reps="${REPS:-7}"
duration="${DURATION:-3}"
warmup="${WARMUP:-1}"
size="${SIZE:-64}"
window="${WINDOW:-32}"
family="${FAMILY:-ipv4}"
rate="${RATE:-20000}"
latencyReps="${LATENCY_REPS:-3}"
targetCpu="${TARGET_CPU:-0}"
loadgenCpu="${LOADGEN_CPU:-1}"

echo "building Release in $build"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUON_BENCH=ON -DQUON_TESTS=OFF -DQUON_PEER=OFF \
    >"$build.configure.log" 2>&1 ||
    { cat "$build.configure.log"; exit 1; }
rm -f "$build.configure.log"
cmake --build "$build" -j2 --target quon-relay quon-loadgen quon-bare-forwarder >/dev/null
relay="${RELAY:-$build/quon-relay}"
bare="$build/bench/quon-bare-forwarder"
loadgen="$build/bench/quon-loadgen"

pinTarget=()
pinLoadgen=()
if command -v taskset >/dev/null 2>&1 && [ "$(nproc)" -ge 2 ]; then
    pinTarget=(taskset -c "$targetCpu")
    pinLoadgen=(taskset -c "$loadgenCpu")
    echo "target on core $targetCpu, load generator on core $loadgenCpu"
else
    echo "no taskset or a single core: running unpinned"
fi
familyFlag=()
[ "$family" = ipv6 ] && familyFlag=(--ipv6)

work="$(mktemp -d)"
targetPid=""
cleanup() {
    if [ -n "$targetPid" ]; then kill "$targetPid" 2>/dev/null || true; wait "$targetPid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

# Starts a target on a free port; sets targetPid and targetPort.
startTarget() {
    local kind="$1" binary="$relay" attempt
    [ "$kind" = bare ] && binary="$bare"
    for attempt in 1 2 3 4 5; do
        targetPort="$("$loadgen" --pick-port)"
        local dir="$work/$kind-$targetPort"
        mkdir -p "$dir"
        (cd "$dir" && exec "${pinTarget[@]}" "$binary" "$targetPort" >out.txt 2>&1) &
        targetPid=$!
        local tries
        for tries in $(seq 100); do
            if grep -q "Listening on" "$dir/out.txt" 2>/dev/null; then return 0; fi
            if ! kill -0 "$targetPid" 2>/dev/null; then break; fi
            sleep 0.05
        done
        kill "$targetPid" 2>/dev/null || true
        wait "$targetPid" 2>/dev/null || true
        targetPid=""
    done
    echo "could not start $kind" >&2
    exit 1
}

stopTarget() {
    kill "$targetPid" 2>/dev/null || true
    wait "$targetPid" 2>/dev/null || true
    targetPid=""
}

# runOnce kind mode rep extra-loadgen-arguments...: appends "mode rep kind RESULT-fields" to results.
results="$work/results.txt"
runOnce() {
    local kind="$1" mode="$2" rep="$3"
    shift 3
    local bareFlag=()
    [ "$kind" = bare ] && bareFlag=(--bare)
    startTarget "$kind"
    local out
    out="$("${pinLoadgen[@]}" "$loadgen" --port "$targetPort" --server-pid "$targetPid" --size "$size" \
        "${familyFlag[@]}" "${bareFlag[@]}" --warmup "$warmup" "$@")"
    stopTarget
    echo "$mode $rep $kind $(grep '^RESULT' <<<"$out" | cut -d' ' -f2-)" >>"$results"
}

echo "closed loop: $reps repetitions of $duration s, window $window per direction, $size-byte payloads, $family"
for rep in $(seq "$reps"); do
    order="relay bare"
    [ $((rep % 2)) -eq 0 ] && order="bare relay"
    for kind in $order; do runOnce "$kind" saturation "$rep" --window "$window" --duration "$duration"; done
done
if [ "$rate" != 0 ]; then
    echo "fixed rate: $latencyReps repetitions of 3 s at $rate datagrams/s"
    for rep in $(seq "$latencyReps"); do
        order="relay bare"
        [ $((rep % 2)) -eq 0 ] && order="bare relay"
        for kind in $order; do runOnce "$kind" rate "$rep" --rate "$rate" --duration 3; done
    done
fi

field() { sed -n "s/.*$1=\([^ ]*\).*/\1/p" <<<"$2"; }

echo
# CPU % is the target's share of its core; loadgen % shows that the load
# generator had room to spare.
printf '%-10s %3s %-6s %10s %8s %8s %8s %9s %10s %6s %8s %8s %9s\n' \
    mode rep target "dgram/s" "loss %" "p50 us" "p99 us" "p99.9 us" "CPU ns/dg" "CPU %" "loadgen" "RSS KiB" "peak KiB"
percent() { awk -v c="$1" 'BEGIN{printf "%.0f", 100 * c}'; }
while read -r mode rep kind rest; do
    printf '%-10s %3s %-6s %10s %8s %8s %8s %9s %10s %6s %8s %8s %9s\n' "$mode" "$rep" "$kind" \
        "$(field dgps "$rest")" "$(field loss_pct "$rest")" "$(field p50_us "$rest")" "$(field p99_us "$rest")" \
        "$(field p999_us "$rest")" "$(field server_ns_per_dg "$rest")" "$(percent "$(field server_cpu "$rest")")" \
        "$(percent "$(field loadgen_cpu "$rest")")" "$(field rss_after_kib "$rest")" "$(field hwm_kib "$rest")"
done <"$results"

# Median and range of the per-repetition ratios relay/bare of one field.
ratios() {
    local mode="$1" name="$2" rep values=""
    for rep in $(awk -v m="$mode" '$1 == m {print $2}' "$results" | sort -un); do
        local r b
        r="$(field "$name" "$(awk -v m="$mode" -v p="$rep" '$1 == m && $2 == p && $3 == "relay"' "$results")")"
        b="$(field "$name" "$(awk -v m="$mode" -v p="$rep" '$1 == m && $2 == p && $3 == "bare"' "$results")")"
        values+="$(awk -v r="$r" -v b="$b" 'BEGIN{ if (b > 0) printf "%.3f\n", r / b }')"$'\n'
    done
    sort -n <<<"$values" | awk 'NF { v[n++] = $1 } END {
        if (n == 0) { print "n/a"; exit }
        m = (n % 2) ? v[(n - 1) / 2] : (v[n / 2 - 1] + v[n / 2]) / 2
        printf "median %.3f, range %.3f to %.3f over %d repetitions\n", m, v[0], v[n - 1], n }'
}

echo
echo "relay/bare, saturation:"
echo "  server CPU ns per forwarded datagram: $(ratios saturation server_ns_per_dg)"
echo "  forwarded datagrams per second:       $(ratios saturation dgps)"
if [ "$rate" != 0 ]; then
    echo "relay/bare, fixed rate $rate/s:"
    echo "  server CPU ns per forwarded datagram: $(ratios rate server_ns_per_dg)"
    echo "  one-way latency p50:                  $(ratios rate p50_us)"
    echo "  one-way latency p99:                  $(ratios rate p99_us)"
fi
peak="$(awk '$3 == "relay"' "$results" | sed -n 's/.*hwm_kib=\([0-9]*\).*/\1/p' | sort -n | tail -1)"
idle="$(awk '$3 == "relay"' "$results" | sed -n 's/.*rss_idle_kib=\([0-9]*\).*/\1/p' | sort -n | tail -1)"
echo "relay resident memory: at most $idle KiB idle, peak $peak KiB under load"
