#!/usr/bin/env bash
# Cross-builds the peer library, its C interface and quon-peer for 64-bit
# Windows with Debian's MinGW-w64, and tests them under wine.
# Usage: scripts/build-windows.sh [test]
#   (no argument)  build into build-windows/ and leave the files for Windows
#                  in build-windows/dist/ with a zip of them
#   test           build, then run under wine: the C interface test, the
#                  peer's unit tests that need no fake network, quon-peer.exe
#                  against the native quon-relay, and a Windows peer and a
#                  Linux peer exchanging lines both ways (relay and --direct)
# libsodium is built from Debian's source package once and kept in
# build-windows/deps/, as is GoogleTest (from Debian's googletest sources).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
out="$here/build-windows"
deps="$out/deps"
triplet=x86_64-w64-mingw32
mode="${1:-build}"

step() {  # step NAME COMMAND...: runs a step and says how long it took
    local name="$1" start
    shift
    start=$(date +%s)
    echo "== $name" >&2
    "$@"
    echo "== $name: $(($(date +%s) - start)) s" >&2
}

install_tools() {
    "$here/scripts/setup.sh" build windows
    [ "$mode" = test ] && "$here/scripts/setup.sh" test
    return 0
}

# deb-src lines for the Debian archives this machine's apt already uses
# (one-line and deb822 sources alike), so the source comes from the same
# mirror, signed by the same keys.
source_lines() {
    local f
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] && sed -n 's/^[[:space:]]*deb[[:space:]]\+/deb-src /p' "$f"
    done
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        awk 'BEGIN { RS = ""; FS = "\n" }
        {
            types = uris = suites = comps = signed = ""
            for (i = 1; i <= NF; i++) {
                line = $i
                if (line ~ /^#/ || line !~ /:/) continue
                key = substr(line, 1, index(line, ":") - 1)
                value = substr(line, index(line, ":") + 1)
                sub(/^[ \t]+/, "", value)
                if (key == "Types") types = value
                else if (key == "URIs") uris = value
                else if (key == "Suites") suites = value
                else if (key == "Components") comps = value
                else if (key == "Signed-By") signed = value
            }
            if (types !~ /(^| )deb( |$)/) next
            n = split(uris, u, " "); m = split(suites, s, " ")
            for (a = 1; a <= n; a++) for (b = 1; b <= m; b++)
                printf "deb-src %s%s %s %s\n", (signed == "" ? "" : "[signed-by=" signed "] "), u[a], s[b], comps
        }' "$f"
    done
}

build_sodium() {
    [ -f "$deps/sodium/lib/libsodium.a" ] && return 0
    local apt="$deps/apt" src="$deps/sodium-src"
    rm -rf "$apt" "$src"
    mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial"
    source_lines | sort -u > "$apt/sources.list"
    [ -s "$apt/sources.list" ] || { echo "no Debian sources found in /etc/apt to derive deb-src from" >&2; exit 1; }
    # A private list and cache: the machine's apt configuration is left as it is.
    local options=(-o "Dir::Etc::SourceList=$apt/sources.list" -o "Dir::Etc::SourceParts=/nonexistent"
                   -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache")
    [ "$(id -u)" -eq 0 ] && options+=(-o "APT::Sandbox::User=root")
    # A source list apt cannot fetch fails the update but not the others.
    apt-get "${options[@]}" update -qq || echo "some deb-src lists failed; trying with the rest" >&2
    # apt checks the files against the signed Sources index before we unpack them.
    (cd "$deps" && apt-get "${options[@]}" source --download-only -qq libsodium)
    (cd "$deps" && dpkg-source -x libsodium_*.dsc "$src" >/dev/null)
    (cd "$src" && autoreconf -fi >/dev/null 2>&1 &&
        ./configure --host=$triplet --disable-shared --prefix="$deps/sodium" --disable-dependency-tracking >/dev/null &&
        make -j2 >/dev/null 2>&1 && make install >/dev/null)
}

build_googletest() {
    [ -f "$deps/googletest/lib/libgtest.a" ] && return 0
    local source=/usr/src/googletest
    [ -f "$source/CMakeLists.txt" ] || { echo "no GoogleTest sources in $source (package googletest)" >&2; exit 1; }
    cmake -S "$source" -B "$deps/googletest-build" -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64-x86_64.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$deps/googletest" >/dev/null
    cmake --build "$deps/googletest-build" -j2 >/dev/null
    cmake --install "$deps/googletest-build" >/dev/null
}

build_project() {
    local tests=OFF
    [ "$mode" = test ] && tests=ON
    PKG_CONFIG_LIBDIR="$deps/sodium/lib/pkgconfig" cmake -S "$here" -B "$out" \
        -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release \
        -DQUON_WINDOWS_PREFIXES="$deps/googletest;$deps/sodium" -DQUON_TESTS=$tests -DQUON_WERROR=ON >/dev/null
    cmake --build "$out" -j2
}

make_dist() {
    local dist="$out/dist"
    rm -rf "$dist"
    mkdir -p "$dist/include/quon" "$dist/lib" "$dist/bin"
    cp "$out/client/capi/quonpeer.dll" "$out/client/quon-peer.exe" "$dist/bin/"
    cp "$out/client/capi/libquonpeer.dll.a" "$out/client/capi/libquonpeer.a" "$dist/lib/"
    cp "$out/client/libquonpeer++.a" "$here/client/capi/quonpeer.def" "$dist/lib/"
    # Symbols stay in the build tree for debugging; the files to ship are stripped.
    x86_64-w64-mingw32-strip --strip-unneeded "$dist/bin/quonpeer.dll" "$dist/bin/quon-peer.exe"
    cp "$here/client/capi/include/quon/quon_peer.h" "$here"/client/include/quon/*.h \
       "$here"/common/include/quon/*.h "$dist/include/quon/"
    cp "$here/packaging/windows/README.txt" "$dist/"
    (cd "$dist" && rm -f quon-peer-windows-x86_64.zip && zip -qr quon-peer-windows-x86_64.zip README.txt bin include lib)
    # Only Windows' own DLLs: libsodium and the run times are linked in.
    local imports
    imports=$(x86_64-w64-mingw32-objdump -p "$dist/bin/quonpeer.dll" | awk '/DLL Name:/ { print $3 }')
    echo "quonpeer.dll imports: $(echo $imports)" >&2
    if echo "$imports" | grep -qiE 'libstdc|libgcc|libwinpthread|libsodium'; then
        echo "quonpeer.dll depends on a DLL that Windows lacks" >&2
        exit 1
    fi
}

run_tests() {
    export WINEPREFIX="$out/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    # The native server and peer that the Windows programs talk to, and the
    # native test that runs quon-peer.exe beside a Linux quon-peer.
    local native="$here/build"
    cmake -S "$here" -B "$native" -DQUON_TESTS=ON >/dev/null
    cmake --build "$native" -j2 --target quon-relay quon-peer clientIntegrationTests
    wineboot --init >/dev/null 2>&1 || true
    QUON_RELAY_BINARY="$native/quon-relay" ctest --test-dir "$out" --output-on-failure
    QUON_WINDOWS_PEER="$out/client/quon-peer.exe" "$native/client/tests/clientIntegrationTests" \
        --gtest_filter='windowsPeer.*'
}

step "tools from Debian" install_tools
step "libsodium from Debian's source package" build_sodium
[ "$mode" = test ] && step "GoogleTest from Debian's sources" build_googletest
step "cross-build" build_project
step "dist" make_dist
[ "$mode" = test ] && step "tests under wine" run_tests
echo "Windows files in $out/dist" >&2
