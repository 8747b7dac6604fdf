"""The Python module against the built quon-relay on loopback: two processes
exchange datagrams, every refusal raises its own class, and
python3 -m quon_peer ping behaves like quon-peer ping."""
import concurrent.futures
import os
import re
import subprocess
import sys
import unittest

import support

support.skip_when_sanitized()

import quon_peer  # noqa: E402  (after the skip: under the sanitizers the library cannot load)

HERE = os.path.dirname(os.path.abspath(__file__))


def python(*args, **kwargs):
    return subprocess.Popen([sys.executable, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)


class TwoProcesses(unittest.TestCase):
    def test_host_and_guest_exchange_datagrams_both_ways(self):
        for direct in (False, True):
            with self.subTest(direct=direct), support.Relay() as relay:
                host = python(os.path.join(HERE, "peer_process.py"), "host", relay.endpoint)
                line = support.read_line_with(host.stdout, "share ", 15)
                self.assertIsNotNone(line, "the host printed no code")
                share = line.split()[1]
                args = ["join", relay.endpoint, share] + (["direct"] if direct else [])
                guest = python(os.path.join(HERE, "peer_process.py"), *args)
                guest_out, guest_err = guest.communicate(timeout=60)
                host_out, host_err = host.communicate(timeout=60)
                self.assertEqual(guest.returncode, 0, guest_out + guest_err)
                self.assertEqual(host.returncode, 0, host_out + host_err)
                self.assertIn(b"path direct" if direct else b"path relay", guest_out)


class Refusals(unittest.TestCase):
    def test_unknown_code_raises_unknown_code_error(self):
        with support.Relay() as relay, quon_peer.Peer(relay.endpoint) as p:
            with self.assertRaises(quon_peer.UnknownCodeError) as caught:
                p.join("acd-234-acdefghj", timeout=10)
            self.assertIn("NOKEY", str(caught.exception))
            self.assertEqual(caught.exception.status, 3)

    def test_ninth_host_raises_server_full_error(self):
        with support.Relay() as relay:
            peers = [quon_peer.Peer(relay.endpoint) for _ in range(9)]
            try:
                codes = [p.host(timeout=10) for p in peers[:8]]
                self.assertEqual(len(set(codes)), 8)
                with self.assertRaises(quon_peer.ServerFullError) as caught:
                    peers[8].host(timeout=10)
                self.assertIn("MAXCN:8", str(caught.exception))
            finally:
                for p in peers:
                    p.close()

    def test_wrong_secret_and_partner_left(self):
        with support.Relay() as relay, quon_peer.Peer(relay.endpoint) as host:
            share = host.host(timeout=10)
            wrong = share[:-1] + ("A" if share[-1] != "A" else "C")
            # The host answers only while it waits, so it waits in a thread
            # (the blocking calls release the GIL).
            with concurrent.futures.ThreadPoolExecutor(1) as pool:
                waiting = pool.submit(host.wait_for_partner, timeout=3)
                with quon_peer.Peer(relay.endpoint) as impostor:
                    # At the guest's 10 s confirm limit: a failed answer
                    # alone could be forged.
                    with self.assertRaises(quon_peer.AuthenticationError):
                        impostor.join(wrong, timeout=20)
                with self.assertRaises(quon_peer.PeerTimeoutError):
                    waiting.result(timeout=30)

                waiting = pool.submit(host.wait_for_partner, timeout=10)
                with quon_peer.Peer(relay.endpoint) as guest:
                    guest.join(share, timeout=10)
                    waiting.result(timeout=30)
                    guest.send("bye soon")  # text, as UTF-8
                    self.assertEqual(host.receive(timeout=5), b"bye soon")
                # Closed: the guest said bye.
                with self.assertRaises(quon_peer.PartnerLeftError):
                    host.receive(timeout=5)

    def test_silent_server(self):
        with support.SilentServer() as silent, quon_peer.Peer(silent.endpoint) as p:
            with self.assertRaises(quon_peer.PeerTimeoutError):
                p.ping(timeout=0.2)
            with self.assertRaises(TimeoutError):  # the standard class too
                p.host(timeout=0.2)
            # Without a timeout of its own the call ends after the retries.
            with self.assertRaises(quon_peer.NoServerAnswerError) as caught:
                p.host()
            self.assertIn("no answer", str(caught.exception))

    def test_bad_input_and_state(self):
        cases = [
            ("nonsense", quon_peer.BadInputError),
            ("127.0.0.1:0", quon_peer.BadInputError),
            ("no-such-host.invalid:7000", quon_peer.NameResolutionError),
        ]
        for server, error in cases:
            with self.subTest(server=server), self.assertRaises(error):
                quon_peer.Peer(server)
        with self.assertRaises(ValueError):  # BadInputError is a ValueError too
            quon_peer.Peer(7000)
        with support.SilentServer() as silent, quon_peer.Peer(silent.endpoint) as p:
            with self.assertRaises(quon_peer.BadStateError):
                p.send(b"before any session")
            with self.assertRaises(quon_peer.BadStateError):  # text goes as UTF-8: it reaches the session
                p.send("before any session")
            with self.assertRaisesRegex(TypeError, "send takes bytes, a bytes-like object or str, not int"):
                p.send(42)
            with self.assertRaises(quon_peer.BadStateError):
                p.wait_for_partner(timeout=0)
            with self.assertRaises(quon_peer.BadInputError):
                p.join("not a code")
            self.assertEqual(p.next_deadline(), None)
            self.assertIsNone(p.next_event())
        with self.assertRaises(quon_peer.BadStateError):
            p.ping()  # closed

    def test_every_error_class_is_a_peer_error_with_its_status(self):
        classes = [getattr(quon_peer, name) for name in quon_peer.__all__ if name.endswith("Error")]
        self.assertEqual(len(classes), 20)
        # 16 (INTERRUPTED) is never raised; 17 is GUESSING_SUSPECTED; 18 to 20 are the pool's.
        self.assertEqual(sorted(c.status for c in classes[1:]), list(range(1, 16)) + [17, 18, 19, 20])
        for c in classes:
            self.assertTrue(issubclass(c, quon_peer.PeerError))


class PingCommand(unittest.TestCase):
    def run_ping(self, *args):
        return subprocess.run([sys.executable, "-m", "quon_peer", "ping", *args], capture_output=True, text=True,
                              timeout=60)

    def test_answers_and_summary_like_quon_peer(self):
        with support.Relay() as relay:
            done = self.run_ping(relay.endpoint, "-c", "3", "-i", "0.05")
            tool = subprocess.run([os.environ["QUON_PEER"], "ping", relay.endpoint, "-c", "3", "-i", "0.05"],
                                  capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(tool.returncode, 0, tool.stderr)
        # The same lines but for the times.
        def shape(text):
            return re.sub(r"\d+\.\d{3}", "T", text)
        self.assertEqual(shape(done.stdout), shape(tool.stdout))
        self.assertRegex(done.stdout, r"RPONG from 127\.0\.0\.1:\d+: seq=2 time=\d+\.\d{3} ms")

    def test_attached_values_and_a_reader_that_goes_away(self):
        with support.Relay() as relay:
            done = self.run_ping(relay.endpoint, "-c2", "-i0.05", "-W2")
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertIn("2 requests sent", done.stdout)
            # ping ... | head -1: the pipe closes after the first line.
            process = subprocess.Popen([sys.executable, "-m", "quon_peer", "ping", relay.endpoint, "-c", "50",
                                        "-i", "0.01"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            first = process.stdout.readline()
            process.stdout.close()
            _, errors = process.communicate(timeout=60)
        self.assertTrue(first.startswith(b"PING "), first)
        self.assertNotIn(b"Traceback", errors)
        self.assertEqual(errors, b"")

    def test_exit_status_for_no_answer_and_bad_use(self):
        with support.SilentServer() as silent:
            done = self.run_ping(silent.endpoint, "-c", "1", "-W", "0.1")
        self.assertEqual(done.returncode, 1)
        self.assertIn("0 answers received, 100.0% loss", done.stdout)
        self.assertIn("no answer from the server at", done.stderr)
        for args in (["127.0.0.1"], ["127.0.0.1:7000", "-c", "0"], ["127.0.0.1:7000", "-x"], []):
            with self.subTest(args=args):
                self.assertEqual(self.run_ping(*args).returncode, 2)
        self.assertEqual(self.run_ping("no-such-host.invalid:7000").returncode, 1)


if __name__ == "__main__":
    unittest.main()
