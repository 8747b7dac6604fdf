#!/usr/bin/env bash
# The build commands of the documentation configure what their text says,
# run in a copy of the source whose build trees were configured before, as
# the README's steps leave them:
# - docs/operating.md's hardened build gets dpkg-buildflags' hardening flags
#   even where its tree had been configured without them;
# - docs/security.md's measuring build has the tools it runs even where
#   build-release was configured with the tests off;
# - ./run-server.sh and ./run-tests.sh configure one tree with the same
#   compiler flags, so that neither compiles the server again for the other.
# Usage: checkBuildCommands.sh SOURCE_DIR
set -euo pipefail
source "$(dirname "$0")/stage.sh"
source="$(cd "$1" && pwd)"
command -v dpkg-buildflags >/dev/null || { echo "skipped: dpkg-buildflags is missing (Debian package dpkg-dev)"; exit 77; }

# The source without its build trees: links to everything else.
src="$scratch/src"
mkdir -p "$src"
for entry in "$source"/* "$source"/.ci; do
    case "$(basename "$entry")" in build*) continue ;; esac
    ln -s "$entry" "$src/"
done
cd "$src"
configure() { cmake "$@" >"$scratch/configure.log" 2>&1 || { cat "$scratch/configure.log"; fail "cmake $*"; }; }
cached() { sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"; }
# The fenced sh block of FILE that holds TEXT.
block() { awk -v text="$2" '/^ *```sh/ { inside = 1; body = ""; next } /^ *```/ { if (inside && index(body, text)) { printf "%s", body; exit } inside = 0; next } inside { body = body $0 "\n" }' "$1"; }

hardened="$(block "$source/docs/operating.md" dpkg-buildflags | sed 's/^ *//')"
tree="$(grep -o -- '-B [^ ]*' <<<"$hardened" | head -n 1 | cut -d' ' -f2)"
[ -n "$tree" ] || fail "no hardened build block in docs/operating.md"
configure -S . -B "$tree" -DCMAKE_BUILD_TYPE=Release -DQUON_TESTS=OFF
(eval "$(grep -v -e '^cmake --build' -e 'cpack' <<<"$hardened")") >"$scratch/hardened.log" 2>&1 ||
    { cat "$scratch/hardened.log"; fail "the hardened build block"; }
for flag in -fstack-protector-strong _FORTIFY_SOURCE; do
    [[ "$(cached "$tree" CMAKE_CXX_FLAGS)" == *"$flag"* ]] ||
        fail "the hardened build's $tree compiles without $flag: $(cached "$tree" CMAKE_CXX_FLAGS)"
done
[[ "$(cached "$tree" CMAKE_EXE_LINKER_FLAGS)" == *"-z,now"* ]] ||
    fail "the hardened build's $tree links without -z now: $(cached "$tree" CMAKE_EXE_LINKER_FLAGS)"
echo "docs/operating.md's hardened build in $tree: hardening flags, over a tree configured before"

measure="$(block "$source/docs/security.md" quonHostile)"
tree="$(grep -o -- '-B [^ ]*' <<<"$measure" | head -n 1 | cut -d' ' -f2)"
[ -n "$tree" ] || fail "no measuring block in docs/security.md"
configure -S . -B "$tree" -DCMAKE_BUILD_TYPE=Release -DQUON_TESTS=OFF
configureLine="$(grep -m1 '^cmake -S' <<<"$measure")"
(eval "${configureLine%%&&*}") >"$scratch/measure.log" 2>&1 || { cat "$scratch/measure.log"; fail "$configureLine"; }
targets="$(cmake --build "$tree" --target help)"
tools="$(grep -o "$tree/[^ ]*" <<<"$measure" | sed 's|.*/||' | sort -u)"
for tool in $tools; do
    grep -q "\.\.\. $tool\$" <<<"$targets" || fail "docs/security.md runs $tool, which $tree does not build"
done
if grep -q -- '--target' <<<"$measure"; then
    for tool in $tools; do
        grep -q -- "--target.* $tool\b" <<<"$measure" || fail "docs/security.md runs $tool but does not build it"
    done
fi
echo "docs/security.md's measuring build in $tree: every tool it runs, over a tree configured without tests"

for script in run-server.sh run-tests.sh; do
    line="$(grep -m1 '^ *cmake -S' "$source/$script" | sed 's/^ *//; s/ >\/dev\/null$//')"
    [ -n "$line" ] || fail "$script configures no tree"
    eval "here=. ; $line" >"$scratch/$script.log" 2>&1 || { cat "$scratch/$script.log"; fail "$script: $line"; }
    trees+=("$(grep -o -- '-B [^ ]*' <<<"$line" | cut -d' ' -f2)")
    flags+=("$(cat "$src/build/CMakeFiles/quonRelayCore.dir/flags.make" 2>/dev/null || true)")
done
[ "${trees[0]}" = "${trees[1]}" ] || fail "run-server.sh builds in ${trees[0]}, run-tests.sh in ${trees[1]}"
[ -n "${flags[0]}" ] && [ "${flags[0]}" = "${flags[1]}" ] ||
    fail "run-tests.sh changes the server's compiler flags of run-server.sh's tree:
${flags[0]}
---
${flags[1]}"
echo "run-server.sh then run-tests.sh: one tree, the server's flags unchanged"
