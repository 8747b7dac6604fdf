#!/usr/bin/env python3
"""A two-sided chat over quon-relay: each line typed goes to the partner,
each line of the partner's is printed.

    chat.py HOST:PORT                  host: prints the code for the partner
    chat.py HOST:PORT CODE [--direct]  join the partner's session
"""
import os
import selectors
import sys

import quon_peer


def main(args):
    if not 1 <= len(args) <= 3 or (len(args) == 3 and args[2] != "--direct"):
        print(__doc__, file=sys.stderr)
        return 2
    try:
        with quon_peer.Peer(args[0]) as peer:
            if len(args) == 1:
                print("code:", peer.host(), file=sys.stderr, flush=True)
                peer.wait_for_partner()
            else:
                peer.join(args[1], direct=len(args) == 3)
            print("connected", file=sys.stderr, flush=True)

            # One loop for both sides: standard input and the peer's socket.
            loop = selectors.DefaultSelector()
            loop.register(sys.stdin.fileno(), selectors.EVENT_READ)
            loop.register(peer, selectors.EVENT_READ)
            while True:
                for key, _ in loop.select(peer.next_deadline()):
                    if key.fileobj == sys.stdin.fileno():
                        line = os.read(sys.stdin.fileno(), quon_peer.MAX_DATAGRAM)
                        if not line:
                            return 0  # end of input
                        peer.send(line)
                peer.pump()
                while (event := peer.next_event()) is not None:
                    if event.kind == "data":
                        sys.stdout.buffer.write(event.data)
                        sys.stdout.flush()
                    elif event.kind == "failed" and isinstance(event.error, quon_peer.PartnerLeftError):
                        print("partner left", file=sys.stderr, flush=True)
                        return 0
                    elif event.kind == "failed":
                        raise event.error
    except quon_peer.PeerError as e:
        print(f"chat: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
