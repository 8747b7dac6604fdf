// quon_peer_wire_vector: the bytes of one known-answer vector of the wire
// format, for the bindings' checks of it (client/tests/vectors/wire.txt). A
// pure function of its text: every key, counter and scalar is given in the
// vector, and nothing of any session is touched.
#include "quon/quon_peer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/frame.h"
#include "client/keyExchange.h"
#include "client/peerSessionAccess.h"
#include "client/sealedChannel.h"
#include "client/transportWire.h"

using namespace quon::client;

namespace {

// The loop runs one step past the last character so that the end closes the final piece too. The
// result therefore has at least one element, which callers rely on when they take front(), back()
// or [0]: empty text gives one empty string, and "a,,b" gives "a", "" and "b".
std::vector<std::string> split(std::string_view text, char at) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == at) {
            out.emplace_back(text.substr(from, i - from));
            from = i + 1;
        }
    }
    return out;
}

int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads the fields of one vector; the first malformed one marks it bad, and
// every read after that gives an empty value. (No exceptions: the library
// may run in an interpreter that cannot unwind through it.)
class vectorReader {
public:
    // The first token is the kind, the rest are name=value. Only the first '=' splits, so a value
    // may contain more of them but no space. Two spaces in a row make an empty token, which has no
    // '=' and marks the vector bad.
    explicit vectorReader(std::string_view line) {
        auto tokens = split(line, ' ');
        kind = tokens.front();
        for (std::size_t i = 1; i < tokens.size(); ++i) {
            auto eq = tokens[i].find('=');
            if (eq == std::string::npos) {
                bad = true;
                continue;
            }
            fields.emplace_back(tokens[i].substr(0, eq), tokens[i].substr(eq + 1));
        }
    }

    std::string kind;
    std::vector<std::pair<std::string, std::string>> fields;  // in order: chunks repeat
    // Set but never cleared. Parsing carries on after a fault, so what was read or built counts
    // only if this is still false at the end.
    bool bad = false;

    // Gives the first field of that name; repeated ones are reached only by walking fields, as
    // transportVector does. A missing field marks the vector bad, while one present with an empty
    // value does not.
    std::string text(std::string_view name) {
        for (const auto& [k, v] : fields)
            if (k == name) return v;
        bad = true;
        return {};
    }
    std::string bytes(std::string_view name) { return unhex(text(name)); }
    std::uint64_t value(std::string_view name) { return number(text(name)); }

    std::string unhex(std::string_view hex) {
        std::string out;
        if (hex.size() % 2 != 0) bad = true;
        // Stops before an odd last digit, which has already marked the vector bad. "7a" gives 7 <<
        // 4 | 10, the byte 0x7a.
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
            int high = nibble(hex[i]), low = nibble(hex[i + 1]);
            if (high < 0 || low < 0) bad = true;
            // The masks turn the -1 of a wrong digit into 15, so that no negative number is
            // shifted.
            out.push_back(static_cast<char>((high & 15) << 4 | (low & 15)));
        }
        return out;
    }
    std::uint64_t number(std::string_view digits) {
        if (digits.empty()) bad = true;
        std::uint64_t v = 0;
        for (char c : digits) {
            // Unsigned arithmetic wraps, and the division below notices it: 18446744073709551615
            // passes, but one more wraps to 0, and 0 / 10 is not the v it came from.
            std::uint64_t next = v * 10 + static_cast<std::uint64_t>(c - '0');
            if (c < '0' || c > '9' || next / 10 != v) {
                bad = true;
                return 0;
            }
            v = next;
        }
        return v;
    }
    // The limit itself is refused. A value out of range becomes 0, so the casts of callers that go
    // on regardless still get one that fits.
    std::uint64_t below(std::uint64_t v, std::uint64_t limit) {
        if (v >= limit) bad = true;
        return v < limit ? v : 0;
    }
    // A byte string of exactly `size` bytes.
    std::string sized(std::string bytes, std::size_t size) {
        if (bytes.size() != size) bad = true;
        // Cut or filled with zero bytes even when the length was wrong, since callers copy the
        // full size without looking again.
        bytes.resize(size);
        return bytes;
    }
};

channelKey keyOf(const std::string& bytes) {
    channelKey k{};
    std::copy_n(bytes.begin(), std::min(bytes.size(), k.size()), reinterpret_cast<char*>(k.data()));
    return k;
}

std::string keyBytes(const channelKey& k) { return {reinterpret_cast<const char*>(k.data()), k.size()}; }

// A channel made for this one datagram from the given key, then dropped: no
// counter of any session's channel is used.
std::string sealedVector(vectorReader& r) {
    directionKeys keys;
    keys.send = keyOf(r.sized(r.bytes("key"), channelKeySize));
    std::uint64_t counter = r.value("counter");
    std::string plain = r.bytes("plain");
    if (counter == 0) r.bad = true;  // counters start at 1
    // Must come before the channel is made, so that nothing is sealed with a malformed key or a
    // counter of 0.
    if (r.bad) return {};
    sealedChannel channel{keys};
    return peerSessionAccess::sealAt(channel, counter, plain);
}

// Plays both sides of the handshake with the given scalars and nonces, and returns at the step the
// kind names. All six fields are read first, so even an "offer" vector needs the host's.
std::string exchangeVector(vectorReader& r) {
    std::string scalarA = r.sized(r.bytes("guestScalar"), cpace::scalarSize);
    std::string scalarB = r.sized(r.bytes("hostScalar"), cpace::scalarSize);
    std::string nonceA = r.sized(r.bytes("guestNonce"), keyExchange::nonceSize);
    std::string nonceB = r.sized(r.bytes("hostNonce"), keyExchange::nonceSize);
    std::string secret = r.text("secret"), code = r.text("code");
    if (r.bad) return {};
    keyExchange guest{keyExchange::role::guest, secret, code, scalarA, nonceA};
    keyExchange host{keyExchange::role::host, secret, code, scalarB, nonceB};
    std::string offer = guest.offer();
    if (r.kind == "offer") return encodeOffer(offer);
    auto answer = host.answer(offer);
    std::optional<std::string> confirmation;
    if (answer) confirmation = guest.confirm(*answer);
    if (!confirmation) {  // a scalar that makes no valid point
        r.bad = true;
        return {};
    }
    if (r.kind == "answer") return encodeAnswer(*answer);
    if (r.kind == "confirm") return encodeConfirm(*confirmation);
    // The guest's view, its send key first. This is reached only after the guest confirmed the
    // host's answer.
    return keyBytes(guest.keys().send) + keyBytes(guest.keys().receive);
}

std::vector<peerAddress> addressesOf(vectorReader& r) {
    std::vector<peerAddress> out;
    for (const auto& item : split(r.text("addresses"), ',')) {
        auto parts = split(item, ':');
        peerAddress a;
        // The number of parts is checked only below, yet parts[0] and parts.back() exist in any
        // case; for an item without ':' they are the same string.
        std::string ip = r.sized(r.unhex(parts[0]), a.ip.size());
        std::copy(ip.begin(), ip.end(), reinterpret_cast<char*>(a.ip.data()));
        if (parts.size() != 2) r.bad = true;
        // Port 65535 passes, 65536 marks the vector bad.
        a.port = static_cast<std::int64_t>(r.below(r.number(parts.back()), 0x10000));
        out.push_back(a);
    }
    return out;
}

std::string transportVector(vectorReader& r) {
    std::string out(1, static_cast<char>(frameKind::transport));
    putU32(out, static_cast<std::uint32_t>(r.value("packet")));
    // Walked in the order of the text, because chunks are written in that order and a name may
    // occur more than once.
    for (const auto& [name, value] : r.fields) {
        if (name == "packet") continue;
        auto parts = split(value, ':');
        // For example, ack=9:250:7-9/3-5 passes on 9, a delay of 250 microseconds and the ranges 7
        // to 9 and 3 to 5.
        if (name == "ack" && parts.size() == 3) {
            std::vector<transportWire::packetRange> ranges;
            for (const auto& range : split(parts[2], '/')) {
                auto ends = split(range, '-');
                if (ends.size() != 2) r.bad = true;
                ranges.push_back({r.number(ends.front()), r.number(ends.back())});
            }
            auto delay = std::chrono::microseconds{static_cast<std::int64_t>(r.below(r.number(parts[1]), 1u << 30))};
            transportWire::putAck(out, r.number(parts[0]), delay, ranges);
        } else if ((name == "msg" && parts.size() == 4) || (name == "frag" && parts.size() == 6)) {
            // The bytes are the last part in both forms; frag has two more numbers before them. So
            // frag=1:0:5:2:3:6162 is channel 1, kind 0, number 5, fragment 2, fragments 3 and the
            // bytes "ab".
            std::string bytes = r.unhex(parts.back());
            transportWire::messagePiece piece;
            piece.channel = r.below(r.number(parts[0]), maxChannels);
            // Bounded before the cast, so the enum receives 0 to 3 only.
            piece.kind = static_cast<delivery>(r.below(r.number(parts[1]), 4));
            piece.number = static_cast<std::uint32_t>(r.number(parts[2]));
            piece.fragmented = name == "frag";
            if (piece.fragmented) {
                piece.fragment = static_cast<std::uint16_t>(r.below(r.number(parts[3]), 0x10000));
                piece.fragments = static_cast<std::uint16_t>(r.below(r.number(parts[4]), 0x10000));
            }
            piece.bytes = bytes;
            if (bytes.size() > 0xffff) r.bad = true;
            transportWire::putPiece(out, piece);
        } else {
            r.bad = true;  // an unknown chunk, or one with the wrong number of fields
        }
    }
    return out;
}

// Each branch reads only the fields it needs, so surplus ones are ignored, except in a transport
// vector, where an unknown name is an error. An empty line has an empty kind and ends as bad at
// the bottom.
std::string bytesOf(vectorReader& r) {
    const std::string& k = r.kind;
    if (k == "sealed") return sealedVector(r);
    if (k == "offer" || k == "answer" || k == "confirm" || k == "keys") return exchangeVector(r);
    if (k == "transport") return transportVector(r);
    // With the limit at 2^32, the largest value is 4294967295 and the cast loses nothing.
    if (k == "keepAlive") return encodeKeepAlive(static_cast<std::uint32_t>(r.below(r.value("value"), 1ull << 32)));
    if (k == "punch") return encodePunch();
    if (k == "punchAck") return encodePunchAck(r.value("counter"));
    if (k == "candidates") return encodeCandidatesFrame(addressesOf(r));
    if (k == "fallback") return encodeFallback();
    if (k == "bye") return encodeBye(static_cast<std::uint32_t>(r.below(r.value("value"), 1ull << 32)));
    if (k == "move") return encodeMove({r.text("code")});
    if (k == "moved") return encodeMoved(r.text("code"));
    r.bad = true;
    return {};
}

}  // namespace

// A refused vector leaves *needed at 0, while too small a buffer leaves the full size there and
// out untouched. A caller can therefore pass NULL and 0 first, then call again with enough room.
int quon_peer_wire_vector(const char* vector, void* out, size_t out_size, size_t* needed) {
    if (needed) *needed = 0;
    if (!vector || (!out && out_size > 0)) return QUON_PEER_BAD_INPUT;
    // Ahead of any parsing, since sealed and key exchange vectors need libsodium ready.
    if (!sodiumReady()) return QUON_PEER_OTHER;
    vectorReader reader{vector};
    std::string bytes = bytesOf(reader);
    // The one place where the reader's verdict becomes a status; bytes built from a bad vector are
    // dropped here.
    if (reader.bad) return QUON_PEER_BAD_INPUT;
    if (needed) *needed = bytes.size();
    if (bytes.size() > out_size) return QUON_PEER_BUFFER_TOO_SMALL;
    // With an empty result out may be NULL, which memcpy does not allow even for a size of 0.
    if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
    return QUON_PEER_OK;
}
