"""The chat examples, in C and in Python, talk to each other
through the built quon-relay: a line typed on one side is printed on the
other, both ways, and end of input ends each side with status 0."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

import support

HERE = os.path.dirname(os.path.abspath(__file__))
CHAT_PY = [sys.executable, os.path.join(HERE, "..", "examples", "chat.py")]
SANITIZED = os.environ.get("QUON_SANITIZED") == "1"


def chat_c():
    return [os.environ["QUON_CHAT_C"]]


def start(command, *args):
    return subprocess.Popen(command + list(args), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


def stop(process):
    if process is not None:
        if process.poll() is None:
            process.kill()
            process.wait()
        for stream in (process.stdin, process.stdout, process.stderr):
            if stream is not None:
                stream.close()


class Chat(unittest.TestCase):
    def converse(self, host_command, guest_command, direct):
        with support.Relay() as relay:
            host = start(host_command, relay.endpoint)
            guest = None
            try:
                line = support.read_line_with(host.stderr, "code: ", 15)
                self.assertIsNotNone(line, "the host printed no code")
                code = line.split("code: ")[1]
                guest = start(guest_command, relay.endpoint, code, *(["--direct"] if direct else []))
                for side in (host, guest):
                    self.assertIsNotNone(support.read_line_with(side.stderr, "connected", 15))
                guest.stdin.write(b"hi from the guest\n")
                guest.stdin.flush()
                self.assertEqual(support.read_line_with(host.stdout, "hi", 10), "hi from the guest")
                host.stdin.write(b"hello back\n")
                host.stdin.flush()
                self.assertEqual(support.read_line_with(guest.stdout, "hello", 10), "hello back")
                for side in (guest, host):
                    side.stdin.close()
                    self.assertEqual(side.wait(10), 0)
            finally:
                stop(host)
                stop(guest)

    @unittest.skipIf(SANITIZED, "the sanitizers' runtime was not found to preload into python3")
    def test_python_reads_standard_input_from_a_file_or_dev_null(self):
        # epoll cannot watch either: the chat reads them as they go.
        lines = os.path.join(self.tmp, "lines")
        with open(lines, "wb") as f:
            f.write(b"first line\nsecond line\n")
        for source in (lines, os.devnull):
            with self.subTest(source=source), support.Relay() as relay, open(source, "rb") as given:
                host = subprocess.Popen(CHAT_PY + [relay.endpoint], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
                guest = None
                try:
                    line = support.read_line_with(host.stderr, "code: ", 15)
                    self.assertIsNotNone(line, "the host printed no code")
                    guest = subprocess.Popen(CHAT_PY + [relay.endpoint, line.split("code: ")[1]], stdin=given,
                                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    # End of the file ends the guest, and its bye the host.
                    self.assertEqual(guest.wait(15), 0, guest.stderr.read())
                    self.assertIsNotNone(support.read_line_with(host.stderr, "partner left", 10))
                    self.assertEqual(host.wait(10), 0)
                    expected = b"first line\nsecond line\n" if source == lines else b""
                    self.assertEqual(host.stdout.read(), expected)
                finally:
                    stop(host)
                    stop(guest)

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="quon-chat-test-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def test_c_with_c(self):
        self.converse(chat_c(), chat_c(), direct=False)

    @unittest.skipIf(SANITIZED, "the sanitizers' runtime was not found to preload into python3")
    def test_python_with_python_direct(self):
        self.converse(CHAT_PY, CHAT_PY, direct=True)

    @unittest.skipIf(SANITIZED, "the sanitizers' runtime was not found to preload into python3")
    def test_c_host_python_guest(self):
        self.converse(chat_c(), CHAT_PY, direct=False)


def quon_peer_tool():
    return [os.environ["QUON_PEER"]]


class Interruption(unittest.TestCase):
    """SIGINT and SIGTERM say bye: the partner reports "partner left" and
    exits 0 at once, not after its 20 s of silence."""

    def interrupt_a_connected_side(self, host_command, guest_command, code_prefix, signal_number):
        with support.Relay() as relay:
            host = start(host_command, relay.endpoint)
            guest = None
            try:
                line = support.read_line_with(host.stderr, code_prefix, 15)
                self.assertIsNotNone(line, "the host printed no code")
                guest = start(guest_command, relay.endpoint, line.split(code_prefix)[1])
                for side in (host, guest):
                    self.assertIsNotNone(support.read_line_with(side.stderr, "connected", 15))
                guest.send_signal(signal_number)
                self.assertEqual(guest.wait(5), 128 + signal_number)
                self.assertIsNotNone(support.read_line_with(host.stderr, "partner left", 3))
                self.assertEqual(host.wait(5), 0)
            finally:
                stop(host)
                stop(guest)

    def test_quon_peer_says_bye(self):
        for signal_number in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=signal_number):
                self.interrupt_a_connected_side(quon_peer_tool() + ["host"], quon_peer_tool() + ["join"],
                                                "match code: ", signal_number)

    def test_c_chat_says_bye(self):
        self.interrupt_a_connected_side(chat_c(), chat_c(), "code: ", signal.SIGINT)

    @unittest.skipIf(SANITIZED, "the sanitizers' runtime was not found to preload into python3")
    def test_python_chat_says_bye(self):
        for signal_number in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=signal_number):
                self.interrupt_a_connected_side(CHAT_PY, CHAT_PY, "code: ", signal_number)

    def test_waiting_for_a_partner_ends_at_once(self):
        commands = [("C", chat_c())]
        if not SANITIZED:
            commands.append(("Python", CHAT_PY))
        for name, command in commands:
            with self.subTest(chat=name), support.Relay() as relay:
                host = start(command, relay.endpoint)
                try:
                    self.assertIsNotNone(support.read_line_with(host.stderr, "code: ", 15))
                    host.send_signal(signal.SIGINT)
                    self.assertEqual(host.wait(2), 130)
                    errors = host.stderr.read().decode()
                    self.assertNotIn("Traceback", errors)
                    self.assertIn("interrupted", errors)
                finally:
                    stop(host)


if __name__ == "__main__":
    unittest.main()
