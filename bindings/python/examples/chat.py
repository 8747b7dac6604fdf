#!/usr/bin/env python3
"""A two-sided chat over quon-relay: each line typed goes to the partner,
each line of the partner's is printed.

    chat.py HOST:PORT                  host: prints the code for the partner
    chat.py HOST:PORT CODE [--direct]  join the partner's session
"""
import os
import selectors
import signal
import sys

import quon_peer


def main(args):
    if not 1 <= len(args) <= 3 or (len(args) == 3 and args[2] != "--direct"):
        print(__doc__, file=sys.stderr)
        return 2
    # SIGTERM leaves like Ctrl-C does, through the with block that says bye.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    try:
        with quon_peer.Peer(args[0]) as peer:
            if len(args) == 1:
                print("code:", peer.host(), file=sys.stderr, flush=True)
                peer.wait_for_partner()
            else:
                peer.join(args[1], direct=len(args) == 3)
            print("connected", file=sys.stderr, flush=True)

            # One loop for both sides: standard input and the peer's socket.
            # A regular file or /dev/null cannot be watched (epoll refuses
            # them), but it is always ready: it is read a line a turn.
            loop = selectors.DefaultSelector()
            stdin = sys.stdin.fileno()
            try:
                loop.register(stdin, selectors.EVENT_READ)
                watched = True
            except PermissionError:
                watched = False
            loop.register(peer, selectors.EVENT_READ)
            while True:
                # Drain first: waiting for the partner may have queued its
                # first lines, or its bye, already.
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
                ready = loop.select(peer.next_deadline() if watched else 0)
                if not watched or any(key.fileobj == stdin for key, _ in ready):
                    if watched:
                        line = os.read(stdin, quon_peer.MAX_DATAGRAM)
                    else:
                        line = sys.stdin.buffer.readline(quon_peer.MAX_DATAGRAM)
                    if not line:  # end of input: the lines sent arrive before the bye
                        try:
                            peer.wait_until_acknowledged(timeout=5)
                        except quon_peer.PeerError:
                            pass
                        return 0
                    peer.send(line)
    except quon_peer.PeerError as e:
        print(f"chat: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        # Leaving the with block said bye: the partner hears "partner left".
        print("interrupted", file=sys.stderr, flush=True)
        return 130


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
