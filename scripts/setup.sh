#!/usr/bin/env bash
# Installs the Debian packages that are missing for what you are about to do.
# Usage: scripts/setup.sh [GROUP | PACKAGE ...]
#   build  what building quon-relay and quon-peer needs
#   test   the tests: GoogleTest, the NAT test's network tools, and the
#          packaging tests' tools (lintian, dpkg-shlibdeps, systemd-analyze, ...)
#   bench  the benchmarks and load tools
# Any other word is a Debian package name. With no argument: all groups.
set -euo pipefail

build=(g++ cmake make)
test=(libgtest-dev libgmock-dev pkg-config iproute2 nftables lintian dpkg-dev file groff systemd man-db)
bench=(libbenchmark-dev)

[ $# -eq 0 ] && set -- build test bench
packages=()
for word in "$@"; do
    case "$word" in
        build) packages+=("${build[@]}") ;;
        test) packages+=("${build[@]}" "${test[@]}") ;;
        bench) packages+=("${build[@]}" "${bench[@]}") ;;
        *) packages+=("$word") ;;
    esac
done

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
# A package named twice in the groups is installed once.
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort -u)

echo "installing: ${missing[*]}" >&2
if [ "$(id -u)" -eq 0 ]; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
elif command -v sudo >/dev/null; then
  sudo apt-get update -qq && sudo DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
else
  echo "missing packages: ${missing[*]} (install them as root)" >&2
  exit 1
fi
