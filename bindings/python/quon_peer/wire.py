"""The wire format's known-answer vectors, computed by the C library: for
checking that format (client/tests/vectors/wire.txt) only, never for
talking to a partner.

    from quon_peer import wire
    wire.vector("bye value=7")   # b'/\\x00\\x00\\x00\\x07'

A vector is a line of that table without its expect= field; every key,
counter and scalar comes from its text, and no session is touched.
"""

import ctypes

import quon_peer

_declared = None


def _function():
    global _declared
    if _declared is None:
        function = quon_peer._library().quon_peer_wire_vector
        function.restype = ctypes.c_int
        function.argtypes = [ctypes.c_char_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t)]
        _declared = function
    return _declared


def vector(text):
    """The bytes of one vector; BadInputError for a kind, field or value
    the library does not know."""
    function = _function()
    encoded = text.encode()
    needed = ctypes.c_size_t(0)
    status = function(encoded, None, 0, ctypes.byref(needed))
    if status == quon_peer._c.BUFFER_TOO_SMALL:
        buffer = ctypes.create_string_buffer(needed.value)
        status = function(encoded, buffer, len(buffer), ctypes.byref(needed))
        if status == quon_peer._c.OK:
            return buffer.raw[:needed.value]
    if status == quon_peer._c.OK:
        return b""
    raise quon_peer._error(status, f"wire vector refused: {text[:60]}")
