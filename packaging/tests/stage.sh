# Sourced by the packaging tests: a scratch directory removed on every exit,
# and a staged install of the package's files into it.

scratch="$(mktemp -d "${TMPDIR:-/tmp}/quonPackaging.XXXXXX")"
cleanupHooks=()
cleanup() {
    local hook
    for hook in "${cleanupHooks[@]}"; do eval "$hook" || true; done
    rm -rf "$scratch"
}
trap cleanup EXIT

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

# stageRuntime BUILD_DIR ROOT: installs the `runtime` component as the
# package lays it out (prefix /usr, /etc absolute) under ROOT.
stageRuntime() {
    DESTDIR="$2" cmake --install "$1" --component runtime --prefix /usr >/dev/null ||
        fail "cmake --install of the runtime component"
}
