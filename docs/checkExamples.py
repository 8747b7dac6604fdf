#!/usr/bin/env python3
"""Every code example in README.md and docs/*.md is compiled or run, so the
documentation cannot drift from the library.

  cpp, c   compiled and linked against the build tree's headers and static
           libraries; after an HTML comment <!-- fragment --> the block is
           the body of a function where `me` is a quon::client::peer& (C++)
           or `peer` a quon_peer * with `buffer` and `got` (C)
  python   byte-compiled; after <!-- run --> also run against a quon-relay
           started here on a free loopback port, which the address
           relay.example.net:7000 in the block stands for

Other blocks (sh, console, cmake, ini, ...) are left alone. A failing block
is named by its file and line. Exit 77 when a tool is missing.
"""
import argparse
import os
import pathlib
import re
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77
EXAMPLE_SERVER = "relay.example.net:7000"
FENCE = re.compile(r"^```(\w+)\s*$")
MARK = re.compile(r"^<!--\s*(fragment|run)\s*-->\s*$")

CPP_FRAGMENT = """#include <chrono>
#include <iostream>
#include <quon/peer.h>
void docFragment(quon::client::peer& me);
void docFragment(quon::client::peer& me) {
#line %(line)d "%(file)s"
%(body)s
}
int main() {}
"""

C_FRAGMENT = """#include <stddef.h>
#include <stdio.h>
#include <quon/quon_peer.h>
void doc_fragment(quon_peer *peer);
void doc_fragment(quon_peer *peer) {
    char buffer[QUON_PEER_MAX_DATAGRAM];
    size_t got = 0;
    (void)buffer;
    (void)got;
#line %(line)d "%(file)s"
%(body)s
}
int main(void) { return 0; }
"""


def blocks(path, name):
    """(language, first line of the body, body, mark) for each fenced block."""
    lines = path.read_text(encoding="utf-8").splitlines()
    found, i = [], 0
    while i < len(lines):
        opened = FENCE.match(lines[i])
        if not opened:
            i += 1
            continue
        before = next((l for l in reversed(lines[:i]) if l.strip()), "")
        mark = MARK.match(before)
        end = i + 1
        while end < len(lines) and lines[end].rstrip() != "```":
            end += 1
        if end == len(lines):
            raise SystemExit(f"{name}:{i + 1}: code block never closed")
        found.append((opened.group(1), i + 2, "\n".join(lines[i + 1:end]) + "\n",
                      mark.group(1) if mark else None))
        i = end + 1
    return found


def compile_block(language, name, line, body, mark, args, work):
    source = work / ("example.cpp" if language == "cpp" else "example.c")
    if mark == "fragment":
        wrapper = CPP_FRAGMENT if language == "cpp" else C_FRAGMENT
        source.write_text(wrapper % {"line": line, "file": name, "body": body})
    else:
        source.write_text(f'#line {line} "{name}"\n' + body)
    if language == "cpp":
        command = [args.cxx, "-std=c++20", *args.warnings, *args.flags]
        libraries = [args.cxx_library, "-lsodium", *args.link.split()]
    else:
        command = [args.cc, "-std=c99", "-pedantic", *args.warnings, *args.flags]
        libraries = [args.c_library, "-lsodium", *args.link.split(), "-lstdc++", "-lm"]
    command += [f"-I{d}" for d in args.include] + [str(source), "-o", str(work / "example")]
    command += libraries
    done = subprocess.run(command, capture_output=True, text=True, timeout=300)
    return None if done.returncode == 0 else done.stdout + done.stderr


class relay:
    """A quon-relay on a free loopback port, in a scratch directory."""

    def __init__(self, binary, work):
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.bind(("127.0.0.1", 0))
        self.port = probe.getsockname()[1]
        probe.close()
        self.process = subprocess.Popen([binary, str(self.port)], cwd=work,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        asker = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        asker.settimeout(0.1)
        try:
            for _ in range(50):  # at most about 5 s
                asker.sendto(b"RPING ready", ("127.0.0.1", self.port))
                try:
                    if asker.recv(64) == b"RPONG ready":
                        return
                except OSError:
                    pass
            self.stop()
            raise SystemExit("quon-relay did not answer on loopback")
        finally:
            asker.close()

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", required=True, type=pathlib.Path)
    parser.add_argument("--cxx", required=True)
    parser.add_argument("--cc", required=True)
    parser.add_argument("--include", action="append", default=[])
    parser.add_argument("--cxx-library", required=True, help="the static C++ library")
    parser.add_argument("--c-library", required=True, help="the static C library")
    parser.add_argument("--c-shared-library", required=True, help="libquonpeer.so for Python")
    parser.add_argument("--relay", required=True)
    parser.add_argument("--flags", default="", help="extra compiler flags (sanitizers)")
    parser.add_argument("--link", default="", help="the libraries the static ones need besides libsodium (port mapping's)")
    parser.add_argument("--no-run", action="store_true", help="byte-compile Python only")
    args = parser.parse_args()
    args.flags = shlex.split(args.flags)
    args.warnings = ["-Wall", "-Wextra", "-Werror"]
    for tool in (args.cxx, args.cc):
        if shutil.which(tool) is None:
            print(f"SKIP: no {tool}")
            return SKIP

    root = args.source_dir
    documents = [root / "README.md", *sorted((root / "docs").glob("*.md"))]
    failures, counts = [], {"cpp": 0, "c": 0, "python": 0, "run": 0}
    with tempfile.TemporaryDirectory(prefix="quon-docs-") as scratch:
        work = pathlib.Path(scratch)
        server = None
        try:
            for path in documents:
                name = str(path.relative_to(root))
                for language, line, body, mark in blocks(path, name):
                    where = f"{name}:{line}"
                    if language in ("cpp", "c"):
                        counts[language] += 1
                        error = compile_block(language, name, line, body, mark, args, work)
                        if error:
                            failures.append(f"{where}: the {language} block does not build:\n{error}")
                        continue
                    if language != "python":
                        continue
                    counts["python"] += 1
                    try:
                        compile(body, where, "exec")
                    except SyntaxError as e:
                        failures.append(f"{where}: the python block does not compile: {e}")
                        continue
                    if mark != "run" or args.no_run:
                        continue
                    if server is None:
                        server = relay(args.relay, work)
                    script = work / "example.py"
                    script.write_text(body.replace(EXAMPLE_SERVER, f"127.0.0.1:{server.port}"))
                    environment = dict(os.environ,
                                       PYTHONPATH=str(root / "bindings" / "python"),
                                       QUON_PEER_LIBRARY=args.c_shared_library,
                                       PYTHONDONTWRITEBYTECODE="1")
                    try:
                        done = subprocess.run([sys.executable, str(script)], env=environment,
                                              capture_output=True, text=True, timeout=60)
                    except subprocess.TimeoutExpired:
                        failures.append(f"{where}: the python block did not end within 60 s")
                        continue
                    counts["run"] += 1
                    if done.returncode != 0:
                        failures.append(f"{where}: the python block exited {done.returncode}:\n"
                                        + done.stdout + done.stderr)
        finally:
            if server is not None:
                server.stop()

    print(f"{counts['cpp']} C++ and {counts['c']} C blocks built, "
          f"{counts['python']} Python blocks compiled, {counts['run']} run")
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
