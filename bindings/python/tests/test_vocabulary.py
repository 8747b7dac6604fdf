"""The module's statuses, event types, paths, datagram limit and version
against quon_peer.h itself (read here, not through the module), and an event
type the module does not know raising instead of ending the queue. Needs
neither the library nor a server."""
import ctypes
import os
import re
import unittest
from pathlib import Path

import generate_constants
import quon_peer
from quon_peer import _constants

HEADER = Path(os.environ.get("QUON_PEER_HEADER") or
              Path(__file__).resolve().parents[3] / "client" / "capi" / "include" / "quon" / "quon_peer.h")


def read_header():
    """(the #define values, [each enum as {name: value}]), QUON_PEER_ left out."""
    text = re.sub(r"/\*.*?\*/", "", HEADER.read_text(), flags=re.S)
    defines = {}
    for name, value in re.findall(r"^#define QUON_PEER_(\w+) +(\S+)$", text, flags=re.M):
        if value.isdigit():
            defines[name] = int(value)
        elif value.startswith('"'):
            defines[name] = value.strip('"')
    enums = [dict((n, int(v)) for n, v in re.findall(r"QUON_PEER_(\w+)\s*=\s*(\d+)", body))
             for body in re.findall(r"enum\s*\{([^}]*)\}", text)]
    return defines, enums


def enum_with(enums, member):
    [found] = [e for e in enums if member in e]
    return found


class AgainstTheHeader(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.defines, cls.enums = read_header()

    def test_every_constant_of_the_header_is_in_the_module_with_its_value(self):
        everything = dict(self.defines)
        for e in self.enums:
            everything.update(e)
        self.assertGreater(len(everything), 30)  # the header was read, not skipped
        module = {n: v for n, v in vars(_constants).items() if n.isupper()}
        self.assertEqual(module, everything)

    def test_limit_version_and_library_name(self):
        self.assertEqual(quon_peer.MAX_DATAGRAM, self.defines["MAX_DATAGRAM"])
        self.assertEqual(quon_peer._MAJOR, self.defines["VERSION_MAJOR"])
        self.assertEqual(quon_peer._locate.soname(quon_peer._MAJOR), f"libquonpeer.so.{self.defines['VERSION_MAJOR']}")
        self.assertEqual(self.defines["VERSION_STRING"], "{VERSION_MAJOR}.{VERSION_MINOR}.{VERSION_PATCH}".format(
            **self.defines))

    def test_each_failure_status_raises_its_own_class(self):
        statuses = enum_with(self.enums, "OK")
        classes = {
            "TIMEOUT": quon_peer.PeerTimeoutError,
            "SERVER_FULL": quon_peer.ServerFullError,
            "UNKNOWN_CODE": quon_peer.UnknownCodeError,
            "NO_SERVER_ANSWER": quon_peer.NoServerAnswerError,
            "NOBODY_JOINED": quon_peer.NobodyJoinedError,
            "PARTNER_SILENT": quon_peer.PartnerSilentError,
            "PARTNER_LEFT": quon_peer.PartnerLeftError,
            "AUTHENTICATION_FAILED": quon_peer.AuthenticationError,
            "GUESSING_SUSPECTED": quon_peer.GuessingSuspectedError,
            "BAD_INPUT": quon_peer.BadInputError,
            "BAD_STATE": quon_peer.BadStateError,
            "NAME_RESOLUTION": quon_peer.NameResolutionError,
            "SOCKET_ERROR": quon_peer.PeerSocketError,
            "BUFFER_TOO_SMALL": quon_peer.BufferTooSmallError,
            "NO_MEMORY": quon_peer.PeerMemoryError,
            "OTHER": quon_peer.OtherPeerError,
            "POOL_FULL": quon_peer.PoolFullError,
            "NO_INSTANCE_ANSWERED": quon_peer.NoInstanceAnsweredError,
            "BAD_POOL_MAP": quon_peer.BadPoolMapError,
            "QUEUE_FULL": quon_peer.QueueFullError,
        }
        # A status added to the header fails here until it has a class.
        # INTERRUPTED is never raised: the call is made again once Python
        # has run the signal's handler.
        self.assertEqual(set(statuses) - {"OK", "INTERRUPTED"}, set(classes))
        for name, cls in classes.items():
            with self.subTest(status=name):
                self.assertEqual(cls.status, statuses[name])
                error = quon_peer._error(statuses[name], "why")
                self.assertIs(type(error), cls)
                self.assertEqual(error.status, statuses[name])
        self.assertEqual(quon_peer._OK, statuses["OK"])

    def test_an_interrupted_call_is_made_again_with_what_is_left_of_its_timeout(self):
        given = []
        answers = iter([_constants.INTERRUPTED, _constants.INTERRUPTED, _constants.TIMEOUT])
        status = quon_peer._waiting(lambda ms: given.append(ms) or next(answers), 60)
        self.assertEqual(status, _constants.TIMEOUT)
        self.assertEqual(len(given), 3)
        self.assertTrue(all(0 < ms <= 60000 for ms in given), given)
        self.assertEqual(quon_peer._waiting(lambda ms: given.append(ms) or _constants.OK, None), _constants.OK)
        self.assertEqual(given[-1], -1)  # no limit stays no limit

    def test_each_event_type_has_its_kind(self):
        events = enum_with(self.enums, "EVENT_NONE")
        named = {v: n[len("EVENT_"):].lower() for n, v in events.items() if n != "EVENT_NONE"}
        # A type added to the header fails here until next_event knows it.
        self.assertEqual(quon_peer._EVENT_KINDS, named)
        self.assertNotIn(events["EVENT_NONE"], quon_peer._EVENT_KINDS)

    def test_paths(self):
        paths = enum_with(self.enums, "DIRECT")
        self.assertEqual((quon_peer._RELAY, quon_peer._DIRECT), (paths["RELAY"], paths["DIRECT"]))

    def test_the_structs_have_the_header_s_fields_in_its_order_and_types(self):
        # A field the binding misses or misplaces reads another's bytes.
        text = re.sub(r"/\*.*?\*/", "", HEADER.read_text(), flags=re.S)
        ctypes_of = {"size_t": ctypes.c_size_t, "int": ctypes.c_int, "int64_t": ctypes.c_int64,
                     "uint64_t": ctypes.c_uint64, "double": ctypes.c_double, "const char *": ctypes.c_char_p}
        structs = {
            "quon_peer_event_ex": quon_peer._Event,
            "quon_peer_stats": quon_peer._Stats,
            "quon_peer_channel_stats": quon_peer._ChannelStats,
            "quon_peer_hosting_report": quon_peer._HostingReport,
            "quon_peer_instance_ping": quon_peer._InstancePing,
        }
        for name, binding in structs.items():
            with self.subTest(struct=name):
                [body] = re.findall(r"typedef struct %s \{(.*?)\} %s;" % (name, name), text, flags=re.S)
                fields = []
                for declaration in filter(None, (d.strip() for d in body.split(";"))):
                    kind, names = re.match(r"((?:const )?\w+(?: \*)?)\s*(.*)", declaration).groups()
                    fields += [(n.strip(), ctypes_of[kind.strip()]) for n in names.split(",")]
                self.assertEqual([(n, t) for n, t in binding._fields_], fields)

    def test_delivery_kinds(self):
        kinds = enum_with(self.enums, "RELIABLE_ORDERED")
        self.assertEqual({k.name: k.value for k in quon_peer.Delivery}, kinds)

    def test_the_generated_file_is_what_the_header_gives_now(self):
        self.assertEqual(generate_constants.main([str(HEADER), "--check"]), 0,
                         "run bindings/python/generate_constants.py")


class Generator(unittest.TestCase):
    def test_reads_defines_and_enums_and_refuses_what_it_cannot_read(self):
        cases = [
            ('#define QUON_PEER_LIMIT 12\n/* QUON_PEER_GONE = 4, */\nenum {\n    QUON_PEER_A = 0, /* a */\n'
             '    QUON_PEER_B = 7\n};\n#define QUON_PEER_NAME "x.y"\n',
             [("LIMIT", "12"), ("A", "0"), ("B", "7"), ("NAME", '"x.y"')]),
            ("enum {\n    QUON_PEER_A = 1 << 2\n};\n", ValueError),
            ("enum {\n    QUON_PEER_A = 1,\n    QUON_PEER_B\n};\n", ValueError),
            ("#define QUON_PEER_A 1\nenum {\n    QUON_PEER_A = 2\n};\n", ValueError),
        ]
        for header, expected in cases:
            with self.subTest(header=header):
                if expected is ValueError:
                    with self.assertRaises(ValueError):
                        generate_constants.constants(header)
                else:
                    self.assertEqual(generate_constants.constants(header), expected)


    def test_writes_csharp_enums_by_their_first_member_and_refuses_an_unnamed_enum(self):
        text = generate_constants.csharp_text(
            '#define QUON_PEER_MAX_DATAGRAM 9\n#define QUON_PEER_VERSION_STRING "1.2.3"\n'
            "enum {\n    QUON_PEER_OK = 0,\n    QUON_PEER_NO_SERVER_ANSWER = 4\n};\n"
            "enum {\n    QUON_PEER_EVENT_NONE = 0,\n    QUON_PEER_EVENT_PUNCH_GAVE_UP = 4\n};\n")
        for line in ["public const int MaxDatagram = 9;", 'public const string VersionString = "1.2.3";',
                     "public enum Status", "NoServerAnswer = 4,", "public enum EventType", "PunchGaveUp = 4,"]:
            with self.subTest(line=line):
                self.assertIn(line, text)
        with self.assertRaises(ValueError):
            generate_constants.csharp_text("enum {\n    QUON_PEER_SOMETHING = 0\n};\n")


class _EventsOfTypes:
    """Stands in for the library: quon_peer_next_event_ex hands out the given types, then NONE."""

    def __init__(self, types):
        self.types = list(types)

    def quon_peer_next_event_ex(self, handle, event, text, size):
        event._obj.type = self.types.pop(0) if self.types else _constants.EVENT_NONE
        event._obj.status = _constants.OK
        event._obj.text_size = 0
        return _constants.OK

    def quon_peer_version(self):
        return b"1.9.0"

    def quon_peer_close(self, handle):
        pass


class UnknownEventType(unittest.TestCase):
    def test_raises_and_the_events_after_it_are_still_read(self):
        unknown = max(quon_peer._EVENT_KINDS) + 1
        peer = quon_peer.Peer.__new__(quon_peer.Peer)
        peer._lib = _EventsOfTypes([unknown, _constants.EVENT_CONNECTED, unknown])
        peer._handle = ctypes.c_void_p(1)
        with self.assertRaises(quon_peer.OtherPeerError) as caught:
            peer.next_event()
        self.assertIn(f"event type {unknown}", str(caught.exception))
        self.assertEqual(caught.exception.status, _constants.OTHER)
        self.assertEqual(peer.next_event().kind, "connected")
        with self.assertRaises(quon_peer.OtherPeerError):
            peer.next_event()
        self.assertIsNone(peer.next_event())
        peer.close()


if __name__ == "__main__":
    unittest.main()
