#!/usr/bin/env bash
# The relay against the two zero-logic forwarders on this machine, side by
# side: quon-bare-forwarder (one recvmsg and one sendto per datagram, as the
# server's loop once was) and quon-batch-forwarder (recvmmsg and sendmmsg, as
# the server's loop is now).
#
# Builds Release in its own directory, then for each repetition runs the
# three targets one after the other in rotating order, each pinned to one
# core with the load generator on another, and prints every run and the
# ratios relay/bare and relay/batch (median and range over the repetitions).
# Absolute rates swing between runs on a shared machine; the ratio of two
# runs made moments apart swings much less. With SYSCALLS=1 and perf
# installed, one more saturated run of each counts the target's system calls
# per forwarded datagram (perf stat -e raw_syscalls:sys_enter).
#
# Settings (environment): REPS (7), DURATION seconds measured per run (3),
# WARMUP seconds (1), SIZE payload bytes (64), WINDOW datagrams in flight per
# direction (32), FAMILY ipv4|ipv6 (ipv4), RATE total datagrams/s of the extra
# fixed-rate latency runs (20000; 0 skips them), LATENCY_REPS (3),
# TARGET_CPU (0), LOADGEN_CPU (1), BUILD_DIR (build-release at the top of the
# repository), RELAY (another quon-relay binary to measure instead of the one
# built, for instance an older build), SYSCALLS (0).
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
syscalls="${SYSCALLS:-0}"

echo "building Release in $build"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUON_BENCH=ON -DQUON_TESTS=OFF -DQUON_PEER=OFF \
    >"$build.configure.log" 2>&1 ||
    { cat "$build.configure.log"; exit 1; }
rm -f "$build.configure.log"
cmake --build "$build" -j2 --target quon-relay quon-loadgen quon-bare-forwarder \
    quon-batch-forwarder >/dev/null
relay="${RELAY:-$build/quon-relay}"
bare="$build/bench/quon-bare-forwarder"
batch="$build/bench/quon-batch-forwarder"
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
    [ "$kind" = batch ] && binary="$batch"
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
    [ "$kind" != relay ] && bareFlag=(--bare)
    startTarget "$kind"
    local out perfPid=""
    if [ "$mode" = syscalls ]; then
        # Counts from the end of the warm-up to the end of the measurement.
        (sleep "$warmup"; exec perf stat -x, -e raw_syscalls:sys_enter -p "$targetPid" -o "$work/perf.txt" \
            -- sleep "$duration") &
        perfPid=$!
    fi
    out="$("${pinLoadgen[@]}" "$loadgen" --port "$targetPort" --server-pid "$targetPid" --size "$size" \
        "${familyFlag[@]}" "${bareFlag[@]}" --warmup "$warmup" "$@")"
    local extra=""
    if [ -n "$perfPid" ]; then
        wait "$perfPid" || true
        local calls
        calls="$(awk -F, '/raw_syscalls:sys_enter/ {print $1}' "$work/perf.txt")"
        extra=" syscalls=${calls:-0}"
    fi
    stopTarget
    echo "$mode $rep $kind $(grep '^RESULT' <<<"$out" | cut -d' ' -f2-)$extra" >>"$results"
}

echo "closed loop: $reps repetitions of $duration s, window $window per direction, $size-byte payloads, $family"
# Each kind goes first, second and third in turn.
orderOf() {
    case $(($1 % 3)) in
        1) echo "relay bare batch" ;;
        2) echo "bare batch relay" ;;
        0) echo "batch relay bare" ;;
    esac
}
for rep in $(seq "$reps"); do
    for kind in $(orderOf "$rep"); do runOnce "$kind" saturation "$rep" --window "$window" --duration "$duration"; done
done
if [ "$rate" != 0 ]; then
    echo "fixed rate: $latencyReps repetitions of 3 s at $rate datagrams/s"
    for rep in $(seq "$latencyReps"); do
        for kind in $(orderOf "$rep"); do runOnce "$kind" rate "$rep" --rate "$rate" --duration 3; done
    done
fi
if [ "$syscalls" != 0 ]; then
    if command -v perf >/dev/null 2>&1; then
        echo "system calls: one saturated run of $duration s each"
        for kind in relay bare batch; do runOnce "$kind" syscalls 1 --window "$window" --duration "$duration"; done
    else
        echo "no perf: system calls not counted"
        syscalls=0
    fi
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

# Median and range of the per-repetition ratios relay/OTHER of one field.
ratios() {
    local mode="$1" name="$2" other="$3" rep values=""
    for rep in $(awk -v m="$mode" '$1 == m {print $2}' "$results" | sort -un); do
        local r b
        r="$(field "$name" "$(awk -v m="$mode" -v p="$rep" '$1 == m && $2 == p && $3 == "relay"' "$results")")"
        b="$(field "$name" "$(awk -v m="$mode" -v p="$rep" -v o="$other" '$1 == m && $2 == p && $3 == o' "$results")")"
        values+="$(awk -v r="$r" -v b="$b" 'BEGIN{ if (b > 0) printf "%.3f\n", r / b }')"$'\n'
    done
    sort -n <<<"$values" | awk 'NF { v[n++] = $1 } END {
        if (n == 0) { print "n/a"; exit }
        m = (n % 2) ? v[(n - 1) / 2] : (v[n / 2 - 1] + v[n / 2]) / 2
        printf "median %.3f, range %.3f to %.3f over %d repetitions\n", m, v[0], v[n - 1], n }'
}

for other in bare batch; do
    echo
    echo "relay/$other, saturation:"
    echo "  server CPU ns per forwarded datagram: $(ratios saturation server_ns_per_dg "$other")"
    echo "  forwarded datagrams per second:       $(ratios saturation dgps "$other")"
    if [ "$rate" != 0 ]; then
        echo "relay/$other, fixed rate $rate/s:"
        echo "  server CPU ns per forwarded datagram: $(ratios rate server_ns_per_dg "$other")"
        echo "  one-way latency p50:                  $(ratios rate p50_us "$other")"
        echo "  one-way latency p99:                  $(ratios rate p99_us "$other")"
    fi
done
if [ "$syscalls" != 0 ]; then
    echo
    echo "system calls per forwarded datagram, saturated:"
    while read -r mode rep kind rest; do
        [ "$mode" = syscalls ] || continue
        awk -v k="$kind" -v c="$(field syscalls "$rest")" -v d="$(field dgps "$rest")" -v s="$duration" \
            'BEGIN { if (d > 0) printf "  %-6s %.3f (%d calls, %.0f datagrams/s)\n", k, c / (d * s), c, d }'
    done <"$results"
fi
peak="$(awk '$3 == "relay"' "$results" | sed -n 's/.*hwm_kib=\([0-9]*\).*/\1/p' | sort -n | tail -1)"
idle="$(awk '$3 == "relay"' "$results" | sed -n 's/.*rss_idle_kib=\([0-9]*\).*/\1/p' | sort -n | tail -1)"
echo "relay resident memory: at most $idle KiB idle, peak $peak KiB under load"
