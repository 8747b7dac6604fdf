#!/usr/bin/env bash
# Builds the .deb from this build tree with cpack and checks it: its name,
# control fields and dependencies, exactly the files it should hold, stripped
# programs, the configuration file, the manual pages, and lintian.
# Usage: checkPackage.sh BUILD_DIR SOURCE_DIR VERSION
set -euo pipefail
source "$(dirname "$0")/stage.sh"
build="$1"
source="$2"
version="$3"

for tool in cpack dpkg-architecture dpkg-deb dpkg-shlibdeps dpkg-parsechangelog lintian file groff objdump; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup.sh test installs it)"
done

# The package is made from a plain build; one with the sanitizers would
# depend on their run-time libraries.
# grep reads all of objdump's output: with -q it could stop early, and
# pipefail would then count objdump's broken pipe against the test.
if objdump -p "$build/quon-relay" | grep 'NEEDED.*lib\(asan\|ubsan\)' >/dev/null; then
    echo "skipped: this build tree has the sanitizers on; the package test runs in a plain build"
    exit 77
fi

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" -D CPACK_STRIP_FILES=ON >"$scratch/cpack.log" 2>&1 ||
    fail "cpack: $(cat "$scratch/cpack.log")"
deb="$scratch/out/quon-relay_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "cpack made $(ls "$scratch/out"/*.deb 2>/dev/null || echo nothing), not $(basename "$deb")"
echo "built $(basename "$deb")"

field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = quon-relay ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
echo "Depends: $(field Depends)"

# Exactly these files; a header or library of the development component, or
# anything else, does not belong in this package.
expected="./etc/logrotate.d/quon-relay
./usr/bin/quon-peer
./usr/bin/quon-relay
./usr/bin/quon-relay-ports
./usr/bin/quon-relay-stats
./usr/lib/systemd/system/quon-relay-ports@.service
./usr/lib/systemd/system/quon-relay-stats.service
./usr/lib/systemd/system/quon-relay-stats.timer
./usr/lib/systemd/system/quon-relay.target
./usr/lib/systemd/system/quon-relay@.service
./usr/share/doc/quon-relay/changelog.gz
./usr/share/doc/quon-relay/copyright
./usr/share/lintian/overrides/quon-relay
./usr/share/man/man1/quon-peer.1.gz
./usr/share/man/man1/quon-relay-stats.1.gz
./usr/share/man/man8/quon-relay-ports.8.gz
./usr/share/man/man8/quon-relay.8.gz
./usr/share/quon-relay/monitoring/quon-relay.dashboard.json
./usr/share/quon-relay/monitoring/quon-relay.rules.yml"
actual="$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | LC_ALL=C sort)"
[ "$actual" = "$expected" ] || fail "the package holds
$actual
instead of
$expected"
dpkg-deb --contents "$deb"

root="$scratch/root"
dpkg-deb --extract "$deb" "$root"
control="$scratch/control"
dpkg-deb --control "$deb" "$control"

multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
for program in quon-relay quon-relay-stats quon-peer; do
    description="$(file -b "$root/usr/bin/$program")"
    [[ "$description" == *ELF*", stripped"* ]] || fail "$program is not stripped: $description"
    # Every shared library the program needs comes from a package it depends on.
    for library in $(objdump -p "$root/usr/bin/$program" | awk '$1 == "NEEDED" { print $2 }'); do
        owner="$(dpkg -S "*/$multiarch/$library" 2>/dev/null | head -n 1 | cut -d: -f1)"
        [ -n "$owner" ] || fail "$program needs $library, which no installed package provides"
        [[ ", $(field Depends)," == *", $owner "* || ", $(field Depends)," == *", $owner,"* ]] ||
            fail "$program needs $library from $owner, which Depends: lacks"
    done
done

[ "$("$root/usr/bin/quon-peer" --version)" = "quon-peer $version" ] ||
    fail "quon-peer --version prints \"$("$root/usr/bin/quon-peer" --version)\", not \"quon-peer $version\""
# Every option that quon-peer's help names is in its manual page.
peerPage="$(zcat "$root/usr/share/man/man1/quon-peer.1.gz" | sed 's/\\-/-/g')"
for topic in "" host join ping; do
    for option in $("$root/usr/bin/quon-peer" $topic --help | grep -o -- ' --*[A-Za-z][-a-z]*' | sort -u); do
        grep -Eq -- "^\.B[IR]? (.*[ \"])?$option([ \"]|\$)" <<<"$peerPage" ||
            fail "quon-peer(1) does not describe $option (from quon-peer $topic --help)"
    done
done
[ "$(cat "$control/conffiles")" = /etc/logrotate.d/quon-relay ] || fail "conffiles: $(cat "$control/conffiles")"
for script in postinst prerm postrm; do
    sh -n "$control/$script" || fail "$script does not parse"
done
for unit in quon-relay@.service quon-relay-ports@.service quon-relay.target; do
    cmp -s "$root/usr/lib/systemd/system/$unit" "$source/packaging/$unit" ||
        fail "the packaged $unit differs from packaging/$unit"
done
for file in quon-relay.rules.yml quon-relay.dashboard.json; do
    cmp -s "$root/usr/share/quon-relay/monitoring/$file" "$source/packaging/monitoring/$file" ||
        fail "the packaged $file differs from packaging/monitoring/$file"
done
cmp -s "$root/etc/logrotate.d/quon-relay" "$source/packaging/quon-relay.logrotate" ||
    fail "the packaged logrotate file differs from packaging/quon-relay.logrotate"

for page in usr/share/man/man1/quon-peer.1.gz usr/share/man/man1/quon-relay-stats.1.gz usr/share/man/man8/quon-relay.8.gz \
    usr/share/man/man8/quon-relay-ports.8.gz; do
    warnings="$(zcat "$root/$page" | groff -man -ww -z 2>&1)"
    [ -z "$warnings" ] || fail "groff warns about $page: $warnings"
    zcat "$root/$page" | grep -q "^\.TH .* \"quon\\\\-relay $version\"" || fail "$page does not name version $version"
done
changelog="$root/usr/share/doc/quon-relay/changelog.gz"
changelogVersion="$(zcat "$changelog" | dpkg-parsechangelog -l - -S Version)"
[ "$changelogVersion" = "$version" ] || fail "the changelog's latest entry is $changelogVersion, not $version"
# The manual pages are dated with the release.
releaseDate="$(date -u -d "$(zcat "$changelog" | dpkg-parsechangelog -l - -S Date)" +%Y-%m-%d)"
zcat "$root/usr/share/man/man8/quon-relay.8.gz" | grep -q "^\.TH [^ ]* 8 \"$releaseDate\"" ||
    fail "quon-relay(8) is not dated $releaseDate, the date of the changelog's latest entry"

# No errors and no warnings; the informational tags that remain are
# explained in docs/operating.md.
lintian --fail-on error,warning --display-info --tag-display-limit 0 "$deb" >"$scratch/lintian" 2>&1 || {
    cat "$scratch/lintian"
    fail "lintian found errors or warnings"
}
echo "lintian:"
grep -v 'running with root privileges' "$scratch/lintian" || echo "(nothing)"
