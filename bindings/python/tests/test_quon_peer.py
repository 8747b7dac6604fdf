"""The Python module against the built quon-relay on loopback: two processes
exchange datagrams, every refusal raises its own class, and
python3 -m quon_peer ping behaves like quon-peer ping."""
import concurrent.futures
import ctypes
import os
import re
import select
import subprocess
import sys
import time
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
        self.assertEqual(len(classes), 21)
        # 16 (INTERRUPTED) is never raised; 17 is GUESSING_SUSPECTED; 18 to 20 are the pool's; 21 QUEUE_FULL.
        self.assertEqual(sorted(c.status for c in classes[1:]), list(range(1, 16)) + [17, 18, 19, 20, 21])
        for c in classes:
            self.assertTrue(issubclass(c, quon_peer.PeerError))


CHANNELS = [quon_peer.Delivery.RELIABLE_ORDERED, quon_peer.Delivery.RELIABLE_UNORDERED, "unreliable"]


def connected_pair(endpoint, pool):
    """A host and a guest with the three CHANNELS, connected through the relay."""
    host = quon_peer.Peer(endpoint, channels=CHANNELS)
    guest = quon_peer.Peer(endpoint, channels=CHANNELS, rate_limit=0)
    share = host.host(timeout=10)
    waiting = pool.submit(host.wait_for_partner, timeout=10)
    guest.join(share, timeout=10)
    waiting.result(timeout=30)
    return host, guest


def pump_until_done(peer, future, seconds=30):
    """Pumps peer (its acknowledgements) until future, a call of its partner in a thread, is done; its result."""
    deadline = time.monotonic() + seconds
    while not future.done() and time.monotonic() < deadline:
        select.select([peer.fileno()], [], [], 0.02)
        peer.pump()
    return future.result(timeout=1)


class Transport(unittest.TestCase):
    """Messages on channels between two peers of this process: each side
    answers (acknowledges) only while a call of its own runs, so the sender
    waits for its acknowledgements in a thread while the receiver receives."""

    def test_large_and_ordered_messages_on_their_channels_and_the_statistics(self):
        large = bytes(i * 7 % 251 for i in range(300_000))
        with support.Relay() as relay, concurrent.futures.ThreadPoolExecutor(1) as pool:
            host, guest = connected_pair(relay.endpoint, pool)
            with host, guest:
                host.send(large, channel=1)
                for n in range(50):
                    host.send(f"line {n}")  # channel 0
                acknowledged = pool.submit(host.wait_until_acknowledged, timeout=30)
                got = [guest.receive_message(timeout=30) for _ in range(51)]
                # Channel 1 is unordered: its message comes once whole, maybe after lines sent later.
                self.assertEqual([m for m in got if m.channel == 1], [quon_peer.Message(1, large)])
                self.assertEqual([m for m in got if m.channel != 1], [(0, f"line {n}".encode()) for n in range(50)])
                pump_until_done(guest, acknowledged)
                # By event, with its channel (loopback loses nothing).
                host.send(b"u" * quon_peer.MAX_DATAGRAM, channel=2)
                event = None
                for _ in range(50):
                    host.pump()
                    select.select([guest.fileno()], [], [], 0.1)
                    guest.pump()
                    event = guest.next_event()
                    while event is not None and event.kind != "data":
                        event = guest.next_event()
                    if event is not None:
                        break
                self.assertIsNotNone(event, "no data event came")
                self.assertEqual((event.channel, event.data), (2, b"u" * quon_peer.MAX_DATAGRAM))

                stats = host.statistics()
                self.assertGreater(stats.smoothed_round_trip, 0)
                self.assertLessEqual(stats.min_round_trip, stats.smoothed_round_trip)
                self.assertGreater(stats.bytes_sent, len(large))
                self.assertGreater(stats.packets_sent, 0)
                self.assertTrue(0 <= stats.loss_rate <= 1)
                self.assertEqual(stats.send_buffer_limit, 4 << 20)
                self.assertEqual([c.kind for c in stats.channels], [quon_peer.Delivery.RELIABLE_ORDERED,
                                                                    quon_peer.Delivery.RELIABLE_UNORDERED,
                                                                    quon_peer.Delivery.UNRELIABLE])
                self.assertEqual([(c.messages_sent, c.bytes_sent) for c in stats.channels],
                                 [(50, sum(len(f"line {n}") for n in range(50))), (1, len(large)),
                                  (1, quon_peer.MAX_DATAGRAM)])
                self.assertEqual(stats.channels[0].queued_messages, 0)
                self.assertEqual(guest.statistics().channels[1].bytes_received, len(large))

                # The struct's size check, through the C call itself.
                wrong = quon_peer._Stats(size=4)
                self.assertEqual(host._lib.quon_peer_statistics(host._handle, ctypes.byref(wrong)),
                                 quon_peer.BadInputError.status)

    def test_refusals(self):
        with support.Relay() as relay, concurrent.futures.ThreadPoolExecutor(1) as pool:
            with quon_peer.Peer(relay.endpoint) as p:
                for channels in ([], ["unreliable"], ["nonsense"], [0] * (quon_peer.MAX_CHANNELS + 1), [0, 9],
                                 [0, 1.5]):
                    with self.subTest(channels=channels), self.assertRaises(quon_peer.BadInputError):
                        p.set_channels(channels)
                with self.assertRaises(quon_peer.BadInputError):
                    p.set_rate_limit(-1)
                p.set_rate_limit(40_000)
                self.assertTrue(0 < p.statistics().send_rate <= 40_000)  # the pacer stays under the cap
                p.set_port_mapping(False)
                p.set_port_mapping(True)
                p.set_channels(["reliable_ordered", "unreliable_sequenced"])
                self.assertEqual([c.kind for c in p.statistics().channels],
                                 [quon_peer.Delivery.RELIABLE_ORDERED, quon_peer.Delivery.UNRELIABLE_SEQUENCED])
                p.host(timeout=10)
                with self.assertRaises(quon_peer.BadStateError):
                    p.set_channels(CHANNELS)
            host, guest = connected_pair(relay.endpoint, pool)
            with host, guest:
                cases = [
                    (3, 1),                                # a channel the table lacks
                    (quon_peer.MAX_CHANNELS, 1),
                    (-1, 1),
                    (2, quon_peer.MAX_DATAGRAM + 1),       # unreliable: one datagram at most
                    (0, quon_peer.MAX_MESSAGE + 1),
                    (1, quon_peer.MAX_MESSAGE + 1),
                    (2**40, 1),
                ]
                for channel, size in cases:
                    with self.subTest(channel=channel, size=size), self.assertRaises(quon_peer.BadInputError):
                        host.send(bytes(size), channel=channel)
                with self.assertRaises(quon_peer.BadInputError):
                    host.send(b"x", channel="1")
                # Nothing the partner did not acknowledge yet: no wait.
                host.wait_until_acknowledged(timeout=0)
                # Four mebibytes at most wait for acknowledgements; the guest is not pumped meanwhile.
                with self.assertRaises(quon_peer.QueueFullError):
                    for _ in range(8):
                        host.send(bytes(quon_peer.MAX_MESSAGE))
                with self.assertRaises(quon_peer.PeerTimeoutError):
                    host.wait_until_acknowledged(timeout=0)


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
