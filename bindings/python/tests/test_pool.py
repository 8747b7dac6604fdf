"""Peer(pool=...) against two built quon-relay servers on loopback: the
region asked for, spilling over a full instance, the guest finding the
instance its code names, and the exceptions of a pool with no room, of one
with nobody there and of a map that does not parse. The pool's health check,
ping_pool() and python3 -m quon_peer ping --pool, against quon-peer's."""
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile
import unittest

import support

support.skip_when_sanitized()

import quon_peer  # noqa: E402  (after the skip: under the sanitizers the library cannot load)


def pool_map(near, far):
    return f"# two regions\nnear 127.0.0.1 {near.port}\nfar  127.0.0.1 {far.port}  # the other\n"


def fill(endpoint, count):
    peers = [quon_peer.Peer(endpoint) for _ in range(count)]
    for p in peers:
        p.host(timeout=10)
    return peers


class Refusals(unittest.TestCase):
    def test_maps_that_do_not_parse_raise_bad_pool_map_error_with_the_line(self):
        cases = [
            ("eu 127.0.0.1 7000\neu 127.0.0.1 7000-7001\n", "line 2"),
            ("# only a comment\n", "no instances"),
            ("eu 127.0.0.1\n", "line 1"),
            ("eu 127.0.0.1 70000\n", "line 1"),
        ]
        for text, says in cases:
            with self.subTest(map=text):
                with self.assertRaises(quon_peer.BadPoolMapError) as caught:
                    quon_peer.Peer(pool=text)
                self.assertIn(says, str(caught.exception))
                self.assertIsInstance(caught.exception, ValueError)

    def test_a_pool_file_that_cannot_be_read_raises_bad_pool_map_error(self):
        with tempfile.TemporaryDirectory() as d:
            with self.assertRaises(quon_peer.BadPoolMapError) as caught:
                quon_peer.Peer(pool_file=os.path.join(d, "missing.map"))
            self.assertIn("missing.map: No such file or directory", str(caught.exception))
        with self.assertRaises(quon_peer.BadPoolMapError) as caught:
            quon_peer.Peer(pool_file="no-such-pool.map")
        self.assertEqual(str(caught.exception), "cannot read the pool map no-such-pool.map: No such file or directory")

    def test_arguments_that_do_not_fit_raise_bad_input_error(self):
        cases = [
            ({}, "give one of"),
            ({"server": "127.0.0.1:7000", "pool": "127.0.0.1:7000"}, "not server and pool"),
            ({"server": "127.0.0.1:7000", "region": "eu"}, "region"),
            ({"pool": "eu 127.0.0.1 7000-7001\n", "region": "mars"}, '"mars"'),
            ({"pool": 7000}, "pool must be a str"),
        ]
        for kwargs, says in cases:
            with self.subTest(**{k: repr(v) for k, v in kwargs.items()}):
                with self.assertRaises(quon_peer.BadInputError) as caught:
                    quon_peer.Peer(**kwargs)
                self.assertIn(says, str(caught.exception))

    def test_no_instance_answering_raises_no_instance_answered_error(self):
        with support.SilentServer() as a, support.SilentServer() as b:
            text = f"x {a.endpoint.split(':')[0]} {a.endpoint.split(':')[1]}\n" \
                   f"y {b.endpoint.split(':')[0]} {b.endpoint.split(':')[1]}\n"
            with quon_peer.Peer(pool=text) as p:
                with self.assertRaises(quon_peer.NoInstanceAnsweredError) as caught:
                    p.host(timeout=30)
                self.assertIn("did not answer", str(caught.exception))
                self.assertIn("outgoing UDP to the pool's ports may be blocked", str(caught.exception))
                self.assertEqual(p.last_hosting, quon_peer.HostingReport(None, None, tries=2, refused=0, silent=2))


class PoolOfOne(unittest.TestCase):
    def test_a_host_and_port_is_a_pool_of_one_as_a_file_or_in_place_of_one(self):
        with support.Relay() as relay, tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "one.map")
            with open(path, "w", newline="") as f:
                f.write(relay.endpoint + "\r\n")
            for given in (relay.endpoint, path):
                with self.subTest(pool_file=given):
                    with quon_peer.Peer(pool_file=given) as p:
                        share = p.host(timeout=10)
                        self.assertEqual(len(share), 15)  # a single server's code: no instance part
                        self.assertEqual(p.server, relay.endpoint)


class TwoInstances(unittest.TestCase):
    def test_host_and_guest_meet_on_the_instance_the_code_names(self):
        with support.Relay() as near, support.Relay() as far, tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "pool.map")
            with open(path, "w") as f:
                f.write(pool_map(near, far))
            holders = []
            try:
                # The region asked for: instance 1, whose codes begin "3-".
                with quon_peer.Peer(pool_file=path, region="far") as p:
                    self.assertEqual(p.last_hosting, quon_peer.HostingReport(None, None, 0, 0, 0))
                    self.assertTrue(p.host(timeout=10).startswith("3-"))
                    self.assertEqual(p.server, far.endpoint)
                    self.assertEqual(p.last_hosting, quon_peer.HostingReport(1, "far", tries=1, refused=0, silent=0))

                # near full: the nearest region or not, hosting ends on far.
                holders += fill(near.endpoint, 8)
                with quon_peer.Peer(pool_file=path) as host, quon_peer.Peer(pool=pool_map(near, far)) as guest:
                    share = host.host(timeout=10)
                    self.assertTrue(share.startswith("3-"), share)
                    self.assertEqual(host.server, far.endpoint)
                    # near first (its MAXCN counted) or far first, as the round trips fell.
                    report = host.last_hosting
                    self.assertEqual((report.instance, report.region, report.silent), (1, "far", 0))
                    self.assertIn(report.tries, (1, 2))
                    self.assertEqual(report.refused, report.tries - 1)
                    with concurrent.futures.ThreadPoolExecutor(1) as threads:
                        waiting = threads.submit(host.wait_for_partner, timeout=10)
                        guest.join(share.lower().replace("-", " "), timeout=10)
                        waiting.result(timeout=30)
                    self.assertEqual(guest.server, far.endpoint)
                    guest.send(b"through the pool")
                    self.assertEqual(host.receive(timeout=5), b"through the pool")
                    host.send(b"and back")
                    self.assertEqual(guest.receive(timeout=5), b"and back")

                    # far holds this session, the code its guest hosted to
                    # move the relay path to, and the first one hosted there
                    # (codes lapse on their own): five more fill it.
                    holders += fill(far.endpoint, 5)
                    with quon_peer.Peer(pool_file=path) as late:
                        with self.assertRaises(quon_peer.PoolFullError) as caught:
                            late.host(timeout=30)
                        self.assertIn("full", str(caught.exception))
                        self.assertEqual(late.last_hosting, quon_peer.HostingReport(None, None, 2, 2, 0))
            finally:
                for p in holders:
                    p.close()


class PoolPing(unittest.TestCase):
    def test_every_instance_in_map_order_the_silent_one_asked_again(self):
        with support.Relay() as near, support.Relay() as far, support.SilentServer() as silent:
            host, port = silent.endpoint.split(":")
            text = pool_map(near, far) + f"far {host} {port}\n"
            with quon_peer.Peer(pool=text) as p:
                results = p.ping_pool(timeout=0.3)
        self.assertEqual([r.instance for r in results], [0, 1, 2])
        self.assertEqual([r.region for r in results], ["near", "far", "far"])
        self.assertEqual([r.endpoint for r in results], [near.endpoint, far.endpoint, silent.endpoint])
        self.assertEqual([r.answered for r in results], [True, True, False])
        self.assertEqual([(r.sent, r.received, r.asked_again) for r in results], [(1, 1, 0), (1, 1, 0), (3, 0, 2)])
        self.assertGreater(results[0].avg_ms, 0)
        self.assertEqual(results[2].avg_ms, 0)
        self.assertIsNone(results[2].error)

    def test_the_command_prints_what_quon_peer_prints(self):
        with support.Relay() as near, support.Relay() as far, support.SilentServer() as silent, \
                tempfile.TemporaryDirectory() as d:
            host, port = silent.endpoint.split(":")
            healthy = os.path.join(d, "healthy.map")
            with open(healthy, "w") as f:
                f.write(pool_map(near, far))
            one_down = os.path.join(d, "down.map")
            with open(one_down, "w") as f:
                f.write(pool_map(near, far) + f"far {host} {port}\n")
            runs = {}
            for name, path in (("healthy", healthy), ("down", one_down)):
                args = ["ping", "--pool", path, "-W", "0.3"]
                runs[name] = (
                    subprocess.run([sys.executable, "-m", "quon_peer", *args], capture_output=True, text=True, timeout=60),
                    subprocess.run([os.environ["QUON_PEER"], *args], capture_output=True, text=True, timeout=60))

        def shape(text):
            return re.sub(r"\d+\.\d{3} ms", "T ms", text)
        for name, (python, tool) in runs.items():
            with self.subTest(name):
                self.assertEqual(python.returncode, tool.returncode, python.stderr + tool.stderr)
                self.assertEqual(shape(python.stdout), shape(tool.stdout))
                self.assertEqual(python.stderr.replace("quon_peer:", "quon-peer:"), tool.stderr)
        healthy_run, down_run = runs["healthy"][0], runs["down"][0]
        self.assertEqual(healthy_run.returncode, 0, healthy_run.stderr)
        self.assertIn("2 instances in 2 regions", healthy_run.stdout)
        self.assertIn(f"instance 1  far   {far.endpoint}  ", healthy_run.stdout)
        self.assertEqual(down_run.returncode, 1)
        self.assertIn(f"instance 2  far   {silent.endpoint}  no answer\n", down_run.stdout)
        self.assertIn("--- 2 of 3 instances answered\n--- asked 1 instances again: 0 answered\n", down_run.stdout)
        self.assertIn("1 of 3 instances did not answer", down_run.stderr)

    def test_a_map_that_cannot_be_read_is_bad_use(self):
        with tempfile.TemporaryDirectory() as d:
            done = subprocess.run([sys.executable, "-m", "quon_peer", "ping", "--pool", os.path.join(d, "none.map")],
                                  capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 2)
        self.assertIn("none.map", done.stderr)


if __name__ == "__main__":
    unittest.main()
