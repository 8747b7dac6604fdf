#!/usr/bin/env python3
"""Writes quon_peer/_constants.py from the C header quon_peer.h.

    generate_constants.py [HEADER] [--check]

The header is the one place the statuses, event types, paths, the datagram
limit and the version are defined; the module gets them from here, as plain
assignments, so it needs neither the header nor the library to import (a
wheel or a system package carries the file as it is). HEADER defaults to
the repository's client/capi/include/quon/quon_peer.h. With --check nothing
is written: the exit status is 1 when the file in the package differs from
what the header gives (the python.vocabulary test runs it so).
"""

import re
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
DEFAULT_HEADER = HERE.parents[1] / "client" / "capi" / "include" / "quon" / "quon_peer.h"
OUTPUT = HERE / "quon_peer" / "_constants.py"

_COMMENT = re.compile(r"/\*.*?\*/", re.S)
_DEFINE = re.compile(r"^#define[ \t]+QUON_PEER_(\w+)[ \t]+(\d+|\"[^\"\n]*\")[ \t]*$", re.M)
_ENUM = re.compile(r"\benum\s*\{(.*?)\}", re.S)
_MEMBER = re.compile(r"^\s*QUON_PEER_(\w+)\s*=\s*(\d+)\s*,?\s*$")


def constants(header_text):
    """[(name without QUON_PEER_, Python literal)] in the header's order."""
    text = _COMMENT.sub("", header_text)
    found = [(m.start(), m.group(1), m.group(2)) for m in _DEFINE.finditer(text)]
    for block in _ENUM.finditer(text):
        at = block.start(1)
        for line in block.group(1).splitlines(keepends=True):
            if line.strip():
                member = _MEMBER.match(line)
                if member is None:
                    raise ValueError(f"an enum member this script cannot read: {line.strip()!r}")
                found.append((at, member.group(1), member.group(2)))
            at += len(line)
    found.sort()
    names = [name for _, name, _ in found]
    duplicates = sorted({n for n in names if names.count(n) > 1})
    if duplicates:
        raise ValueError("defined twice: " + ", ".join(duplicates))
    return [(name, value) for _, name, value in found]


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
    wanted = module_text(header.read_text())
    if check:
        current = OUTPUT.read_text() if OUTPUT.exists() else ""
        if current != wanted:
            print(f"{OUTPUT.name} does not follow {header.name}: run generate_constants.py", file=sys.stderr)
            return 1
        return 0
    OUTPUT.write_text(wanted)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
