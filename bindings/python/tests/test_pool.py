"""Peer(pool=...) against two built quon-relay servers on loopback: the
region asked for, spilling over a full instance, the guest finding the
instance its code names, and the exceptions of a pool with no room, of one
with nobody there and of a map that does not parse."""
import concurrent.futures
import os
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


if __name__ == "__main__":
    unittest.main()
