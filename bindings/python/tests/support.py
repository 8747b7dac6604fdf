"""What the Python tests share: the built server on a free loopback port,
bounded waits, and a skip under the sanitizers."""
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77  # CTest's SKIP_RETURN_CODE for these tests


def skip_when_sanitized():
    # A library built with AddressSanitizer loads into python3 only with the
    # sanitizer's runtime preloaded; the build sets this when it found none.
    if os.environ.get("QUON_SANITIZED") == "1":
        print("skipped: libquonpeer is built with the sanitizers and their runtime was not found to preload",
              flush=True)
        sys.exit(SKIP)


def free_udp_port():
    with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        s.bind(("::", 0))
        return s.getsockname()[1]


class Relay:
    """The built quon-relay in a fresh directory; stopped by its pid."""

    def __init__(self):
        binary = os.environ["QUON_RELAY"]
        self.dir = tempfile.mkdtemp(prefix="quon-python-test-")
        for _ in range(5):  # another program may take the probed port first
            self.port = free_udp_port()
            self.process = subprocess.Popen([binary, str(self.port)], cwd=self.dir, stdout=subprocess.PIPE,
                                            stderr=subprocess.DEVNULL)
            if read_line_with(self.process.stdout, "Listening on", 10):
                self.endpoint = f"127.0.0.1:{self.port}"
                return
            self.stop()
        raise RuntimeError("quon-relay did not start")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(5)
        self.process.stdout.close()

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class SilentServer:
    """A UDP socket on loopback that takes datagrams and never answers."""

    def __init__(self):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind(("127.0.0.1", 0))
        self.endpoint = f"127.0.0.1:{self.socket.getsockname()[1]}"

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.socket.close()


def read_line_with(stream, needle, seconds):
    """Reads lines until one holds needle; None after seconds or at end of stream."""
    deadline = time.monotonic() + seconds
    pending = b""
    fd = stream.fileno()
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        chunk = os.read(fd, 4096)
        if not chunk:
            break
        pending += chunk
        *lines, pending = pending.split(b"\n")
        for line in lines:
            text = line.decode(errors="replace")
            if needle in text:
                return text
    return None
