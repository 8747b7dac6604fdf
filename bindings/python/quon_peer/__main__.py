"""python3 -m quon_peer ping HOST:PORT [-c COUNT] [-i INTERVAL] [-W TIMEOUT]

The health check of quon-peer ping, through the Python module: the same
output and exit status (0 when at least one answer came, 1 when none came or
the server cannot be reached, 2 for bad use).
"""

import math
import re
import signal
import sys
import time

import quon_peer

USAGE = """usage: python3 -m quon_peer ping HOST:PORT [-c COUNT] [-i INTERVAL] [-W TIMEOUT]

Measures the round trip to the server with RPING, prints each answer and
a summary, and exits 0 when at least one answer came, 1 otherwise.

  -c COUNT     requests to send (default 4)
  -i INTERVAL  seconds between requests (default 1)
  -W TIMEOUT   seconds to wait for each answer (default 2)
"""

EXIT_FAILURE = 1
EXIT_USAGE = 2
_SECONDS = re.compile(r"(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?")


class UsageError(Exception):
    pass


def say(line):
    print(f"quon_peer: {line}", file=sys.stderr, flush=True)


def seconds(option, text):
    value = float(text) if _SECONDS.fullmatch(text) else math.nan
    if not math.isfinite(value) or value < 0 or value > 86400:
        raise UsageError(f'{option} wants seconds, got "{text}"')
    return value


def parse(args):
    if not args:
        raise UsageError("missing command (ping)")
    if args[0] in ("--help", "-h", "help"):
        return None
    if args[0] != "ping":
        raise UsageError(f'unknown command "{args[0]}"')
    options = {"count": 4, "interval": 1.0, "timeout": 2.0, "server": None}
    positional = []
    rest = iter(args[1:])
    for a in rest:
        if a in ("--help", "-h"):
            return None
        if len(a) > 2 and a[:2] in ("-c", "-i", "-W"):  # attached, as ping users type it: -c1
            a, value = a[:2], a[2:]
        elif a in ("-c", "-i", "-W"):
            value = next(rest, None)
        if a in ("-c", "-i", "-W"):
            if value is None:
                raise UsageError(f"{a} needs a value")
            if a == "-c":
                if not re.fullmatch(r"\d+", value) or not 1 <= int(value) <= 1000000:
                    raise UsageError(f'-c wants a count from 1 to 1000000, got "{value}"')
                options["count"] = int(value)
            else:
                s = seconds(a, value)
                if s < 0.01:
                    raise UsageError(f"{a} must be at least 0.01 seconds")
                options["interval" if a == "-i" else "timeout"] = s
        elif len(a) > 1 and a.startswith("-"):
            raise UsageError(f'unknown option "{a}" for ping')
        else:
            positional.append(a)
    if not positional:
        raise UsageError("missing HOST:PORT of the server")
    if len(positional) > 1:
        raise UsageError(f'unexpected argument "{positional[1]}"')
    options["server"] = positional[0]
    return options


def ping(o):
    try:
        peer = quon_peer.Peer(o["server"])
    except quon_peer.BadInputError as e:
        say(str(e))
        say("try 'python3 -m quon_peer --help'")
        return EXIT_USAGE
    except quon_peer.PeerError as e:
        say(str(e))
        return EXIT_FAILURE
    with peer:
        server = peer.server
        print(f"PING {server}", flush=True)
        round_trips = []
        start = time.monotonic()
        # One request at a time; each waits at most the timeout, so the
        # run ends after count requests.
        for sequence in range(o["count"]):
            delay = start + sequence * o["interval"] - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            try:
                rtt_ms = round(peer.ping(timeout=o["timeout"]) * 1e6) / 1000
            except quon_peer.PeerTimeoutError:
                continue
            except quon_peer.PeerError as e:
                say(str(e))
                return EXIT_FAILURE
            round_trips.append(rtt_ms)
            print(f"RPONG from {server}: seq={sequence} time={rtt_ms:.3f} ms", flush=True)
        sent, received = o["count"], len(round_trips)
        print(f"--- {server} ping statistics ---")
        print(f"{sent} requests sent, {received} answers received, {100.0 * (sent - received) / sent:.1f}% loss")
        if received:
            average = sum(round_trips) / received
            mdev = math.sqrt(max(0.0, sum(r * r for r in round_trips) / received - average * average))
            print(f"rtt min/avg/max/mdev = {min(round_trips):.3f}/{average:.3f}/{max(round_trips):.3f}/{mdev:.3f} ms")
        sys.stdout.flush()
        if not received:
            say(f"no answer from the server at {server}")
            return EXIT_FAILURE
        return 0


def main(argv=None):
    try:
        options = parse(sys.argv[1:] if argv is None else argv)
    except UsageError as e:
        say(str(e))
        say("try 'python3 -m quon_peer --help'")
        return EXIT_USAGE
    if options is None:
        print(USAGE, end="")
        return 0
    try:
        return ping(options)
    except ImportError as e:
        say(str(e))
        return EXIT_FAILURE


if __name__ == "__main__":
    # Like any command-line tool, end quietly when the reader of the output
    # goes away (ping ... | head -1).
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(main())
