// quon_peer_wire_vector: the bytes of one known-answer vector of the wire
// format, for the bindings' checks of it (client/tests/vectors/wire.txt). A
// pure function of its text: every key, counter and scalar is given in the
// vector, and nothing of any session is touched.
#include "quon/quon_peer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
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

struct badVector : std::runtime_error {
    using std::runtime_error::runtime_error;
};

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
    throw badVector{"not hexadecimal"};
}

std::string unhex(std::string_view text) {
    if (text.size() % 2 != 0) throw badVector{"odd hexadecimal"};
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 2) out.push_back(static_cast<char>(nibble(text[i]) << 4 | nibble(text[i + 1])));
    return out;
}

std::uint64_t number(std::string_view text) {
    if (text.empty() || text.size() > 20) throw badVector{"not a number"};
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') throw badVector{"not a number"};
        std::uint64_t next = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (next / 10 != v) throw badVector{"number too large"};
        v = next;
    }
    return v;
}

std::uint16_t number16(std::string_view text) {
    std::uint64_t v = number(text);
    if (v > 0xffff) throw badVector{"number too large"};
    return static_cast<std::uint16_t>(v);
}

struct parsed {
    std::string kind;
    std::vector<std::pair<std::string, std::string>> fields;

    const std::string& text(std::string_view name) const {
        for (const auto& [k, v] : fields)
            if (k == name) return v;
        throw badVector{"a field is missing"};
    }
    std::string bytes(std::string_view name) const { return unhex(text(name)); }
    std::uint64_t value(std::string_view name) const { return number(text(name)); }
};

parsed parse(std::string_view line) {
    auto tokens = split(line, ' ');
    parsed p{tokens.front(), {}};
    for (std::size_t i = 1; i < tokens.size(); ++i) {
        auto eq = tokens[i].find('=');
        if (eq == std::string::npos) throw badVector{"a field without ="};
        p.fields.emplace_back(tokens[i].substr(0, eq), tokens[i].substr(eq + 1));
    }
    return p;
}

channelKey keyOf(const std::string& bytes) {
    channelKey k{};
    if (bytes.size() != k.size()) throw badVector{"a key is 32 bytes"};
    std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(k.data()));
    return k;
}

std::string keyBytes(const channelKey& k) { return {reinterpret_cast<const char*>(k.data()), k.size()}; }

// A channel made for this one datagram from the given key, then dropped: no
// counter of any session's channel is used.
std::string sealedVector(const parsed& p) {
    directionKeys keys;
    keys.send = keyOf(p.bytes("key"));
    std::uint64_t counter = p.value("counter");
    if (counter == 0) throw badVector{"counters start at 1"};
    sealedChannel channel{keys};
    return peerSessionAccess::sealAt(channel, counter, p.bytes("plain"));
}

std::string exchangeVector(const parsed& p) {
    std::string scalarA = p.bytes("guestScalar"), scalarB = p.bytes("hostScalar");
    std::string nonceA = p.bytes("guestNonce"), nonceB = p.bytes("hostNonce");
    if (scalarA.size() != cpace::scalarSize || scalarB.size() != cpace::scalarSize ||
        nonceA.size() != keyExchange::nonceSize || nonceB.size() != keyExchange::nonceSize) {
        throw badVector{"a scalar is 32 bytes, a nonce 16"};
    }
    keyExchange guest{keyExchange::role::guest, p.text("secret"), p.text("code"), scalarA, nonceA};
    keyExchange host{keyExchange::role::host, p.text("secret"), p.text("code"), scalarB, nonceB};
    std::string offer = guest.offer();
    if (p.kind == "offer") return encodeOffer(offer);
    auto answer = host.answer(offer);
    if (!answer) throw badVector{"the host refused the offer"};
    if (p.kind == "answer") return encodeAnswer(*answer);
    auto confirmation = guest.confirm(*answer);
    if (!confirmation) throw badVector{"the guest refused the answer"};
    if (p.kind == "confirm") return encodeConfirm(*confirmation);
    return keyBytes(guest.keys().send) + keyBytes(guest.keys().receive);
}

std::vector<peerAddress> addressesOf(const std::string& text) {
    std::vector<peerAddress> out;
    for (const auto& item : split(text, ',')) {
        auto parts = split(item, ':');
        if (parts.size() != 2) throw badVector{"an address is IP16HEX:PORT"};
        std::string ip = unhex(parts[0]);
        peerAddress a;
        if (ip.size() != a.ip.size()) throw badVector{"an address is 16 bytes"};
        std::copy(ip.begin(), ip.end(), reinterpret_cast<char*>(a.ip.data()));
        a.port = number16(parts[1]);
        out.push_back(a);
    }
    return out;
}

std::string transportVector(const parsed& p) {
    std::string out(1, static_cast<char>(frameKind::transport));
    putU32(out, static_cast<std::uint32_t>(p.value("packet")));
    for (const auto& [name, value] : p.fields) {
        if (name == "packet") continue;
        auto parts = split(value, ':');
        if (name == "ack") {
            if (parts.size() != 3) throw badVector{"ack=LARGEST:DELAY_US:RANGES"};
            std::vector<transportWire::packetRange> ranges;
            for (const auto& range : split(parts[2], '/')) {
                auto ends = split(range, '-');
                if (ends.size() != 2) throw badVector{"a range is SMALLEST-LARGEST"};
                ranges.push_back({number(ends[0]), number(ends[1])});
            }
            transportWire::putAck(out, number(parts[0]),
                                  std::chrono::microseconds{static_cast<std::int64_t>(number(parts[1]))}, ranges);
        } else if (name == "msg" || name == "frag") {
            bool fragment = name == "frag";
            if (parts.size() != (fragment ? 6u : 4u)) throw badVector{"a message chunk's fields"};
            std::string bytes = unhex(parts.back());
            transportWire::messagePiece piece;
            piece.channel = number(parts[0]);
            std::uint64_t kind = number(parts[1]);
            if (piece.channel >= maxChannels || kind > 3) throw badVector{"channel 0..7, kind 0..3"};
            piece.kind = static_cast<delivery>(kind);
            piece.number = static_cast<std::uint32_t>(number(parts[2]));
            piece.fragmented = fragment;
            if (fragment) {
                piece.fragment = number16(parts[3]);
                piece.fragments = number16(parts[4]);
            }
            piece.bytes = bytes;
            transportWire::putPiece(out, piece);
        } else {
            throw badVector{"an unknown chunk"};
        }
    }
    return out;
}

std::string bytesOf(const parsed& p) {
    const std::string& k = p.kind;
    if (k == "sealed") return sealedVector(p);
    if (k == "offer" || k == "answer" || k == "confirm" || k == "keys") return exchangeVector(p);
    if (k == "transport") return transportVector(p);
    if (k == "keepAlive") return encodeKeepAlive(static_cast<std::uint32_t>(p.value("value")));
    if (k == "punch") return encodePunch();
    if (k == "punchAck") return encodePunchAck(p.value("counter"));
    if (k == "candidates") return encodeCandidatesFrame(addressesOf(p.text("addresses")));
    if (k == "fallback") return encodeFallback();
    if (k == "bye") return encodeBye(static_cast<std::uint32_t>(p.value("value")));
    if (k == "move") return encodeMove(p.text("code"));
    if (k == "moved") return encodeMoved(p.text("code"));
    throw badVector{"an unknown kind"};
}

}  // namespace

int quon_peer_wire_vector(const char* vector, void* out, size_t out_size, size_t* needed) {
    if (needed) *needed = 0;
    if (!vector || (!out && out_size > 0)) return QUON_PEER_BAD_INPUT;
    if (!sodiumReady()) return QUON_PEER_OTHER;
    try {
        std::string bytes = bytesOf(parse(vector));
        if (needed) *needed = bytes.size();
        if (bytes.size() > out_size) return QUON_PEER_BUFFER_TOO_SMALL;
        if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
        return QUON_PEER_OK;
    } catch (const std::bad_alloc&) {
        return QUON_PEER_NO_MEMORY;
    } catch (const std::exception&) {
        return QUON_PEER_BAD_INPUT;
    }
}
