/*
 * Turns acknowledgements and message pieces into the bytes of a packet body, and such bytes back
 * into a packet. The put functions append to a caller's string and write no packet number
 * themselves, while decode expects that number first and then reads chunks until the body is used
 * up. Numbers leave here cut to 32 bits, so a receiver passes them through widen, and gives
 * rangesOf the widened largest number to get full ranges back.
 */
#include "client/transportWire.h"

#include <algorithm>

namespace quon::client::transportWire {
namespace {

void putU16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xff));
}

void putU32(std::string& out, std::uint32_t v) {
    // The shift is signed so that the step below 0 gives -8 and ends the loop.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// Reads big-endian numbers off the front of a body; any read past its end
// marks the whole read as failed.
class reader {
public:
    explicit reader(std::string_view b) : rest(b) {}
    bool ok() const { return good; }
    bool empty() const { return rest.empty(); }
    std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)); }
    std::uint16_t u16() { return static_cast<std::uint16_t>(take(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(take(4)); }
    std::string_view bytes(std::size_t n) {
        if (rest.size() < n) {
            good = false;
            return {};
        }
        auto taken = rest.substr(0, n);
        rest.remove_prefix(n);
        return taken;
    }

private:
    // A failed read consumes nothing and gives 0, and the failure sticks, so decode can read
    // several fields in a row and check ok() once before it keeps them.
    std::uint64_t take(std::size_t n) {
        if (rest.size() < n) {
            good = false;
            return 0;
        }
        std::uint64_t v = 0;
        // Without the cast to unsigned char, a byte of 0x80 or more could sign-extend and
        // overwrite the higher bytes of v.
        for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(rest[i]);
        rest.remove_prefix(n);
        return v;
    }
    std::string_view rest;
    bool good = true;
};

}  // namespace

// Puts truncated under the high half of expected, then moves one window up or down if that lands
// over half a window away. With expected 0x100000005 and truncated 0xfffffffe the candidate
// 0x1fffffffe is too high, so the result is 0xfffffffe. An exact tie goes to the higher number,
// and a candidate in the first window is not moved below 0.
std::uint64_t widen(std::uint32_t truncated, std::uint64_t expected) {
    constexpr std::uint64_t window = std::uint64_t{1} << 32;
    std::uint64_t candidate = (expected & ~(window - 1)) | truncated;
    if (candidate + window / 2 <= expected) return candidate + window;
    if (candidate > expected + window / 2 && candidate >= window) return candidate - window;
    return candidate;
}

void putAck(std::string& out, std::uint64_t largest, std::chrono::microseconds delay,
            const std::vector<packetRange>& ranges) {
    // Ranges come largest first; one too long for 16 bits is cut to its top,
    // and a gap too wide for 16 bits ends the list.
    auto cutBottom = [](const packetRange& r) { return std::max(r.smallest, r.largest - std::min<std::uint64_t>(r.largest, 0xffff)); };
    // The passed largest replaces the first range's own top; with no ranges, only that one packet
    // is acknowledged.
    std::uint64_t smallest = ranges.empty() ? largest : cutBottom({ranges[0].smallest, largest});
    std::uint16_t first = static_cast<std::uint16_t>(largest - smallest);
    std::vector<acknowledgement::gapAndLength> more;
    for (std::size_t i = 1; i < ranges.size() && more.size() < maxAckRanges; ++i) {
        if (ranges[i].largest >= smallest) break;
        std::uint64_t gap = smallest - ranges[i].largest - 1;
        // decode rejects a gap of 0, so a range touching the one before ends the list. For 95..100
        // then 90..92, first is 5, the gap is 95 - 92 - 1 = 2 and the length is 2.
        if (gap == 0 || gap > 0xffff) break;
        std::uint64_t bottom = cutBottom(ranges[i]);
        more.push_back({static_cast<std::uint16_t>(gap), static_cast<std::uint16_t>(ranges[i].largest - bottom)});
        smallest = bottom;
    }
    out.push_back(static_cast<char>(ackChunk));
    putU32(out, static_cast<std::uint32_t>(largest));
    // Division drops the remainder: 100 us becomes 12 units, which decode reads as 96 us.
    auto units = std::clamp<std::int64_t>(delay.count() / ackDelayUnit.count(), 0, 0xffff);
    putU16(out, static_cast<std::uint16_t>(units));
    out.push_back(static_cast<char>(more.size()));
    putU16(out, first);
    for (const auto& m : more) {
        putU16(out, m.gap);
        putU16(out, m.length);
    }
}

// Must match the byte count putPiece appends.
std::size_t pieceSize(const messagePiece& piece) {
    return (piece.fragmented ? fragmentHeaderSize : messageHeaderSize) + piece.bytes.size();
}

void putPiece(std::string& out, const messagePiece& piece) {
    unsigned first = messageChunk | (piece.fragmented ? fragmentedBit : 0u) |
                     (static_cast<unsigned>(piece.kind) << 4) | (static_cast<unsigned>(piece.channel) & 0x07u);
    out.push_back(static_cast<char>(first));
    putU32(out, piece.number);
    if (piece.fragmented) {
        putU16(out, piece.fragment);
        putU16(out, piece.fragments);
    }
    // The size field has 16 bits, so a piece may hold at most 65535 bytes.
    putU16(out, static_cast<std::uint16_t>(piece.bytes.size()));
    out.append(piece.bytes);
}

std::vector<packetRange> rangesOf(const acknowledgement& ack, std::uint64_t largest) {
    std::vector<packetRange> ranges;
    if (ack.first > largest) return ranges;
    std::uint64_t smallest = largest - ack.first;
    ranges.push_back({smallest, largest});
    for (const auto& m : ack.more) {
        // Checked before subtracting, as unsigned numbers would wrap. A smallest of 5 with gap 2
        // and length 2 just fits and gives 0..2.
        if (smallest < std::uint64_t{m.gap} + 1 + m.length) break;
        std::uint64_t top = smallest - m.gap - 1;
        smallest = top - m.length;
        ranges.push_back({smallest, top});
    }
    return ranges;
}

// The pieces view into body, which must outlive the packet. A body with only a number is valid and
// gives no ack and no pieces.
std::optional<packet> decode(std::string_view body) {
    reader r(body);
    packet p;
    p.number = r.u32();
    if (!r.ok()) return std::nullopt;
    while (!r.empty()) {
        std::uint8_t type = r.u8();
        if (type == ackChunk) {
            if (p.ack) return std::nullopt;
            acknowledgement a;
            a.largest = r.u32();
            a.delay = std::chrono::microseconds{r.u16() * ackDelayUnit.count()};
            std::uint8_t n = r.u8();
            a.first = r.u16();
            if (n > maxAckRanges) return std::nullopt;
            for (std::uint8_t i = 0; i < n; ++i) {
                std::uint16_t gap = r.u16();
                std::uint16_t length = r.u16();
                if (gap == 0) return std::nullopt;
                a.more.push_back({gap, length});
            }
            if (!r.ok()) return std::nullopt;
            p.ack = std::move(a);
        } else if ((type & messageChunk) != 0 && (type & 0x08) == 0) {
            messagePiece m;
            m.fragmented = (type & fragmentedBit) != 0;
            m.kind = static_cast<delivery>((type >> 4) & 0x03);
            m.channel = type & 0x07;
            m.number = r.u32();
            if (m.fragmented) {
                m.fragment = r.u16();
                m.fragments = r.u16();
                // Only reliable kinds may be fragmented, and the index must lie below the count.
                if (m.fragments == 0 || m.fragment >= m.fragments || !isReliable(m.kind)) return std::nullopt;
            }
            std::uint16_t size = r.u16();
            m.bytes = r.bytes(size);
            if (!r.ok()) return std::nullopt;
            p.pieces.push_back(m);
        } else {
            return std::nullopt;
        }
    }
    return p;
}

}  // namespace quon::client::transportWire
