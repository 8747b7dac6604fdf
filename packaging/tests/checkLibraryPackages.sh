#!/usr/bin/env bash
# Builds the library packages from this build tree with one cpack run and
# checks them as a developer meets them: each package's exact files, control
# fields and lintian; then, with the packages extracted into a scratch root,
# applications built against libquonpeer-dev with CMake (a C-only project
# with quon::cpeer and quon::cpeerStatic, the C++ example with quon::peer and
# quon::peerStatic) and with pkg-config (C and C++), each run; and the module
# of python3-quon-peer, finding the library through the loader alone, pinging
# the built quon-relay on loopback.
# Usage: checkLibraryPackages.sh BUILD_DIR VERSION LIBDIR CC CXX
set -euo pipefail
tests="$(cd "$(dirname "$0")" && pwd)"
source "$tests/stage.sh"
build="$(cd "$1" && pwd)"
version="$2"
libdir="$3"  # relative to /usr, as the build installs it
cc="$4"
cxx="$5"
config="${6,,}"  # the build type names the CMake package's per-configuration file
major="${version%%.*}"

# The module as Debian's python3 runs it.
python=/usr/bin/python3
for tool in cpack cmake dpkg-deb lintian pkg-config $python readelf; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is missing (scripts/setup.sh test installs it)"; exit 77; }
done
# grep reads all of objdump's output: with -q it could stop early, and
# pipefail would then count objdump's broken pipe against the test.
if objdump -p "$build/quon-relay" | grep 'NEEDED.*lib\(asan\|ubsan\)' >/dev/null; then
    echo "skipped: this build tree has the sanitizers on; the package test runs in a plain build"
    exit 77
fi

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
    fail "cpack: $(cat "$scratch/cpack.log")"
arch="$(dpkg --print-architecture)"
declare -A deb=(
    [c]="$scratch/out/libquonpeer${major}_${version}_$arch.deb"
    [cxx]="$scratch/out/libquonpeer++${major}_${version}_$arch.deb"
    [dev]="$scratch/out/libquonpeer-dev_${version}_$arch.deb"
    [python]="$scratch/out/python3-quon-peer_${version}_all.deb")
for key in c cxx dev python; do
    [ -f "${deb[$key]}" ] || fail "cpack made $(cd "$scratch/out" && echo *.deb), not $(basename "${deb[$key]}")"
done

# Exactly these files in each.
contents() { dpkg-deb --fsys-tarfile "$1" | tar -t | grep -v '/$' | sort; }
expectFiles() {
    local actual
    actual="$(contents "$1")"
    [ "$actual" = "$2" ] || fail "$(basename "$1") holds
$actual
instead of
$2"
}
lib="./usr/$libdir"
expectFiles "${deb[c]}" "$lib/libquonpeer.so.$major
$lib/libquonpeer.so.$version
./usr/share/doc/libquonpeer$major/changelog.gz
./usr/share/doc/libquonpeer$major/copyright"
expectFiles "${deb[cxx]}" "$lib/libquonpeer++.so.$major
$lib/libquonpeer++.so.$version
./usr/share/doc/libquonpeer++$major/changelog.gz
./usr/share/doc/libquonpeer++$major/copyright"
headers="$(contents "${deb[dev]}" | grep '^./usr/include/' || true)"
[ "$(grep -c . <<<"$headers")" -ge 10 ] && grep -qx ./usr/include/quon/quon_peer.h <<<"$headers" &&
    grep -qx ./usr/include/quon/peer.h <<<"$headers" || fail "libquonpeer-dev's headers: $headers"
expectFiles "${deb[dev]}" "$headers
$lib/cmake/quonPeer/quonPeerConfig.cmake
$lib/cmake/quonPeer/quonPeerConfigVersion.cmake
$lib/cmake/quonPeer/quonPeerTargets-$config.cmake
$lib/cmake/quonPeer/quonPeerTargets.cmake
$lib/libquonpeer++.a
$lib/libquonpeer++.so
$lib/libquonpeer.a
$lib/libquonpeer.so
$lib/pkgconfig/quon-peer.pc
$lib/pkgconfig/quonpeer++.pc
$lib/pkgconfig/quonpeer.pc
./usr/share/doc/libquonpeer-dev/changelog.gz
./usr/share/doc/libquonpeer-dev/copyright
./usr/share/doc/libquonpeer-dev/examples/c/CMakeLists.txt
./usr/share/doc/libquonpeer-dev/examples/c/chat.c
./usr/share/doc/libquonpeer-dev/examples/cpp/CMakeLists.txt
./usr/share/doc/libquonpeer-dev/examples/cpp/chat.cpp"
pythonFiles="$(contents "${deb[python]}" | grep '^./usr/lib/python3/dist-packages/quon_peer/' || true)"
grep -qx ./usr/lib/python3/dist-packages/quon_peer/__init__.py <<<"$pythonFiles" ||
    fail "python3-quon-peer lacks quon_peer/__init__.py"
! grep -v '\.py$' <<<"$pythonFiles" || fail "python3-quon-peer holds more than the module's sources"
expectFiles "${deb[python]}" "$pythonFiles
./usr/share/doc/python3-quon-peer/changelog.gz
./usr/share/doc/python3-quon-peer/copyright
./usr/share/doc/python3-quon-peer/examples/chat.py"

# Control fields and files.
for key in c cxx dev python; do
    dpkg-deb --field "${deb[$key]}" Package Version Architecture Depends
done
field() { dpkg-deb --field "${deb[$1]}" "$2"; }
[ "$(field python Architecture)" = all ] || fail "python3-quon-peer is not Architecture: all"
[[ ", $(field python Depends)," == *", libquonpeer$major (>= $version),"* ]] ||
    fail "python3-quon-peer's Depends lacks libquonpeer$major (>= $version): $(field python Depends)"
for package in "libquonpeer$major" "libquonpeer++$major"; do
    [[ ", $(field dev Depends)," == *", $package (= $version),"* ]] ||
        fail "libquonpeer-dev's Depends lacks $package (= $version): $(field dev Depends)"
done
[[ "$(field dev Depends)" == *libsodium-dev* ]] || fail "libquonpeer-dev does not depend on libsodium-dev"
for key in c cxx; do
    [[ "$(field $key Depends)" == *libsodium23* ]] || fail "$(field $key Package) does not depend on libsodium23"
    control="$scratch/control-$key"
    dpkg-deb --control "${deb[$key]}" "$control"
    [ "$(cat "$control/triggers")" = "activate-noawait ldconfig" ] || fail "$(field $key Package)'s triggers"
    [ ! -e "$control/postinst" ] && [ ! -e "$control/postrm" ] ||
        fail "$(field $key Package) has maintainer scripts; the ldconfig trigger does their work"
done
[ "$(cat "$scratch/control-c/shlibs")" = "libquonpeer $major libquonpeer$major (>= $version)" ] ||
    fail "libquonpeer$major's shlibs: $(cat "$scratch/control-c/shlibs")"
[ "$(cat "$scratch/control-cxx/shlibs")" = "libquonpeer++ $major libquonpeer++$major (>= $version)" ] ||
    fail "libquonpeer++$major's shlibs: $(cat "$scratch/control-cxx/shlibs")"

lintian --fail-on error,warning --tag-display-limit 0 "${deb[@]}" >"$scratch/lintian" 2>&1 || {
    cat "$scratch/lintian"
    fail "lintian found errors or warnings"
}
echo "lintian:"
grep -v 'running with root privileges' "$scratch/lintian" || echo "(nothing)"

# The packages installed into a scratch root.
root="$scratch/root"
for key in c cxx dev python; do
    dpkg-deb --extract "${deb[$key]}" "$root"
done
rootLib="$root/usr/$libdir"
for library in libquonpeer libquonpeer++; do
    soname="$(LC_ALL=C readelf -d "$rootLib/$library.so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')"
    [ "$soname" = "$library.so.$major" ] || fail "$library.so's SONAME is '$soname'"
done
export LD_LIBRARY_PATH="$rootLib"
examples="$root/usr/share/doc/libquonpeer-dev/examples"

# A program answers a missing argument with its usage line and status 2,
# having loaded its libraries from the scratch root.
starts() {
    local program="$1" status
    set +e
    "$program" >/dev/null 2>"$scratch/run.log"
    status=$?
    set -e
    [ "$status" -eq 2 ] && grep -q "usage: chat" "$scratch/run.log" ||
        { cat "$scratch/run.log"; fail "$program exited $status"; }
}
loads() {
    local needed
    needed="$(ldd "$1")"
    grep -q "$2 => $rootLib/" <<<"$needed" || fail "$1 does not load $2 from the scratch root: $needed"
}
notNeeding() {
    ! objdump -p "$1" | grep -q "NEEDED.*$2" || fail "$1 needs $2"
}

# CMake: the C example as the package ships it, C alone.
cp -r "$examples/c" "$scratch/cProject"
buildProject() {
    cmake -S "$1" -B "$2" -DCMAKE_PREFIX_PATH="$root/usr" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
        >"$scratch/configure.log" 2>&1 || { cat "$scratch/configure.log"; fail "configuring $1"; }
    grep -q "$root/usr/$libdir/cmake/quonPeer" "$2/CMakeCache.txt" || fail "$1 found another quonPeer"
    cmake --build "$2" >"$scratch/build.log" 2>&1 || { cat "$scratch/build.log"; fail "building $1"; }
}
buildProject "$scratch/cProject" "$scratch/cBuild"
starts "$scratch/cBuild/chat"
loads "$scratch/cBuild/chat" "libquonpeer.so.$major"
starts "$scratch/cBuild/chat-static"
notNeeding "$scratch/cBuild/chat-static" libquonpeer

# CMake: the C++ example as the package ships it.
cp -r "$examples/cpp" "$scratch/cxxProject"
buildProject "$scratch/cxxProject" "$scratch/cxxBuild"
starts "$scratch/cxxBuild/chat"
loads "$scratch/cxxBuild/chat" "libquonpeer++.so.$major"
starts "$scratch/cxxBuild/chat-static"
notNeeding "$scratch/cxxBuild/chat-static" libquonpeer

# pkg-config, the flags taken into the scratch root by its sysroot.
export PKG_CONFIG_PATH="$rootLib/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$root"
for module in quonpeer quonpeer++ quon-peer; do
    [ "$(pkg-config --modversion "$module")" = "$version" ] || fail "pkg-config --modversion $module"
done
staticFlags="$(pkg-config --static --libs quonpeer)"
for flag in -lsodium -lstdc++ -lm; do
    [[ " $staticFlags " == *" $flag "* ]] || fail "pkg-config --static --libs quonpeer lacks $flag: $staticFlags"
done
# Where the router's port mapping is built, the static library needs its
# two libraries, and the -dev package brings their own.
if [[ " $staticFlags " == *" -lminiupnpc "* ]]; then
    [[ " $staticFlags " == *" -lnatpmp "* ]] || fail "pkg-config --static --libs quonpeer lacks -lnatpmp: $staticFlags"
    for dev in libminiupnpc-dev libnatpmp-dev; do
        [[ "$(field dev Depends)" == *"$dev"* ]] || fail "libquonpeer-dev does not depend on $dev"
    done
fi
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Werror "$examples/c/chat.c" -o "$scratch/chat-pc" $(pkg-config --cflags --libs quonpeer) \
    2>"$scratch/pc.log" || { cat "$scratch/pc.log"; fail "building chat.c with pkg-config quonpeer"; }
starts "$scratch/chat-pc"
loads "$scratch/chat-pc" "libquonpeer.so.$major"
# The static library with what --static adds, by the C compiler.
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Werror "$examples/c/chat.c" -o "$scratch/chat-pc-static" $(pkg-config --cflags quonpeer) \
    "$rootLib/libquonpeer.a" ${staticFlags//-lquonpeer/} 2>"$scratch/pc.log" ||
    { cat "$scratch/pc.log"; fail "building chat.c with libquonpeer.a and pkg-config --static"; }
starts "$scratch/chat-pc-static"
notNeeding "$scratch/chat-pc-static" libquonpeer
# The static line of docs/peer-library.md as written, with this root's flags:
# it must link libquonpeer.a, not the shared library beside it.
docLine="$(grep -m1 '^cc chat.c .*# libquonpeer.a$' "$tests/../../docs/peer-library.md")" ||
    fail "docs/peer-library.md has no static pkg-config line for chat.c"
docLine="${docLine%%   # libquonpeer.a}"
docLine="${docLine/#cc chat.c/\"\$cc\" \"\$examples/c/chat.c\"}"
docLine="${docLine/% -o chat/ -o \"\$scratch/chat-doc-static\"}"
eval "$docLine" 2>"$scratch/pc.log" || { cat "$scratch/pc.log"; fail "the documented static line: $docLine"; }
starts "$scratch/chat-doc-static"
notNeeding "$scratch/chat-doc-static" libquonpeer
echo "the static pkg-config line of docs/peer-library.md links libquonpeer.a"
for module in quonpeer++ quon-peer; do
    # shellcheck disable=SC2046
    "$cxx" -std=c++20 -Wall -Werror "$examples/cpp/chat.cpp" -o "$scratch/chat-$module" \
        $(pkg-config --cflags --libs "$module") 2>"$scratch/pc.log" ||
        { cat "$scratch/pc.log"; fail "building chat.cpp with pkg-config $module"; }
    starts "$scratch/chat-$module"
    loads "$scratch/chat-$module" "libquonpeer++.so.$major"
done
unset PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR

# The Python module as Debian's python3 finds it, the library through the
# dynamic loader (here LD_LIBRARY_PATH, ld.so.cache once installed).
(cd "$scratch" && env -u QUON_PEER_LIBRARY -u QUON_PEER_PREFIX PYTHONPATH="$root/usr/lib/python3/dist-packages" \
    PYTHONDONTWRITEBYTECODE=1 "$python" "$tests/pingRelay.py" "$build/quon-relay") >"$scratch/python.log" 2>&1 ||
    { cat "$scratch/python.log"; fail "python3-quon-peer's module did not ping quon-relay"; }
grep -q "^module $root/usr/lib/python3/dist-packages/quon_peer, library $version at $rootLib/libquonpeer.so.$version," \
    "$scratch/python.log" ||
    fail "not the packaged module: $(cat "$scratch/python.log")"
cat "$scratch/python.log"
echo "library packages: contents, control, lintian; C and C++ built with CMake and pkg-config; Python pinged"
