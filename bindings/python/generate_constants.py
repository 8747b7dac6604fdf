#!/usr/bin/env python3
"""Writes quon_peer/_constants.py and the C# binding's Constants.cs from
the C header quon_peer.h.

    generate_constants.py [HEADER] [--check]

The header is the one place the statuses, event types, paths, the datagram
limit and the version are defined; the bindings get them from here, as plain
assignments (Python) and constants and enums (C#), so neither needs the
header to build or import (a wheel or a system package carries the file as
it is). HEADER defaults to the repository's
client/capi/include/quon/quon_peer.h. With --check nothing is written: the
exit status is 1 when a committed file differs from what the header gives
(the python.vocabulary and csharp.constants tests run it so).
"""

import re
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
DEFAULT_HEADER = HERE.parents[1] / "client" / "capi" / "include" / "quon" / "quon_peer.h"
OUTPUT = HERE / "quon_peer" / "_constants.py"
CSHARP_OUTPUT = HERE.parent / "csharp" / "src" / "Constants.cs"

# Each enum of the header as a C# enum, found by its first member: (the C#
# name, the prefix its members drop). An enum not named here is refused.
CSHARP_ENUMS = {
    "OK": ("Status", ""),
    "EVENT_NONE": ("EventType", "EVENT_"),
    "RELAY": ("PeerPath", ""),
    "RELIABLE_ORDERED": ("Delivery", ""),
}

_COMMENT = re.compile(r"/\*.*?\*/", re.S)
_DEFINE = re.compile(r"^#define[ \t]+QUON_PEER_(\w+)[ \t]+(\d+|\"[^\"\n]*\")[ \t]*$", re.M)
_ENUM = re.compile(r"\benum\s*\{(.*?)\}", re.S)
_MEMBER = re.compile(r"^\s*QUON_PEER_(\w+)\s*=\s*(\d+)\s*,?\s*$")


def _read(header_text):
    """[(name without QUON_PEER_, literal, index of its enum or None)] in the header's order."""
    text = _COMMENT.sub("", header_text)
    found = [(m.start(), m.group(1), m.group(2), None) for m in _DEFINE.finditer(text)]
    for index, block in enumerate(_ENUM.finditer(text)):
        at = block.start(1)
        for line in block.group(1).splitlines(keepends=True):
            if line.strip():
                member = _MEMBER.match(line)
                if member is None:
                    raise ValueError(f"an enum member this script cannot read: {line.strip()!r}")
                found.append((at, member.group(1), member.group(2), index))
            at += len(line)
    found.sort()
    names = [name for _, name, _, _ in found]
    duplicates = sorted({n for n in names if names.count(n) > 1})
    if duplicates:
        raise ValueError("defined twice: " + ", ".join(duplicates))
    return [(name, value, enum) for _, name, value, enum in found]


def constants(header_text):
    """[(name without QUON_PEER_, Python literal)] in the header's order."""
    return [(name, value) for name, value, _ in _read(header_text)]


def _pascal(name):
    return "".join(word.capitalize() for word in name.split("_"))


def csharp_text(header_text):
    """Constants.cs: the #defines as constants of PeerConstants, each enum as a C# enum."""
    found = _read(header_text)
    defines = [(name, value) for name, value, enum in found if enum is None]
    enums = {}
    for name, value, enum in found:
        if enum is not None:
            enums.setdefault(enum, []).append((name, value))
    lines = [
        "// The constants of quon_peer.h, for the Quon binding.",
        "// Written by bindings/python/generate_constants.py from quon_peer.h; run it",
        "// again after changing the header, never edit this file.",
        "",
        "namespace Quon",
        "{",
        "    public static class PeerConstants",
        "    {",
    ]
    for name, value in defines:
        kind = "string" if value.startswith('"') else "int"
        lines.append(f"        public const {kind} {_pascal(name)} = {value};")
    lines.append("    }")
    for members in enums.values():
        first = members[0][0]
        if first not in CSHARP_ENUMS:
            raise ValueError(f"an enum this script has no C# name for (first member {first}): add it to CSHARP_ENUMS")
        enum_name, prefix = CSHARP_ENUMS[first]
        lines += ["", f"    public enum {enum_name}", "    {"]
        for name, value in members:
            if not name.startswith(prefix):
                raise ValueError(f"{name} lacks the prefix {prefix} of its enum")
            lines.append(f"        {_pascal(name[len(prefix):])} = {value},")
        lines.append("    }")
    lines.append("}")
    return "\n".join(lines) + "\n"


def module_text(header_text):
    lines = [
        '"""The constants of quon_peer.h (QUON_PEER_ left out), for the quon_peer module."""',
        "# Written by generate_constants.py from quon_peer.h; run it again after",
        "# changing the header, never edit this file.",
        "",
    ]
    lines += [f"{name} = {value}" for name, value in constants(header_text)]
    return "\n".join(lines) + "\n"


def main(args):
    check = "--check" in args
    paths = [a for a in args if a != "--check"]
    if len(paths) > 1:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    header = Path(paths[0]) if paths else DEFAULT_HEADER
    text = header.read_text()
    outputs = [(OUTPUT, module_text(text)), (CSHARP_OUTPUT, csharp_text(text))]
    if check:
        stale = [path for path, wanted in outputs if (path.read_text() if path.exists() else "") != wanted]
        for path in stale:
            print(f"{path.name} does not follow {header.name}: run generate_constants.py", file=sys.stderr)
        return 1 if stale else 0
    for path, wanted in outputs:
        path.write_text(wanted)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
