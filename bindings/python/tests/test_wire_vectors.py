"""Every known-answer vector of client/tests/vectors/wire.txt through the
binding: the C library's quon_peer_wire_vector gives the bytes the table
expects. The table was computed from the written format
(scripts/wireVectors.py), so a change of byte order or layout fails here.
Needs the library, no server."""
import os
import unittest
from pathlib import Path

import support

support.skip_when_sanitized()

import quon_peer  # noqa: E402  (after the skip: under the sanitizers the library cannot load)
from quon_peer import wire  # noqa: E402

TABLE = Path(os.environ.get("QUON_WIRE_VECTORS") or
             Path(__file__).resolve().parents[3] / "client" / "tests" / "vectors" / "wire.txt")

KINDS = {"sealed", "offer", "answer", "confirm", "keys", "keepAlive", "punch", "punchAck", "candidates",
         "fallback", "bye", "move", "moved", "transport"}


def read_table():
    """[(line number, the vector without expect=, the expected bytes)]."""
    vectors = []
    for number, line in enumerate(TABLE.read_text().splitlines(), 1):
        if not line or line.startswith("#"):
            continue
        fields = line.split(" ")
        expect = [f for f in fields if f.startswith("expect=")]
        rest = [f for f in fields if not f.startswith("expect=")]
        vectors.append((number, " ".join(rest), bytes.fromhex(expect[0][len("expect="):])))
    return vectors


class WireVectorTest(unittest.TestCase):
    def test_every_vector_gives_the_expected_bytes(self):
        vectors = read_table()
        self.assertEqual({v.split(" ")[0] for _, v, _ in vectors}, KINDS, "the table holds every kind")
        for number, text, expect in vectors:
            with self.subTest(line=number, kind=text.split(" ")[0]):
                self.assertEqual(wire.vector(text).hex(), expect.hex())

    def test_what_is_no_vector_is_refused(self):
        for text in ["nothing", "sealed counter=1 plain=00", "sealed key=00 counter=1 plain=00",
                     "bye value=x", "transport packet=1 msg=8:0:1:00"]:
            with self.subTest(text=text):
                with self.assertRaises(quon_peer.BadInputError):
                    wire.vector(text)


if __name__ == "__main__":
    unittest.main()
