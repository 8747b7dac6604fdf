#!/usr/bin/env sh
# Fills this Unity package folder: the binding's sources into Runtime/ and,
# from the build trees given, the native libraries into Plugins/x86_64/.
# Usage: bindings/csharp/unity/sync.sh [LINUX-BUILD-DIR [WINDOWS-BUILD-DIR]]
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
cp "$here"/../src/*.cs "$here/Runtime/"
if [ $# -ge 1 ]; then
    cp "$1/client/capi/libquonpeer.so.1" "$here/Plugins/x86_64/libquonpeer.so"
fi
if [ $# -ge 2 ]; then
    find "$2" -name quonpeer.dll -exec cp {} "$here/Plugins/x86_64/quonpeer.dll" \; -quit
fi
