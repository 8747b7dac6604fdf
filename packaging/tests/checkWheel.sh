#!/usr/bin/env bash
# Builds the Python module's wheel from a copy of bindings/python offline
# (Debian's python3-build, no package index), installs it with pip into a
# fresh plain venv, and uses it there against the library installed by
# cmake --install into a scratch prefix: found through QUON_PEER_PREFIX and
# through QUON_PEER_LIBRARY, pinging the built quon-relay on loopback; and,
# told nothing, failing with an error that names only real paths.
# Usage: checkWheel.sh BUILD_DIR SOURCE_DIR VERSION
set -euo pipefail
tests="$(cd "$(dirname "$0")" && pwd)"
source "$tests/stage.sh"
build="$(cd "$1" && pwd)"
source="$(cd "$2" && pwd)"
version="$3"
major="${version%%.*}"
python=/usr/bin/python3  # Debian's, with python3-build and python3-venv

[ -x "$python" ] || { echo "skipped: no $python"; exit 77; }
for module in build venv ensurepip; do
    "$python" -c "import $module" 2>/dev/null ||
        { echo "skipped: $python lacks the module $module (scripts/setup.sh test installs it)"; exit 77; }
done
# grep reads all of objdump's output: with -q it could stop early, and
# pipefail would then count objdump's broken pipe against the test.
if objdump -p "$build/quon-relay" | grep 'NEEDED.*lib\(asan\|ubsan\)' >/dev/null; then
    echo "skipped: this build tree has the sanitizers on; the wheel test runs in a plain build"
    exit 77
fi

# A copy, so that the build leaves nothing (build/, *.egg-info) in the tree.
cp -r "$source/bindings/python" "$scratch/src"
rm -rf "$scratch/src/build" "$scratch/src"/*.egg-info
(cd "$scratch/src" && "$python" -m build --wheel --no-isolation --outdir "$scratch/dist") >"$scratch/wheel.log" 2>&1 ||
    { cat "$scratch/wheel.log"; fail "python3 -m build --wheel --no-isolation"; }
# The recipe of docs/peer-library.md as written, with another python3 first
# on PATH, one without the build module: it must still build the wheel.
cp -r "$source/bindings/python" "$scratch/docSrc"
rm -rf "$scratch/docSrc/build" "$scratch/docSrc"/*.egg-info "$scratch/docSrc/dist"
recipe="$(grep -m1 '^ *cd bindings/python && .* -m build ' "$source/docs/peer-library.md")" ||
    fail "docs/peer-library.md has no wheel recipe"
recipe="${recipe#"${recipe%%[! ]*}"}"
mkdir -p "$scratch/otherPython"
printf '#!/bin/sh\necho "another python3, without the build module: $*" >&2\nexit 1\n' >"$scratch/otherPython/python3"
chmod +x "$scratch/otherPython/python3"
(cd "$scratch" && export PATH="$scratch/otherPython:$PATH" && eval "${recipe/#cd bindings\/python/cd docSrc}") \
    >"$scratch/docWheel.log" 2>&1 || { cat "$scratch/docWheel.log"; fail "the documented recipe: $recipe"; }
ls "$scratch/docSrc/dist/quon_peer-$version-py3-none-any.whl" >/dev/null ||
    fail "the documented recipe made no wheel: $(cat "$scratch/docWheel.log")"
echo "the wheel recipe of docs/peer-library.md builds with another python3 first on PATH"
wheel="$scratch/dist/quon_peer-$version-py3-none-any.whl"
[ -f "$wheel" ] || fail "the build made $(ls "$scratch/dist"), not $(basename "$wheel")"
listing="$("$python" -m zipfile -l "$wheel")"
grep -q 'quon_peer/_library.py' <<<"$listing" || fail "the wheel lacks quon_peer/_library.py"

# A plain venv: no system site packages, no index.
"$python" -m venv "$scratch/venv"
venvPython="$scratch/venv/bin/python"
"$venvPython" -m pip install --no-index --disable-pip-version-check "$wheel" >"$scratch/pip.log" 2>&1 ||
    { cat "$scratch/pip.log"; fail "pip install $(basename "$wheel")"; }

prefix="$scratch/prefix"
cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1 ||
    { cat "$scratch/install.log"; fail "cmake --install"; }
library="$(find "$prefix" -name "libquonpeer.so.$major" | head -n 1)"
[ -n "$library" ] || fail "cmake --install put no libquonpeer.so.$major under the prefix"
libdir="$(dirname "$library")"

# Away from the repository, whose build tree the module would find.
cd "$scratch"
usePython() { env -u QUON_PEER_LIBRARY -u QUON_PEER_PREFIX -u PYTHONPATH -u LD_LIBRARY_PATH "$@"; }
ping() {
    usePython "$@" "$venvPython" "$tests/pingRelay.py" "$build/quon-relay" \
        >"$scratch/ping.log" 2>&1 || { cat "$scratch/ping.log"; fail "the venv's module did not ping quon-relay ($*)"; }
    grep -q "^module $scratch/venv/lib/python3[.0-9]*/site-packages/quon_peer, library $version at $libdir/libquonpeer.so.$version," \
        "$scratch/ping.log" || fail "not the venv's module or the prefix's library: $(cat "$scratch/ping.log")"
    cat "$scratch/ping.log"
}
ping QUON_PEER_PREFIX="$prefix"
ping QUON_PEER_LIBRARY="$library"

# Told nothing, the module fails to load the library (unless the machine
# has one installed) and names what it tried: each path in the message
# exists, and none is made up under the venv.
set +e
usePython "$venvPython" -c "import quon_peer; quon_peer.library_version()" >"$scratch/missing.log" 2>&1
status=$?
set -e
if [ "$status" -eq 0 ]; then
    echo "(this machine has libquonpeer installed; the error for a missing library is not checked)"
else
    message="$(grep '^ImportError: ' "$scratch/missing.log")" || { cat "$scratch/missing.log"; fail "no ImportError"; }
    echo "$message"
    [[ "$message" == *QUON_PEER_PREFIX* && "$message" == *QUON_PEER_LIBRARY* ]] ||
        fail "the error does not say how to point the module to the library"
    for path in $(grep -o '/[^ ,;()]*' <<<"$message"); do
        path="${path%.}"
        [ -e "$path" ] || fail "the error names $path, which does not exist"
    done
fi
echo "wheel $(basename "$wheel"): built offline, installed into a plain venv, pinged quon-relay"
