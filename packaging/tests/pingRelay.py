"""Starts quon-relay on a free loopback port and pings it through the
quon_peer module that this python3 imports, as an installed copy is used.
Prints where the module and the library came from and the round trip.

    python3 pingRelay.py QUON_RELAY
"""
import os
import select
import socket
import subprocess
import sys
import tempfile
import time

import quon_peer


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(process, seconds):
    deadline = time.monotonic() + seconds
    pending = b""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([process.stdout], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            return False
        chunk = os.read(process.stdout.fileno(), 4096)
        if not chunk:
            return False
        pending += chunk
        if b"Listening on" in pending:
            return True
    return False


def loaded_library():
    with open("/proc/self/maps") as maps:
        for line in maps:
            path = line.split(maxsplit=5)[5:]
            if path and os.path.basename(path[0].strip()).startswith("libquonpeer.so"):
                return path[0].strip()
    return None


def main():
    relay = sys.argv[1]
    with tempfile.TemporaryDirectory() as directory:
        for _ in range(5):  # another program may take the probed port first
            port = free_udp_port()
            process = subprocess.Popen([relay, str(port)], cwd=directory, stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL)
            try:
                if listening(process, 10):
                    with quon_peer.Peer(f"127.0.0.1:{port}") as peer:
                        seconds = peer.ping(timeout=2)
                    print(f"module {os.path.dirname(quon_peer.__file__)}, library {quon_peer.library_version()}"
                          f" at {loaded_library()}, round trip {seconds * 1000:.3f} ms")
                    return 0
            finally:
                process.terminate()
                process.wait(5)
                process.stdout.close()
        print("quon-relay did not start", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
