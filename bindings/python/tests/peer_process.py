"""One side of a session, run as its own process by the tests.

    peer_process.py host SERVER             prints "share CODE", then talks
    peer_process.py join SERVER CODE [direct]

Each side sends "from <side> N" for N in 0..2 and expects the other side's
three messages; the guest also reports its path. Exit 0 when all arrived.
"""
import sys

import quon_peer


def main(role, server, share=None, direct=False):
    with quon_peer.Peer(server) as p:
        if role == "host":
            print("share", p.host(timeout=10), flush=True)
            p.wait_for_partner(timeout=30)
            other = "guest"
        else:
            p.join(share, direct=direct, timeout=30)
            other = "host"
        expected = [f"from {other} {n}".encode() for n in range(3)]
        got = []
        # Punching takes a few round trips; the host keeps answering while it
        # waits for the guest's datagrams. Bounded: 50 waits of 0.1 s.
        for _ in range(50 if direct else 0):
            if p.path == "direct":
                break
            data = p.receive(timeout=0.1)
            if data is not None:
                got.append(data)
        me = "host" if role == "host" else "guest"
        for n in range(3):
            p.send(f"from {me} {n}".encode())
        # Bounded: at most 20 waits of up to a second.
        for _ in range(20):
            if len(got) == len(expected):
                break
            data = p.receive(timeout=1)
            if data is not None:
                got.append(data)
        print("path", p.path, flush=True)
        # Reliable messages leave as the pacing allows: ours all arrive
        # before the bye. A partner that left got them already (it leaves
        # once it has ours), maybe before its last acknowledgement came.
        try:
            p.wait_until_acknowledged(timeout=10)
        except quon_peer.PartnerLeftError:
            pass
        if got != expected:
            print("got", got, flush=True)
            return 1
        return 0


if __name__ == "__main__":
    args = sys.argv[1:]
    sys.exit(main(args[0], args[1], *(args[2:3]), direct=args[3:4] == ["direct"]))
