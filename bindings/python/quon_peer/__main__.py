"""python3 -m quon_peer ping HOST:PORT [-c COUNT] [-i INTERVAL] [-W TIMEOUT]
python3 -m quon_peer ping --pool FILE [-c COUNT] [-i INTERVAL] [-W TIMEOUT]

The health check of quon-peer ping, through the Python module: the same
output and exit status (0 when at least one answer came, 1 when none came or
the server cannot be reached, 2 for bad use). With --pool, the health check
of the whole pool, by the library's own pool ping, as quon-peer ping --pool
prints it: exit 0 when every instance answered.
"""

import math
import re
import signal
import sys
import time

import quon_peer

USAGE = """usage: python3 -m quon_peer ping HOST:PORT [-c COUNT] [-i INTERVAL] [-W TIMEOUT]
       python3 -m quon_peer ping --pool FILE [-c COUNT] [-i INTERVAL] [-W TIMEOUT]

Measures the round trip to the server with RPING, prints each answer and
a summary, and exits 0 when at least one answer came, 1 otherwise.

With --pool, pings every instance of the map and prints one line for each,
in map order: its number, region, address and round trip, or "no answer".
Requests are paced so that answers are not lost, and an instance that
answered none is asked again, twice at most, before it counts as down.
Exits 0 when every instance answered, 1 otherwise: a health check for the
whole pool.

  --pool FILE  ping every instance of this pool map
  -c COUNT     requests to send (default 4; 1 to each instance of a pool)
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
    options = {"count": None, "interval": 1.0, "timeout": 2.0, "server": None, "pool": None}
    positional = []
    rest = iter(args[1:])
    for a in rest:
        if a in ("--help", "-h"):
            return None
        if a == "--pool" or a.startswith("--pool="):
            value = a[len("--pool="):] if a.startswith("--pool=") else next(rest, None)
            if not value:
                raise UsageError("--pool wants the pool map's file")
            options["pool"] = value
            continue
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
    if options["pool"] is not None:
        if positional:
            raise UsageError(f'unexpected argument "{positional[0]}": --pool names the servers')
        options["count"] = options["count"] or 1
        return options
    if not positional:
        raise UsageError("missing HOST:PORT of the server")
    if len(positional) > 1:
        raise UsageError(f'unexpected argument "{positional[1]}"')
    options["server"] = positional[0]
    options["count"] = options["count"] or 4
    return options


def open_peer(*args, **kwargs):
    """(the Peer, None), or (None, the exit status) once it said why none opened."""
    try:
        return quon_peer.Peer(*args, **kwargs), None
    except (quon_peer.BadInputError, quon_peer.BadPoolMapError) as e:
        say(str(e))
        say("try 'python3 -m quon_peer --help'")
        return None, EXIT_USAGE
    except quon_peer.PeerError as e:
        say(str(e))
        return None, EXIT_FAILURE


def ping(o):
    peer, status = open_peer(o["server"])
    if peer is None:
        return status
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


def ping_pool(o):
    """One line per instance, in map order, as quon-peer ping --pool prints them."""
    peer, status = open_peer(pool_file=o["pool"])
    if peer is None:
        return status
    with peer:
        try:
            results = peer.ping_pool(count=o["count"], interval=o["interval"], timeout=o["timeout"])
        except quon_peer.PeerError as e:
            say(str(e))
            return EXIT_FAILURE
    regions = list(dict.fromkeys(r.region for r in results))
    print(f"PING pool {o['pool']}: {len(results)} instances in {len(regions)} regions")
    region_width = max(len(r.region) for r in results)
    address_width = max(len(r.endpoint) for r in results)
    down = asked_again = answered_again = 0
    for r in results:
        if r.error is not None:
            outcome = f"no answer ({r.error})"
        elif not r.answered:
            outcome = "no answer"
        else:
            outcome = f"{r.avg_ms:.3f} ms"
            if r.received < r.sent:
                outcome += f" ({r.received} of {r.sent} answered)"
        down += not r.answered
        if r.asked_again:
            asked_again += 1
            answered_again += r.answered
        print(f"instance {r.instance}  {r.region:<{region_width}}  {r.endpoint:<{address_width}}  {outcome}")
    print(f"--- {len(results) - down} of {len(results)} instances answered")
    if asked_again:
        print(f"--- asked {asked_again} instances again: {answered_again} answered")
    sys.stdout.flush()
    if down:
        say(f"{down} of {len(results)} instances did not answer")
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
        return ping_pool(options) if options["pool"] is not None else ping(options)
    except ImportError as e:
        say(str(e))
        return EXIT_FAILURE


if __name__ == "__main__":
    # Like any command-line tool, end quietly when the reader of the output
    # goes away (ping ... | head -1).
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(main())
