#!/usr/bin/env bash
# Installs the peer library from a built tree into a scratch prefix, then
# builds the example application outside the tree against that copy: with
# find_package (shared and static) and with pkg-config (quonpeer++, and
# quon-peer, its former name). Each installed header must compile on its
# own, from the installed headers alone.
#
#   installTest.sh BUILD_DIR EXAMPLE_DIR CXX CMAKE [EXTRA_CXX_FLAGS]
set -euo pipefail

build=$1 example=$2 cxx=$3 cmake=$4 extra=${5:-}
flags="-std=c++20 -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Werror $extra"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# All that a plain install gives: the shared libraries are their own
# component (cxxLibrary), apart from the development files.
"$cmake" --install "$build" --prefix "$prefix" >"$scratch/install.log" ||
    { cat "$scratch/install.log"; fail "cmake --install"; }

# Whole outputs are read before grep, which may stop reading early: with
# pipefail a writer cut off that way would fail the pipeline.
archives=$(find "$prefix" -name 'libquonpeer++.a')
libdir=$(dirname "${archives%%$'\n'*}")
[ -f "$libdir/libquonpeer++.a" ] || fail "no libquonpeer++.a"
for f in libquonpeer++.so libquonpeer++.so.1 pkgconfig/quonpeer++.pc pkgconfig/quon-peer.pc \
         cmake/quonPeer/quonPeerConfig.cmake cmake/quonPeer/quonPeerConfigVersion.cmake; do
    [ -e "$libdir/$f" ] || fail "not installed: $f"
done
# No file of the C++ library differs from the C library's by letter case alone.
[ -z "$(find "$prefix" -name 'libquonPeer*')" ] || fail "a libquonPeer* file is installed"
soname=$(LC_ALL=C readelf -d "$libdir/libquonpeer++.so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = libquonpeer++.so.1 ] || fail "SONAME is '$soname', not libquonpeer++.so.1"

# The headers stand on their own: each compiles with nothing but the prefix.
headers=0
for header in "$prefix"/include/quon/*.h; do
    echo "#include <quon/$(basename "$header")>" >"$scratch/one.cpp"
    # shellcheck disable=SC2086
    "$cxx" $flags -fsyntax-only -I"$prefix/include" "$scratch/one.cpp" 2>"$scratch/header.log" ||
        { cat "$scratch/header.log"; fail "$(basename "$header") does not compile on its own"; }
    headers=$((headers + 1))
done
[ "$headers" -ge 10 ] || fail "only $headers headers installed"
[ -f "$prefix/include/quon/peer.h" ] || fail "no quon/peer.h"

# find_package(quonPeer): quon::peer and quon::peerStatic.
"$cmake" -S "$example" -B "$scratch/viaCMake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_CXX_FLAGS="$flags" >"$scratch/configure.log" 2>&1 ||
    { cat "$scratch/configure.log"; fail "configuring the example with find_package"; }
"$cmake" --build "$scratch/viaCMake" >"$scratch/build.log" 2>&1 ||
    { cat "$scratch/build.log"; fail "building the example with find_package"; }

# pkg-config: the flags it gives, and a run path to the scratch prefix.
export PKG_CONFIG_PATH=$libdir/pkgconfig
version=$(pkg-config --modversion quonpeer++) || fail "pkg-config does not find quonpeer++"
for module in quonpeer++ quon-peer; do
    # shellcheck disable=SC2046,SC2086
    "$cxx" $flags "$example/chat.cpp" -o "$scratch/chat-pc-$module" $(pkg-config --cflags --libs $module) \
        -Wl,-rpath,"$(pkg-config --variable=libdir quonpeer++)" 2>"$scratch/pc.log" ||
        { cat "$scratch/pc.log"; fail "building the example with pkg-config $module"; }
done

# Each program starts (the shared library loads) and answers a missing
# argument with its usage line and status 2.
for program in viaCMake/chat viaCMake/chat-static chat-pc-quonpeer++ chat-pc-quon-peer; do
    set +e
    "$scratch/$program" >/dev/null 2>"$scratch/run.log"
    status=$?
    set -e
    [ "$status" -eq 2 ] && grep -q "usage: chat" "$scratch/run.log" ||
        { cat "$scratch/run.log"; fail "$program exited $status"; }
done
if command -v ldd >/dev/null; then
    shared=$(ldd "$scratch/viaCMake/chat")
    grep -q "libquonpeer++.so.1 => $libdir/" <<<"$shared" || fail "chat does not load the installed libquonpeer++.so.1"
    static=$(ldd "$scratch/viaCMake/chat-static")
    ! grep -q libquonpeer <<<"$static" || fail "chat-static needs libquonpeer++.so"
fi
echo "installed quon-peer $version: $headers headers, shared and static, find_package and pkg-config"
