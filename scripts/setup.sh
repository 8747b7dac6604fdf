#!/usr/bin/env bash
# Installs the Debian packages that are missing for what you are about to do.
# Usage: scripts/setup.sh [GROUP | PACKAGE ...]
#   build    what building quon-relay and quon-peer needs (libsodium for the
#            peer, libminiupnpc and libnatpmp for its router port mapping,
#            liburing for quon-relay-ports' io_uring loop)
#   package  what `cpack -G DEB` needs on top (dpkg-shlibdeps, file)
#   test     the tests: GoogleTest, the NAT test's network tools (ip, nft, and
#            vde-switch and vde-wirefilter for its delays, miniupnpd with
#            its nftables backend for the port mapping lab), python3 for
#            the Python module, mono and mcs for the C# binding, and what the packaging tests run (lintian,
#            systemd-analyze, groff, logrotate, ...), promtool and the node
#            exporter for the statistics tests, and python3-build,
#            python3-wheel and python3-venv to build the module's wheel
#            offline and install it into a plain venv
#   bench    the benchmarks and load tools (Google Benchmark; ENet, measured
#            against our transport by quon-transport-vs-enet)
#   windows  cross-building the peer for Windows and testing it under wine
#            (scripts/build-windows.sh): MinGW-w64, wine, what building
#            libsodium from its Debian source package needs, GoogleTest's
#            sources
# Any other word is a Debian package name. With no argument: all groups.
set -euo pipefail

build=(g++ cmake make pkg-config libsodium-dev libminiupnpc-dev libnatpmp-dev liburing-dev)
package=(dpkg-dev file)
test=(libgtest-dev libgmock-dev pkg-config iproute2 nftables vde-switch vde-wirefilter miniupnpd miniupnpd-nftables
      lintian groff systemd man-db logrotate python3
      mono-mcs mono-runtime libmono-system-core4.0-cil
      prometheus prometheus-node-exporter python3-build python3-wheel python3-venv python3-setuptools)
bench=(libbenchmark-dev libenet-dev)
windows=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-tools wine wine64 dpkg-dev autoconf
         automake libtool make pkg-config zip googletest cmake)

[ $# -eq 0 ] && set -- build package test bench
packages=()
for word in "$@"; do
    case "$word" in
        build) packages+=("${build[@]}") ;;
        package) packages+=("${build[@]}" "${package[@]}") ;;
        test) packages+=("${build[@]}" "${package[@]}" "${test[@]}") ;;
        bench) packages+=("${build[@]}" "${bench[@]}") ;;
        windows) packages+=("${windows[@]}") ;;
        *) packages+=("$word") ;;
    esac
done

# Another apt or dpkg (unattended-upgrades on a fresh machine) may hold the
# locks for minutes: wait for them, up to lockWait seconds, rather than fail.
lockWait=900
asRoot() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    elif command -v sudo >/dev/null; then
        sudo "$@"
    else
        echo "missing packages: ${missing[*]} (install them as root)" >&2
        exit 1
    fi
}
# Runs the command again while it fails because another process holds a lock.
whileLocked() {
    local out deadline=$((SECONDS + lockWait))
    while ! out="$(asRoot "$@" 2>&1)"; do
        if ! grep -qi 'lock' <<<"$out" || [ "$SECONDS" -ge "$deadline" ]; then
            echo "$out" >&2
            return 1
        fi
        echo "waiting for another package manager to finish: ${out%%$'\n'*}" >&2
        sleep 5
    done
}

# Only "installed" counts as present (want install or hold, no error flag).
# A package unpacked or half-configured by an interrupted run is repaired
# with dpkg --configure; one half-installed is installed again.
missing=()
unfinished=0
for p in "${packages[@]}"; do
    status="$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)"
    case "$status" in
        "install ok installed" | "hold ok installed") ;;
        *" ok unpacked" | *" ok half-configured" | *" ok triggers-awaited" | *" ok triggers-pending")
            unfinished=1
            missing+=("$p") ;;
        *) missing+=("$p") ;;
    esac
done
[ ${#missing[@]} -eq 0 ] && exit 0
# A package named twice in the groups is installed once.
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort -u)

if [ "$unfinished" -eq 1 ]; then
    echo "finishing what an interrupted dpkg left: dpkg --configure -a" >&2
    whileLocked dpkg --configure -a
fi
echo "installing: ${missing[*]}" >&2
whileLocked apt-get update -qq
asRoot env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout="$lockWait" install -y -qq "${missing[@]}" >/dev/null
