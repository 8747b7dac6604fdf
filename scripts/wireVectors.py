#!/usr/bin/env python3
"""Writes client/tests/vectors/wire.txt, the known-answer vectors of what
peers send each other, from the formats as docs/peer-library.md writes them
down ("What peers send each other").

    scripts/wireVectors.py [--check]

Every expected byte here is computed from the written format alone, with
Python's hashlib and hmac and libsodium (through ctypes) for the primitives:
ChaCha20-Poly1305 IETF, ristretto255. Nothing of the peer library is called,
so the vectors stand apart from the code they check. With --check nothing is
written: the exit status is 1 when the committed table differs from what
this script gives. The checks (client/tests/unit/wireVectorTest.cpp,
bindings/python/tests/test_wire_vectors.py, bindings/csharp/tests/
WireVectorTests.cs) read only the table; this script is not on their path.

The table: one vector a line, `KIND NAME=VALUE ...`, the last field always
`expect=HEX` (the bytes the vector gives); `#` starts a comment line. Values
are hexadecimal for bytes, decimal for numbers, plain text for codes and
secrets; the fields of each kind are named in the table's header.
"""

import ctypes
import ctypes.util
import hashlib
import hmac
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
TABLE = ROOT / "client" / "tests" / "vectors" / "wire.txt"


def _sodium():
    for name in ("libsodium.so.23", ctypes.util.find_library("sodium")):
        if name:
            try:
                lib = ctypes.CDLL(name)
                break
            except OSError:
                pass
    else:
        sys.exit("libsodium is needed (Debian's libsodium23)")
    if lib.sodium_init() < 0:
        sys.exit("sodium_init failed")
    return lib


SODIUM = _sodium()


# ---- primitives -------------------------------------------------------------

def aead_encrypt(key, nonce, ad, plain):
    out = ctypes.create_string_buffer(len(plain) + 16)
    written = ctypes.c_ulonglong(0)
    status = SODIUM.crypto_aead_chacha20poly1305_ietf_encrypt(
        out, ctypes.byref(written), plain, ctypes.c_ulonglong(len(plain)), ad, ctypes.c_ulonglong(len(ad)),
        None, nonce, key)
    assert status == 0 and written.value == len(plain) + 16
    return out.raw


def ristretto_from_hash(h64):
    out = ctypes.create_string_buffer(32)
    SODIUM.crypto_core_ristretto255_from_hash(out, h64)
    return out.raw


def ristretto_mult(scalar, point):
    out = ctypes.create_string_buffer(32)
    assert SODIUM.crypto_scalarmult_ristretto255(out, scalar, point) == 0
    return out.raw


def sha512(data):
    return hashlib.sha512(data).digest()


def hmac512(key, data):
    return hmac.new(key, data, hashlib.sha512).digest()


def u16(v):
    return v.to_bytes(2, "big")


def u32(v):
    return (v & 0xFFFFFFFF).to_bytes(4, "big")


def u64(v):
    return v.to_bytes(8, "big")


# ---- the sealed envelope ----------------------------------------------------

def sealed(key, counter, plain):
    """'*' | counter (8, BE) | ChaCha20-Poly1305 IETF (nonce: 4 zero bytes and
    the counter BE; associated data: the tag byte and the counter) | tag."""
    header = b"*" + u64(counter)
    return header + aead_encrypt(key, b"\0" * 4 + u64(counter), header, plain)


# ---- the key exchange -------------------------------------------------------

def lv(data):
    """LEB128 length, then the bytes."""
    n, out = len(data), bytearray()
    while True:
        low = n & 0x7F
        n >>= 7
        out.append(low | (0x80 if n else 0))
        if not n:
            return bytes(out) + data


def lv_cat(*parts):
    return b"".join(lv(p) for p in parts)


DSI = b"CPaceRistretto255"
CI = lv_cat(b"quon-peer 1", b"guest", b"host")


def generator(secret, sid):
    used = len(lv(secret)) + len(lv(DSI)) + 1
    zpad = b"\0" * max(0, 128 - used)
    return ristretto_from_hash(sha512(lv_cat(DSI, secret, zpad, CI, sid)))


class exchange:
    """A whole run from fixed scalars and session nonces: the three messages
    and the guest's direction keys."""

    def __init__(self, secret, sid, guest_scalar, guest_nonce, host_scalar, host_nonce):
        g = generator(secret, sid)
        ya, yb = ristretto_mult(guest_scalar, g), ristretto_mult(host_scalar, g)
        ada, adb = b"guest" + guest_nonce, b"host" + host_nonce
        k = ristretto_mult(guest_scalar, yb)
        assert k == ristretto_mult(host_scalar, ya)
        transcript = lv_cat(ya, ada) + lv_cat(yb, adb)
        isk = sha512(lv_cat(b"CPaceRistretto255_ISK", sid, k) + transcript)
        mac_key = sha512(b"CPaceMac" + sid + isk)
        offer = ya + ada
        self.offer = b"?" + offer
        self.answer = (b"!" + yb + adb + hmac512(mac_key, lv_cat(yb, adb)) +
                       hashlib.blake2b(offer, digest_size=32).digest())
        self.confirm = b"=" + hmac512(mac_key, lv_cat(ya, ada))
        self.keys = hmac512(isk, b"quon-peer guest to host")[:32] + hmac512(isk, b"quon-peer host to guest")[:32]


# ---- the transport frame ----------------------------------------------------

def ack_chunk(largest, delay_us, ranges):
    """ranges: (smallest, largest) largest first, the first ending at largest."""
    first_small, first_large = ranges[0]
    assert first_large == largest and delay_us % 8 == 0
    out = bytes([0x01]) + u32(largest) + u16(delay_us // 8) + bytes([len(ranges) - 1]) + u16(largest - first_small)
    below = first_small
    for small, large in ranges[1:]:
        out += u16(below - large - 1) + u16(large - small)
        below = small
    return out


def message_chunk(channel, kind, number, data, fragment=None):
    first = 0x80 | (0x40 if fragment else 0) | (kind << 4) | channel
    out = bytes([first]) + u32(number)
    if fragment:
        out += u16(fragment[0]) + u16(fragment[1])
    return out + u16(len(data)) + data


# ---- the table --------------------------------------------------------------

HEADER = """\
# Known-answer vectors of what peers send each other, as docs/peer-library.md
# ("What peers send each other") writes the formats down. Written by
# scripts/wireVectors.py from the format alone (Python and libsodium); read by
# the C++, Python and C# checks. One vector a line: KIND NAME=VALUE ...,
# the last field expect=HEX. Bytes are hexadecimal, numbers decimal.
#
#   sealed      key (32, the sender's direction key) counter plain     -> the sealed datagram
#   offer, answer, confirm, keys
#               secret code (the relay's match code, sid) guestScalar guestNonce
#               hostScalar hostNonce: one whole key exchange from fixed scalars
#               and session nonces -> the offer, the answer, the confirmation
#               datagrams; keys: the guest's send key then its receive key
#   keepAlive value, punch, punchAck counter, candidates addresses (IP16HEX:PORT,...),
#   fallback, bye value, move code, moved code                    -> the frame
#   transport   packet, then its chunks in order:
#               ack=LARGEST:DELAY_US:SMALLEST-LARGEST/... (ranges largest first)
#               msg=CHANNEL:KIND:NUMBER:HEX (a whole message)
#               frag=CHANNEL:KIND:NUMBER:INDEX:COUNT:HEX (a fragment)
#               KIND: 0 reliable ordered, 1 reliable unordered,
#               2 unreliable sequenced, 3 unreliable                  -> the frame
"""


def h(b):
    return b.hex()


def lines():
    out = []

    def add(kind, fields, expect):
        out.append(" ".join([kind] + [f"{k}={v}" for k, v in fields] + [f"expect={h(expect)}"]))

    # Sealed: counter 1; one whose eight bytes all differ, so that any
    # reordering of the counter or the nonce shows; one past 32 bits; an
    # empty plaintext (the tag alone).
    key_a = bytes(range(0x80, 0xA0))
    key_b = bytes.fromhex("5f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0")
    for key, counter, plain in [
        (key_a, 1, b"hello"),
        (key_a, 0x0102030405060708, bytes.fromhex("2e00000000")),
        (key_b, (1 << 32) + 5, bytes(range(64))),
        (key_b, 7, b""),
    ]:
        add("sealed", [("key", h(key)), ("counter", counter), ("plain", h(plain))], sealed(key, counter, plain))

    # One key exchange, all four of its outputs.
    run = dict(secret="4F9AQ7KM", code="7KQ4XM",
               guestScalar="0b" * 31 + "05", guestNonce="a0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
               hostScalar="17" * 31 + "03", hostNonce="b0b1b2b3b4b5b6b7b8b9babbbcbdbebf")
    ex = exchange(run["secret"].encode(), run["code"].encode(), bytes.fromhex(run["guestScalar"]),
                  bytes.fromhex(run["guestNonce"]), bytes.fromhex(run["hostScalar"]), bytes.fromhex(run["hostNonce"]))
    for kind in ("offer", "answer", "confirm", "keys"):
        add(kind, list(run.items()), getattr(ex, kind))

    # Control frames.
    add("keepAlive", [("value", 0)], b"." + u32(0))
    add("punch", [], b">")
    add("punchAck", [("counter", 0x0102030405060708)], b"<" + u64(0x0102030405060708))
    v4 = bytes.fromhex("00000000000000000000ffffc000020a")
    v6 = bytes.fromhex("20010db8000000000000000000000001")
    add("candidates", [("addresses", f"{h(v4)}:51822,{h(v6)}:7000")], b"@" + v4 + u16(51822) + v6 + u16(7000))
    add("fallback", [], b"~")
    add("bye", [("value", 0x01020304)], b"/" + u32(0x01020304))
    add("move", [("code", "7KQ4XM")], b"^7KQ4XM")
    add("moved", [("code", "M4XQK7")], b"+M4XQK7")

    # Transport packets.
    def transport(packet, chunks):
        fields, body = [("packet", packet)], b"%" + u32(packet)
        for chunk in chunks:
            if chunk[0] == "ack":
                _, largest, delay, ranges = chunk
                fields.append(("ack", f"{largest}:{delay}:" + "/".join(f"{s}-{l}" for s, l in ranges)))
                body += ack_chunk(largest, delay, ranges)
            elif chunk[0] == "msg":
                _, channel, kind, number, data = chunk
                fields.append(("msg", f"{channel}:{kind}:{number}:{h(data)}"))
                body += message_chunk(channel, kind, number, data)
            else:
                _, channel, kind, number, index, count, data = chunk
                fields.append(("frag", f"{channel}:{kind}:{number}:{index}:{count}:{h(data)}"))
                body += message_chunk(channel, kind, number, data, (index, count))
        add("transport", fields, body)

    # Acknowledgement alone, three ranges, its largest past 32 bits.
    big = (1 << 32) + 100
    transport(0x01020304, [("ack", big, 800, [(big - 6, big), (big - 196, big - 16), (big - 300, big - 300)])])
    # One small message, whole.
    transport(17, [("msg", 3, 1, 0x0A0B0C0D, b"hello")])
    # A fragment: the third of five of a reliable ordered message.
    transport(0x00ABCDEF, [("frag", 0, 0, 7, 2, 5, bytes(range(20)))])
    # An acknowledgement of one range and two messages after it.
    transport(260, [("ack", 0x01020304, 0, [(0x01020304, 0x01020304)]),
                    ("msg", 7, 3, 1, b"ping"),
                    ("msg", 1, 2, 0x00010002, bytes.fromhex("00ff00ff"))])
    return out


def main(argv):
    text = HEADER + "".join(line + "\n" for line in lines())
    if "--check" in argv:
        if TABLE.read_text() != text:
            print(f"{TABLE} differs from what scripts/wireVectors.py writes", file=sys.stderr)
            return 1
        return 0
    TABLE.parent.mkdir(parents=True, exist_ok=True)
    TABLE.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
