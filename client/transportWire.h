#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quon/peerSession.h"

namespace quon::client {

// The body of a transport frame (frame kind '%', inside a sealed datagram):
//
//   packet number (4 bytes, big-endian: its low 32 bits) | chunk ...
//
// and each chunk one of:
//
//   acknowledgement: 0x01 | largest (4) | delay (2, in 8 us) | n (1) | first (2) | n x (gap (2), length (2))
//       the packets largest - first .. largest arrived; each further range
//       lies `gap` missing packets below the one before and holds length + 1
//   message:         0x80 | fragmented 0x40 | kind << 4 | channel (0..7)
//                    | message number (4) [| fragment index (2) | fragment count (2)] | size (2) | bytes
//
// Bit 0x08 of a message chunk's first byte is 0. Numbers are big-endian and
// carry their low 32 bits: the receiver takes the full number nearest the
// one it expects. A packet with a chunk that does not parse is dropped whole.
namespace transportWire {

constexpr std::uint8_t ackChunk = 0x01;
constexpr std::uint8_t messageChunk = 0x80;
constexpr std::uint8_t fragmentedBit = 0x40;
constexpr std::size_t packetHeaderSize = 4;
constexpr std::size_t ackHeaderSize = 1 + 4 + 2 + 1 + 2;
constexpr std::size_t ackRangeSize = 4;
constexpr std::size_t messageHeaderSize = 1 + 4 + 2;
constexpr std::size_t fragmentHeaderSize = messageHeaderSize + 4;
constexpr std::chrono::microseconds ackDelayUnit{8};
constexpr std::size_t maxAckRanges = 32;  // beyond the first

// A message's bytes, or one fragment of them.
struct messagePiece {
    std::size_t channel = 0;
    delivery kind = delivery::reliableOrdered;
    std::uint32_t number = 0;
    bool fragmented = false;
    std::uint16_t fragment = 0;
    std::uint16_t fragments = 1;
    std::string_view bytes;
};

// A range of packet numbers, both ends included.
struct packetRange {
    std::uint64_t smallest;
    std::uint64_t largest;
};

struct acknowledgement {
    std::uint32_t largest = 0;
    std::chrono::microseconds delay{0};
    std::uint16_t first = 0;
    struct gapAndLength {
        std::uint16_t gap;
        std::uint16_t length;
    };
    std::vector<gapAndLength> more;
};
// The ranges an acknowledgement names, largest first, once its largest
// number is widened; ranges that would reach below 0 are cut.
std::vector<packetRange> rangesOf(const acknowledgement& ack, std::uint64_t largest);

struct packet {
    std::uint32_t number = 0;
    std::optional<acknowledgement> ack;
    std::vector<messagePiece> pieces;  // views into the decoded body
};

void putAck(std::string& out, std::uint64_t largest, std::chrono::microseconds delay,
            const std::vector<packetRange>& rangesDescending);
void putPiece(std::string& out, const messagePiece& piece);
std::size_t pieceSize(const messagePiece& piece);
// nullopt when any chunk does not parse.
std::optional<packet> decode(std::string_view body);

// The full number nearest `expected` whose low 32 bits are `truncated`.
std::uint64_t widen(std::uint32_t truncated, std::uint64_t expected);

}  // namespace transportWire
}  // namespace quon::client
