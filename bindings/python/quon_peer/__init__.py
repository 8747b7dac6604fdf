"""Peers of a quon-relay server, from Python.

A thin layer over the C library libquonpeer, through ctypes; nothing beyond
the standard library. The library is looked for in this order: the path in
the environment variable QUON_PEER_LIBRARY; lib/ under QUON_PEER_PREFIX, the
prefix it was installed to; the installed library (the dynamic loader's
search, then lib/ under this Python's prefixes, /usr/local and /usr); the
build tree of the repository this package sits in.

    import quon_peer
    with quon_peer.Peer("relay.example.net:7000") as p:
        share = p.host()               # the code to give the partner
        p.wait_for_partner(timeout=120)
        p.send(b"hello")               # reliable ordered, on channel 0
        data = p.receive(timeout=5)    # bytes, or None when nothing came in time

Messages go on channels, each with a kind of delivery (Delivery): up to
MAX_MESSAGE bytes on a reliable channel, MAX_DATAGRAM on an unreliable one.
Without channels= a session has four: 0 reliable ordered, 1 reliable
unordered, 2 unreliable sequenced, 3 unreliable.

    with quon_peer.Peer("relay.example.net:7000",
                        channels=[Delivery.RELIABLE_ORDERED, Delivery.UNRELIABLE]) as p:
        ...
        p.send(position, channel=1)
        message = p.receive_message(timeout=5)  # Message(channel=1, data=b"...") or None
        p.statistics().smoothed_round_trip      # seconds

Many servers behind one share code (a pool): give the pool map instead of
the server, as text (pool=) or as the path of its file (pool_file=); both
peers use the same map. region= hosts in that region of the map; without it
the nearest region answers first:

    with quon_peer.Peer(pool_file="pool.map") as p:
        share = p.host()               # names the instance: "3-7QX2MA-QWERTYUI"
        print(p.last_hosting)          # HostingReport(instance=1, region='eu', tries=1, ...)

Failures raise PeerError; its subclass names the kind (ServerFullError for
MAXCN, UnknownCodeError for NOKEY, NoServerAnswerError, PeerTimeoutError,
PoolFullError, NoInstanceAnsweredError, BadPoolMapError, QueueFullError, ...).
Timeouts are in seconds; None waits until the session's own limits end the
call. The blocking calls release the GIL. A Peer may be used by one thread
at a time.
"""

import ctypes
import dataclasses
import enum
import time
import typing

from . import _constants as _c
from . import _library as _locate

__all__ = [
    "Peer", "Event", "HostingReport", "InstancePing", "library_version", "MAX_DATAGRAM",
    "MAX_MESSAGE", "MAX_CHANNELS", "Delivery", "Message", "Statistics", "ChannelStatistics",
    "PeerError", "PeerTimeoutError", "ServerFullError", "UnknownCodeError", "NoServerAnswerError",
    "NobodyJoinedError", "PartnerSilentError", "PartnerLeftError", "AuthenticationError", "GuessingSuspectedError",
    "BadInputError", "BadStateError", "NameResolutionError", "PeerSocketError", "BufferTooSmallError", "PeerMemoryError",
    "OtherPeerError", "PoolFullError", "NoInstanceAnsweredError", "BadPoolMapError", "QueueFullError",
]

# Every number below comes from quon_peer.h through _constants.py, which
# generate_constants.py writes from the header.

# The largest message on an unreliable channel (QUON_PEER_MAX_DATAGRAM): one
# datagram, which, sealed and with its headers, fills a 1200-byte UDP payload.
MAX_DATAGRAM = _c.MAX_DATAGRAM
# The largest message on a reliable channel (1 MiB), and the most channels.
MAX_MESSAGE = _c.MAX_MESSAGE
MAX_CHANNELS = _c.MAX_CHANNELS


class Delivery(enum.IntEnum):
    """How a channel delivers its messages."""
    RELIABLE_ORDERED = _c.RELIABLE_ORDERED      # each exactly once, in the order sent on its channel
    RELIABLE_UNORDERED = _c.RELIABLE_UNORDERED  # each exactly once, as soon as it is whole
    UNRELIABLE_SEQUENCED = _c.UNRELIABLE_SEQUENCED  # at most once; older than one delivered: dropped
    UNRELIABLE = _c.UNRELIABLE                  # at most once, as they arrive

# The library this module's declarations fit: the header's major version,
# which is also the library's soname version.
_MAJOR = _c.VERSION_MAJOR

_OK = _c.OK
_TIMEOUT = _c.TIMEOUT
_BUFFER_TOO_SMALL = _c.BUFFER_TOO_SMALL
_RELAY, _DIRECT = _c.RELAY, _c.DIRECT


class PeerError(Exception):
    """A failure of the peer library; .status is the C status code."""

    status = None

    def __init__(self, message, status=None):
        super().__init__(message)
        if status is not None:
            self.status = status


class PeerTimeoutError(PeerError, TimeoutError):
    """The call's own timeout passed (the session goes on)."""
    status = _c.TIMEOUT


class ServerFullError(PeerError):
    """The server holds its most sessions (MAXCN); try again later."""
    status = _c.SERVER_FULL


class UnknownCodeError(PeerError):
    """No live session has the code (NOKEY)."""
    status = _c.UNKNOWN_CODE


class NoServerAnswerError(PeerError):
    """Requests to the server went unanswered."""
    status = _c.NO_SERVER_ANSWER


class NobodyJoinedError(PeerError):
    """The code lapsed without a guest."""
    status = _c.NOBODY_JOINED


class PartnerSilentError(PeerError):
    """Nothing came from the partner within the silence limit."""
    status = _c.PARTNER_SILENT


class PartnerLeftError(PeerError):
    """The partner ended the session."""
    status = _c.PARTNER_LEFT


class AuthenticationError(PeerError):
    """The partner could not prove that it holds the share code's secret."""
    status = _c.AUTHENTICATION_FAILED


class GuessingSuspectedError(PeerError):
    """The host answered as many failed exchanges as one code allows: someone
    may be guessing the code; host again for a new one."""
    status = _c.GUESSING_SUSPECTED


class BadInputError(PeerError, ValueError):
    """A malformed argument: an address, a code, a datagram too long."""
    status = _c.BAD_INPUT


class BadStateError(PeerError):
    """The call does not fit the session's state (send before joining, ...)."""
    status = _c.BAD_STATE


class NameResolutionError(PeerError):
    """The server's name did not resolve."""
    status = _c.NAME_RESOLUTION


class PeerSocketError(PeerError):
    """The system refused a socket operation."""
    status = _c.SOCKET_ERROR


class BufferTooSmallError(PeerError):
    """A buffer was too small (handled inside this module)."""
    status = _c.BUFFER_TOO_SMALL


class PeerMemoryError(PeerError, MemoryError):
    status = _c.NO_MEMORY


class OtherPeerError(PeerError):
    status = _c.OTHER


class PoolFullError(PeerError):
    """Every instance of the pool that answered refused (MAXCN); try again later."""
    status = _c.POOL_FULL


class NoInstanceAnsweredError(PeerError):
    """No instance of the pool answered a host request in time."""
    status = _c.NO_INSTANCE_ANSWERED


class BadPoolMapError(PeerError, ValueError):
    """The pool map does not parse (the message names the line), or its file cannot be read."""
    status = _c.BAD_POOL_MAP


class QueueFullError(PeerError):
    """Reliable data waiting to be sent or acknowledged would pass the
    session's bound; nothing was sent: send again after a "writable" event."""
    status = _c.QUEUE_FULL


_ERRORS = {cls.status: cls for cls in (
    PeerTimeoutError, ServerFullError, UnknownCodeError, NoServerAnswerError, NobodyJoinedError,
    PartnerSilentError, PartnerLeftError, AuthenticationError, GuessingSuspectedError, BadInputError, BadStateError,
    NameResolutionError, PeerSocketError, BufferTooSmallError, PeerMemoryError, OtherPeerError,
    PoolFullError, NoInstanceAnsweredError, BadPoolMapError, QueueFullError)}


def _error(status, message):
    return _ERRORS.get(status, OtherPeerError)(message, status)


class _Event(ctypes.Structure):  # quon_peer_event_ex
    _fields_ = [
        ("size", ctypes.c_size_t),
        ("type", ctypes.c_int),
        ("status", ctypes.c_int),
        ("path", ctypes.c_int),
        ("channel", ctypes.c_int),
        ("round_trip_us", ctypes.c_int64),
        ("text_size", ctypes.c_size_t),
    ]


_u64, _i64, _double = ctypes.c_uint64, ctypes.c_int64, ctypes.c_double


class _Stats(ctypes.Structure):  # quon_peer_stats
    _fields_ = [
        ("size", ctypes.c_size_t),
        ("smoothed_round_trip_us", _i64), ("round_trip_variation_us", _i64), ("min_round_trip_us", _i64),
        ("loss_rate", _double),
        ("packets_sent", _u64), ("packets_received", _u64), ("packets_lost", _u64),
        ("retransmissions", _u64),
        ("bytes_sent", _u64), ("bytes_received", _u64),
        ("bytes_sent_per_second", _double), ("bytes_received_per_second", _double),
        ("messages_sent_per_second", _double), ("messages_received_per_second", _double),
        ("congestion_window", _u64),
        ("send_rate", _double),
        ("bytes_in_flight", _u64), ("queued_bytes", _u64), ("queued_messages", _u64), ("send_buffer_limit", _u64),
        ("channels", ctypes.c_int),
    ]


class _ChannelStats(ctypes.Structure):  # quon_peer_channel_stats
    _fields_ = [
        ("size", ctypes.c_size_t),
        ("kind", ctypes.c_int),
        ("messages_sent", _u64), ("messages_received", _u64),
        ("bytes_sent", _u64), ("bytes_received", _u64),
        ("messages_sent_per_second", _double), ("messages_received_per_second", _double),
        ("bytes_sent_per_second", _double), ("bytes_received_per_second", _double),
        ("retransmissions", _u64), ("dropped", _u64), ("queued_messages", _u64), ("queued_bytes", _u64),
    ]


class Message(typing.NamedTuple):
    """A message from the partner (Peer.receive_message): its channel and its bytes."""
    channel: int
    data: bytes


@dataclasses.dataclass(frozen=True)
class ChannelStatistics:
    """One channel's figures. Rates are over the last second or so;
    bytes are the application's. queued_*: reliable messages not yet
    acknowledged, unreliable ones not yet sent; dropped: unreliable
    sequenced messages that arrived older than one delivered."""
    kind: Delivery
    messages_sent: int
    messages_received: int
    bytes_sent: int
    bytes_received: int
    messages_sent_per_second: float
    messages_received_per_second: float
    bytes_sent_per_second: float
    bytes_received_per_second: float
    retransmissions: int
    dropped: int
    queued_messages: int
    queued_bytes: int


@dataclasses.dataclass(frozen=True)
class Statistics:
    """The transport's figures for the session (Peer.statistics()). Round
    trips in seconds (0 until measured); loss_rate 0 to 1 over the recent
    packets; bytes_* count transport packets before sealing; send_rate:
    bytes a second the pacer allows now; channels: a ChannelStatistics per
    channel, by number."""
    smoothed_round_trip: float
    round_trip_variation: float
    min_round_trip: float
    loss_rate: float
    packets_sent: int
    packets_received: int
    packets_lost: int
    retransmissions: int
    bytes_sent: int
    bytes_received: int
    bytes_sent_per_second: float
    bytes_received_per_second: float
    messages_sent_per_second: float
    messages_received_per_second: float
    congestion_window: int
    send_rate: float
    bytes_in_flight: int
    queued_bytes: int
    queued_messages: int
    send_buffer_limit: int
    channels: typing.Tuple[ChannelStatistics, ...]


class _HostingReport(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_size_t),
        ("instance", ctypes.c_int),
        ("region", ctypes.c_char_p),
        ("tries", ctypes.c_int),
        ("refused", ctypes.c_int),
        ("silent", ctypes.c_int),
    ]


class HostingReport(typing.NamedTuple):
    """What the last hosting in a pool did (Peer.last_hosting).

    instance: the number in the map of the instance that issued the code,
    region: its region; both None when none did (the hosting failed, none
    ran yet, or the peer is on one server). tries: host requests sent;
    refused: instances that answered MAXCN; silent: instances that did not
    answer in time, or whose host name did not resolve.
    """

    instance: typing.Optional[int]
    region: typing.Optional[str]
    tries: int
    refused: int
    silent: int

class _InstancePing(ctypes.Structure):
    _fields_ = [
        ("status", ctypes.c_int),
        ("sent", ctypes.c_int),
        ("received", ctypes.c_int),
        ("asked_again", ctypes.c_int),
        ("min_ms", ctypes.c_double),
        ("avg_ms", ctypes.c_double),
        ("max_ms", ctypes.c_double),
        ("mdev_ms", ctypes.c_double),
        ("region", ctypes.c_char_p),
        ("endpoint", ctypes.c_char_p),
        ("error", ctypes.c_char_p),
    ]


class InstancePing:
    """What ping_pool() found for one instance of the pool map.

    instance: its number; region, endpoint ("host:port" as the map names
    it); answered; sent, received (requests and answers, the ones asking
    again included); asked_again; min_ms, avg_ms, max_ms, mdev_ms (round
    trips, 0 when none came); error: the PeerError of why nothing could be
    sent to it (a host name that does not resolve, say), else None.
    """

    __slots__ = ("instance", "region", "endpoint", "answered", "sent", "received", "asked_again",
                 "min_ms", "avg_ms", "max_ms", "mdev_ms", "error")

    def __init__(self, instance, raw):
        self.instance = instance
        self.region = raw.region.decode(errors="replace")
        self.endpoint = raw.endpoint.decode(errors="replace")
        self.answered = raw.status == _OK
        self.sent, self.received, self.asked_again = raw.sent, raw.received, raw.asked_again
        self.min_ms, self.avg_ms, self.max_ms, self.mdev_ms = raw.min_ms, raw.avg_ms, raw.max_ms, raw.mdev_ms
        message = raw.error.decode(errors="replace") if raw.error else ""
        self.error = _error(raw.status, message) if message else None

    def __repr__(self):
        state = f"{self.avg_ms:.3f} ms" if self.answered else "no answer"
        return f"InstancePing({self.instance}, {self.region!r}, {self.endpoint!r}, {state})"


class Event:
    """What next_event() returns.

    kind: "hosted" (text: the code), "connected", "path" (path: "relay" or
    "direct"; text: the partner's or the server's address), "punch_gave_up",
    "data" (data: bytes; channel: the channel it came on), "pong"
    (round_trip: seconds), "failed" (error: the PeerError that ended the
    session), "writable" (a send refused with QueueFullError would find room
    now).
    """

    __slots__ = ("kind", "text", "data", "path", "round_trip", "error", "channel")

    def __init__(self, kind, text=None, data=None, path=None, round_trip=None, error=None, channel=None):
        self.kind, self.text, self.data, self.path = kind, text, data, path
        self.round_trip, self.error, self.channel = round_trip, error, channel

    def __repr__(self):
        fields = ", ".join(f"{n}={getattr(self, n)!r}" for n in self.__slots__[1:] if getattr(self, n) is not None)
        return f"Event({self.kind!r}{', ' if fields else ''}{fields})"


# Every event type of quon_peer.h but NONE, by name; the python.vocabulary
# test holds this to the header, so a new type fails it until it is named here.
_EVENT_KINDS = {
    _c.EVENT_HOSTED: "hosted",
    _c.EVENT_CONNECTED: "connected",
    _c.EVENT_PATH: "path",
    _c.EVENT_PUNCH_GAVE_UP: "punch_gave_up",
    _c.EVENT_DATA: "data",
    _c.EVENT_PONG: "pong",
    _c.EVENT_FAILED: "failed",
    _c.EVENT_WRITABLE: "writable",
}

_lib = None


def _declare(lib):
    c_int, c_size, c_char_p, c_void_p = ctypes.c_int, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_void_p
    p_size = ctypes.POINTER(c_size)
    signatures = {
        "quon_peer_version": (c_char_p, []),
        "quon_peer_status_text": (c_char_p, [c_int]),
        "quon_peer_open": (c_int, [c_char_p, ctypes.POINTER(c_void_p)]),
        "quon_peer_open_pool": (c_int, [c_char_p, c_char_p, ctypes.POINTER(c_void_p)]),
        "quon_peer_close": (None, [c_void_p]),
        "quon_peer_last_error": (c_char_p, [c_void_p]),
        "quon_peer_host": (c_int, [c_void_p, c_int, c_char_p, c_size, p_size]),
        "quon_peer_share_code": (c_int, [c_void_p, c_char_p, c_size, p_size]),
        "quon_peer_wait_for_partner": (c_int, [c_void_p, c_int]),
        "quon_peer_join": (c_int, [c_void_p, c_char_p, c_int, c_int]),
        "quon_peer_send": (c_int, [c_void_p, c_char_p, c_size]),
        "quon_peer_send_message": (c_int, [c_void_p, c_int, c_char_p, c_size]),
        "quon_peer_receive": (c_int, [c_void_p, c_void_p, c_size, p_size, c_int]),
        "quon_peer_receive_message": (c_int, [c_void_p, c_void_p, c_size, p_size, ctypes.POINTER(c_int), c_int]),
        "quon_peer_set_channels": (c_int, [c_void_p, ctypes.POINTER(c_int), c_size]),
        "quon_peer_set_rate_limit": (c_int, [c_void_p, ctypes.c_uint64]),
        "quon_peer_set_port_mapping": (c_int, [c_void_p, c_int]),
        "quon_peer_wait_until_acknowledged": (c_int, [c_void_p, c_int]),
        "quon_peer_statistics": (c_int, [c_void_p, ctypes.POINTER(_Stats)]),
        "quon_peer_channel_statistics": (c_int, [c_void_p, c_int, ctypes.POINTER(_ChannelStats)]),
        "quon_peer_ping": (c_int, [c_void_p, c_int, ctypes.POINTER(ctypes.c_int64)]),
        "quon_peer_ping_pool": (c_int, [c_void_p, c_int, c_int, c_int, ctypes.POINTER(_InstancePing), c_size, p_size]),
        "quon_peer_server": (c_int, [c_void_p, c_char_p, c_size, p_size]),
        "quon_peer_path": (c_int, [c_void_p, ctypes.POINTER(c_int)]),
        "quon_peer_fd": (c_int, [c_void_p, ctypes.POINTER(c_int)]),
        "quon_peer_next_deadline_ms": (c_int, [c_void_p, ctypes.POINTER(c_int)]),
        "quon_peer_pump": (c_int, [c_void_p]),
        "quon_peer_next_event_ex": (c_int, [c_void_p, ctypes.POINTER(_Event), c_char_p, c_size]),
        "quon_peer_last_hosting": (c_int, [c_void_p, ctypes.POINTER(_HostingReport)]),
    }
    for name, (restype, argtypes) in signatures.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes


def _library():
    global _lib
    if _lib is None:
        _lib = _locate.load(_MAJOR, _declare)
    return _lib


def library_version():
    """The version of the C library in use, e.g. "1.0.0"."""
    return _library().quon_peer_version().decode()


def _waiting(call, timeout):
    """Runs call(milliseconds) again, with what is left of timeout, while a
    signal interrupts it. Python runs the signal's handler in between, so
    Ctrl-C raises KeyboardInterrupt at once instead of after the wait."""
    deadline = None if timeout is None else time.monotonic() + float(timeout)
    while True:
        status = call(_milliseconds(None if deadline is None else max(0.0, deadline - time.monotonic())))
        if status != _c.INTERRUPTED:
            return status


def _milliseconds(timeout):
    """Seconds (or None: no limit) as the C interface's milliseconds."""
    if timeout is None:
        return -1
    ms = int(-(-float(timeout) * 1000 // 1))  # rounded up: a tiny timeout still waits a little
    return max(0, min(ms, 2**31 - 1))


class Peer:
    """A peer with its own UDP socket.

    Give exactly one of: server, "host:port"; pool, the text of a pool map
    (a plain "host:port" there is a pool of one); pool_file, the path of a
    pool map (or a "host:port" that names no file: a pool of one). region (with pool or pool_file) hosts in that region of the
    map; None picks the nearest. In a pool, host() tries instances until one
    issues a code (PoolFullError, NoInstanceAnsweredError when none does) and
    join() goes to the instance the code names; server is the chosen
    instance's address once host() or join() chose it.

    channels: the session's channels, a Delivery (or its name, say
    "unreliable") for each, channel 0 reliable ordered; None keeps the four
    of the library. rate_limit: bytes a second on the wire at most (see
    set_rate_limit). port_mapping: False does not ask the local router for
    a port mapping (see set_port_mapping).
    """

    def __init__(self, server=None, *, pool=None, pool_file=None, region=None, channels=None, rate_limit=None,
                 port_mapping=True):
        given = [name for name, value in (("server", server), ("pool", pool), ("pool_file", pool_file))
                 if value is not None]
        if len(given) != 1:
            raise BadInputError("give one of server, pool and pool_file" +
                                (f", not {' and '.join(given)}" if given else ""), _c.BAD_INPUT)
        if region is not None and server is not None:
            raise BadInputError("region chooses within a pool: give pool or pool_file", _c.BAD_INPUT)
        unreadable = None
        if pool_file is not None:
            try:
                with open(pool_file, encoding="utf-8") as f:
                    pool = f.read()
            except (OSError, UnicodeDecodeError) as e:
                reason = e.strerror if isinstance(e, OSError) and e.strerror else str(e)
                unreadable = BadPoolMapError(f"cannot read the pool map {pool_file}: {reason}", _c.BAD_POOL_MAP)
                # No such file: the argument may be the one server, HOST:PORT
                # (the library parses a lone word as nothing else).
                if not isinstance(e, FileNotFoundError) or not isinstance(pool_file, str) \
                        or not pool_file or any(c in pool_file for c in " \t\r\n#"):
                    raise unreadable from None
                pool = pool_file
        self._lib = _library()
        self._handle = None
        handle = ctypes.c_void_p()
        if server is not None:
            status = self._lib.quon_peer_open(_encoded(server, "server"), ctypes.byref(handle))
        else:
            status = self._lib.quon_peer_open_pool(_encoded(pool, "pool"),
                                                   None if region is None else _encoded(region, "region"),
                                                   ctypes.byref(handle))
        if status != _OK:
            message = self._lib.quon_peer_last_error(handle).decode(errors="replace")
            self._lib.quon_peer_close(handle)
            if unreadable is not None and status == _c.BAD_POOL_MAP:
                raise unreadable
            raise _error(status, message)
        self._handle = handle
        try:
            if channels is not None:
                self.set_channels(channels)
            if rate_limit is not None:
                self.set_rate_limit(rate_limit)
            if not port_mapping:
                self.set_port_mapping(False)
        except BaseException:
            self.close()
            raise

    def set_channels(self, channels):
        """The session's channels: a Delivery (or its name) for each, by
        number, 1 to MAX_CHANNELS of them, the first reliable ordered.
        Before host(), join() and fileno() (BadStateError after them)."""
        kinds = []
        for kind in channels:
            if isinstance(kind, str):
                try:
                    kind = Delivery[kind.upper()]
                except KeyError:
                    raise BadInputError(f"no kind of delivery is named {kind!r}", _c.BAD_INPUT) from None
            if isinstance(kind, bool) or not isinstance(kind, int):
                raise BadInputError(f"a channel is a Delivery, not {type(kind).__name__}", _c.BAD_INPUT)
            kinds.append(int(kind))
        array = (ctypes.c_int * max(1, len(kinds)))(*kinds)
        self._check(self._lib.quon_peer_set_channels(self._open(), array, len(kinds)))

    def set_rate_limit(self, bytes_per_second):
        """At most bytes_per_second bytes a second on the wire; 0: only
        congestion control limits the sending. Any time."""
        if isinstance(bytes_per_second, bool) or not isinstance(bytes_per_second, int) or bytes_per_second < 0:
            raise BadInputError("the rate limit is an int of bytes a second, at least 0", _c.BAD_INPUT)
        self._check(self._lib.quon_peer_set_rate_limit(self._open(), bytes_per_second))

    def set_port_mapping(self, ask_router):
        """Whether the peer asks the local router for a port mapping
        (NAT-PMP, then UPnP-IGD; the default) and offers the public address
        it maps to the partner as one more direct path. False stops asking
        and removes a mapping made. Any time; nothing in the Windows build."""
        self._check(self._lib.quon_peer_set_port_mapping(self._open(), 1 if ask_router else 0))

    def close(self):
        """Closes the socket; the Peer cannot be used afterwards. Closing twice is fine."""
        if self._handle is not None:
            self._lib.quon_peer_close(self._handle)
            self._handle = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        # At interpreter exit the module's globals may be gone already.
        if getattr(self, "_handle", None) is not None and getattr(self, "_lib", None) is not None:
            self.close()

    def _check(self, status):
        if status != _OK:
            raise _error(status, self._lib.quon_peer_last_error(self._open()).decode(errors="replace"))

    def _open(self):
        if self._handle is None:
            raise BadStateError("the peer is closed", _c.BAD_STATE)
        return self._handle

    def _text(self, call):
        """Runs call(buffer, size, needed) and returns the text it wrote, growing the buffer if needed."""
        size = 64
        for _ in range(3):
            buffer = ctypes.create_string_buffer(size)
            needed = ctypes.c_size_t(0)
            status = call(buffer, size, ctypes.byref(needed))
            if status == _BUFFER_TOO_SMALL and needed.value > size:
                size = needed.value
                continue
            self._check(status)
            text = buffer.value.decode()
            # It may hold the share code: the C buffer is wiped; the str is the caller's.
            ctypes.memset(buffer, 0, size)
            return text
        self._check(status)

    def host(self, timeout=None):
        """Opens a session; returns the code to give the partner."""
        handle = self._open()
        # Called again after a signal, host goes on waiting for the same request.
        code = self._text(lambda b, n, need: _waiting(lambda ms: self._lib.quon_peer_host(handle, ms, b, n, need),
                                                      timeout))
        return code

    @property
    def share_code(self):
        """The code of the session hosted or joined."""
        handle = self._open()
        return self._text(lambda b, n, need: self._lib.quon_peer_share_code(handle, b, n, need))

    @property
    def server(self):
        """The server's address as resolved, e.g. "203.0.113.1:7000"."""
        handle = self._open()
        return self._text(lambda b, n, need: self._lib.quon_peer_server(handle, b, n, need))

    @property
    def last_hosting(self):
        """A HostingReport of the last finished hosting in a pool: which instance
        and region, and how many tries (a failed one too, instance None)."""
        handle = self._open()
        report = _HostingReport(size=ctypes.sizeof(_HostingReport))
        self._check(self._lib.quon_peer_last_hosting(handle, ctypes.byref(report)))
        if report.instance < 0:
            return HostingReport(None, None, report.tries, report.refused, report.silent)
        return HostingReport(report.instance, report.region.decode(), report.tries, report.refused, report.silent)

    def wait_for_partner(self, timeout=None):
        """After host(): until a guest joined and answered; after join(): until the host answered."""
        handle = self._open()
        self._check(_waiting(lambda ms: self._lib.quon_peer_wait_for_partner(handle, ms), timeout))

    def join(self, share, direct=False, timeout=None):
        """Joins the session of share; with direct=True also tries a direct path to the partner."""
        mode = _DIRECT if direct else _RELAY
        handle = self._open()
        deadline = None if timeout is None else time.monotonic() + float(timeout)
        status = self._lib.quon_peer_join(handle, _encoded(share, "share"), mode, _milliseconds(timeout))
        if status == _c.INTERRUPTED:  # joined already: wait for the answer
            left = None if deadline is None else max(0.0, deadline - time.monotonic())
            status = _waiting(lambda ms: self._lib.quon_peer_wait_for_partner(handle, ms), left)
        self._check(status)

    def send(self, data, channel=0):
        """Sends a message to the partner on channel (0: reliable ordered):
        bytes-like, or str (sent as UTF-8); at most MAX_MESSAGE bytes on a
        reliable channel, MAX_DATAGRAM on an unreliable one. Never blocks;
        QueueFullError when too much reliable data waits to be acknowledged."""
        if isinstance(channel, bool) or not isinstance(channel, int):
            raise BadInputError(f"channel must be an int, not {type(channel).__name__}", _c.BAD_INPUT)
        if not -2**31 <= channel < 2**31:
            raise BadInputError(f"no channel {channel}", _c.BAD_INPUT)
        if isinstance(data, str):
            data = data.encode()
        else:
            try:
                data = bytes(memoryview(data))
            except TypeError:
                raise TypeError(f"send takes bytes, a bytes-like object or str, not {type(data).__name__}") from None
        self._check(self._lib.quon_peer_send_message(self._open(), channel, data, len(data)))

    def receive(self, timeout=None):
        """One message from the partner, on any channel, or None when none came within timeout seconds."""
        message = self.receive_message(timeout)
        return None if message is None else message.data

    def receive_message(self, timeout=None):
        """One Message (channel, data) from the partner, or None when none came within timeout seconds."""
        handle = self._open()
        size = ctypes.c_size_t(0)
        channel = ctypes.c_int(0)
        buffer = ctypes.create_string_buffer(2048)

        def receive(ms):
            return self._lib.quon_peer_receive_message(handle, buffer, len(buffer), ctypes.byref(size),
                                                       ctypes.byref(channel), ms)

        status = _waiting(receive, timeout)
        if status == _BUFFER_TOO_SMALL:
            buffer = ctypes.create_string_buffer(size.value)
            status = receive(0)
        if status == _TIMEOUT:
            return None
        self._check(status)
        return Message(channel.value, buffer.raw[: size.value])

    def wait_until_acknowledged(self, timeout=None):
        """Until the partner acknowledged every reliable message sent so far
        (before closing, say); PeerTimeoutError when timeout seconds passed
        first. Messages that arrive meanwhile wait for receive()."""
        handle = self._open()
        self._check(_waiting(lambda ms: self._lib.quon_peer_wait_until_acknowledged(handle, ms), timeout))

    def statistics(self):
        """The transport's figures now: a Statistics, with a ChannelStatistics per channel."""
        handle = self._open()
        raw = _Stats(size=ctypes.sizeof(_Stats))
        self._check(self._lib.quon_peer_statistics(handle, ctypes.byref(raw)))
        channels = []
        for number in range(raw.channels):
            c = _ChannelStats(size=ctypes.sizeof(_ChannelStats))
            self._check(self._lib.quon_peer_channel_statistics(handle, number, ctypes.byref(c)))
            channels.append(ChannelStatistics(**_fields_of(c, ChannelStatistics, kind=Delivery(c.kind))))
        return Statistics(**_fields_of(raw, Statistics, smoothed_round_trip=raw.smoothed_round_trip_us / 1e6,
                                       round_trip_variation=raw.round_trip_variation_us / 1e6,
                                       min_round_trip=raw.min_round_trip_us / 1e6, channels=tuple(channels)))

    def ping(self, timeout=2):
        """The round trip to the server in seconds; PeerTimeoutError when no answer came in time."""
        microseconds = ctypes.c_int64(0)
        handle = self._open()
        self._check(_waiting(lambda ms: self._lib.quon_peer_ping(handle, ms, ctypes.byref(microseconds)), timeout))
        return microseconds.value / 1e6

    def ping_pool(self, count=1, interval=1, timeout=2):
        """The health check of the whole pool map the Peer was opened on:
        pings every instance (count requests each, interval seconds apart,
        timeout seconds for each answer; an instance that answered none is
        asked again, twice at most, before it counts as down), paced so that
        a thousand instances answer without loss. A list of InstancePing in
        map order; raises only when the check cannot run."""
        handle = self._open()
        if isinstance(count, bool) or not isinstance(count, int) or count < 1:
            raise BadInputError("count must be an int of at least 1", _c.BAD_INPUT)
        for name, value in (("interval", interval), ("timeout", timeout)):
            if isinstance(value, bool) or not isinstance(value, (int, float)) or not value >= 0:
                raise BadInputError(f"{name} must be seconds, at least 0", _c.BAD_INPUT)
        instances = ctypes.c_size_t()
        status = self._lib.quon_peer_ping_pool(handle, count, 0, 0, None, 0, ctypes.byref(instances))
        if status not in (_OK, _BUFFER_TOO_SMALL):
            self._check(status)
        results = (_InstancePing * instances.value)()
        self._check(self._lib.quon_peer_ping_pool(handle, count, _milliseconds(interval), _milliseconds(timeout),
                                                  results, instances.value, ctypes.byref(instances)))
        return [InstancePing(i, raw) for i, raw in enumerate(results)]

    @property
    def path(self):
        """"relay" or "direct": the path datagrams to the partner take now."""
        path = ctypes.c_int(0)
        self._check(self._lib.quon_peer_path(self._open(), ctypes.byref(path)))
        return "direct" if path.value == _DIRECT else "relay"

    # Event-loop use: register fileno() for reading (selectors, asyncio's
    # add_reader), wake at least after next_deadline() seconds, then pump()
    # and take every next_event().

    def fileno(self):
        fd = ctypes.c_int(-1)
        self._check(self._lib.quon_peer_fd(self._open(), ctypes.byref(fd)))
        return fd.value

    def next_deadline(self):
        """Seconds until pump() must run even if nothing arrives; None when no timer runs."""
        ms = ctypes.c_int(-1)
        self._check(self._lib.quon_peer_next_deadline_ms(self._open(), ctypes.byref(ms)))
        return None if ms.value < 0 else ms.value / 1000

    def pump(self):
        self._check(self._lib.quon_peer_pump(self._open()))

    def next_event(self):
        """The oldest event, or None when none is waiting.

        An event of a type this module does not know (a newer library) raises
        OtherPeerError; the events after it are still there for the next call.
        """
        handle = self._open()
        event = _Event(size=ctypes.sizeof(_Event))
        buffer = ctypes.create_string_buffer(2048)
        status = self._lib.quon_peer_next_event_ex(handle, ctypes.byref(event), buffer, len(buffer))
        if status == _BUFFER_TOO_SMALL:
            buffer = ctypes.create_string_buffer(event.text_size)
            status = self._lib.quon_peer_next_event_ex(handle, ctypes.byref(event), buffer, len(buffer))
        self._check(status)
        if event.type == _c.EVENT_NONE:
            return None
        kind = _EVENT_KINDS.get(event.type)
        if kind is None:
            raise OtherPeerError(
                f"event type {event.type} is unknown to this module (library {self._lib.quon_peer_version().decode()}); "
                "later events are still waiting", _c.OTHER)
        raw = buffer.raw[: event.text_size]
        if kind == "data":
            return Event(kind, data=raw, channel=event.channel)
        if kind == "path":
            return Event(kind, text=raw.decode(), path="direct" if event.path == _DIRECT else "relay")
        if kind == "pong":
            return Event(kind, round_trip=event.round_trip_us / 1e6)
        if kind == "failed":
            message = raw.decode(errors="replace")
            return Event(kind, text=message, error=_error(event.status, message))
        return Event(kind, text=raw.decode() if raw else None)


def _fields_of(raw, cls, **given):
    """The fields of the dataclass cls: those given, the others read from the C struct raw by name."""
    return {f.name: given[f.name] if f.name in given else getattr(raw, f.name) for f in dataclasses.fields(cls)}


def _encoded(value, name):
    if not isinstance(value, str):
        raise BadInputError(f"{name} must be a str, not {type(value).__name__}", _c.BAD_INPUT)
    if "\0" in value:
        raise BadInputError(f"{name} contains a NUL character", _c.BAD_INPUT)
    return value.encode()
