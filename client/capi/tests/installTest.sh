#!/usr/bin/env bash
# Installs the library into a scratch prefix and builds the C example
# against the installed C interface, as C99 with warnings as errors: with
# the compiler alone (shared and static library), with pkg-config
# (quonpeer.pc; the static library through --static) and with
# find_package(quonPeer) from a project of LANGUAGES C alone (quon::cpeer,
# quon::cpeerStatic). Each program must start.
#
#   installTest.sh BUILD_DIR EXAMPLE_C CC CMAKE [EXTRA_C_FLAGS [PORT_MAPPING_LIBS]]
# PORT_MAPPING_LIBS: what the static library needs besides libsodium and the
# C++ run time where port mapping is built (-lminiupnpc -lnatpmp).
set -euo pipefail

build=$1 example=$2 cc=$3 cmake=$4 extra=${5:-} portMappingLibs=${6:-}
flags="-std=c99 -pedantic -Wall -Wextra -Werror $extra"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

"$cmake" --install "$build" --prefix "$prefix" >"$scratch/install.log" ||
    { cat "$scratch/install.log"; fail "cmake --install"; }
[ -f "$prefix/include/quon/quon_peer.h" ] || fail "no include/quon/quon_peer.h"
archives=$(find "$prefix" -name 'libquonpeer.a')
libdir=$(dirname "${archives%%$'\n'*}")
for f in libquonpeer.a libquonpeer.so libquonpeer.so.1 pkgconfig/quonpeer.pc; do
    [ -e "$libdir/$f" ] || fail "not installed: $f"
done

# shellcheck disable=SC2086
"$cc" $flags -fsyntax-only -I"$prefix/include" -x c "$prefix/include/quon/quon_peer.h" 2>"$scratch/header.log" ||
    { cat "$scratch/header.log"; fail "quon_peer.h is not plain C99"; }

# shellcheck disable=SC2086
"$cc" $flags -I"$prefix/include" "$example" -o "$scratch/chat" -L"$libdir" -lquonpeer -Wl,-rpath,"$libdir" \
    2>"$scratch/shared.log" || { cat "$scratch/shared.log"; fail "building chat.c with -lquonpeer"; }
# shellcheck disable=SC2086
"$cc" $flags -I"$prefix/include" "$example" -o "$scratch/chat-static" "$libdir/libquonpeer.a" -lsodium $portMappingLibs -lstdc++ -lm \
    2>"$scratch/static.log" || { cat "$scratch/static.log"; fail "building chat.c with libquonpeer.a"; }

export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046,SC2086
"$cc" $flags "$example" -o "$scratch/chat-pc" $(pkg-config --cflags --libs quonpeer) -Wl,-rpath,"$libdir" \
    2>"$scratch/pc.log" || { cat "$scratch/pc.log"; fail "building chat.c with pkg-config quonpeer"; }
# The static library takes what pkg-config --static adds (Libs.private).
staticFlags=$(pkg-config --static --libs quonpeer)
# shellcheck disable=SC2046,SC2086
"$cc" $flags "$example" -o "$scratch/chat-pc-static" $(pkg-config --cflags quonpeer) "$libdir/libquonpeer.a" \
    ${staticFlags//-lquonpeer/} 2>"$scratch/pc.log" ||
    { cat "$scratch/pc.log"; fail "building chat.c with libquonpeer.a and pkg-config --static quonpeer"; }

# The example's own project, as an application would build it.
mkdir "$scratch/project"
cp "$example" "$(dirname "$example")/CMakeLists.txt" "$scratch/project/"
"$cmake" -S "$scratch/project" -B "$scratch/viaCMake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_C_FLAGS="$flags" >"$scratch/configure.log" 2>&1 ||
    { cat "$scratch/configure.log"; fail "configuring with find_package"; }
"$cmake" --build "$scratch/viaCMake" >"$scratch/build.log" 2>&1 ||
    { cat "$scratch/build.log"; fail "building with find_package"; }

for program in chat chat-static chat-pc chat-pc-static viaCMake/chat viaCMake/chat-static; do
    set +e
    "$scratch/$program" >/dev/null 2>"$scratch/run.log"
    status=$?
    set -e
    [ "$status" -eq 2 ] && grep -q "usage: chat" "$scratch/run.log" ||
        { cat "$scratch/run.log"; fail "$program exited $status"; }
done
echo "installed libquonpeer: C99 header, shared and static, by hand, with pkg-config and with find_package from C alone"
