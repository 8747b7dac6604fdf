#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quon/peerAddress.h"
#include "quon/peerSession.h"
#include "client/sealedChannel.h"

namespace quon::client {

using quon::peerAddress;

// The first byte of every datagram between peers, relayed or direct. None is
// a letter or white space, so no datagram can ever read as a server request
// ("host", "join ...", "RPING ..."), whatever it carries.
enum class wireTag : char {
    offer = '?',    // guest's key exchange message, in the clear
    answer = '!',   // host's, with its confirmation tag
    confirm = '=',  // guest's confirmation tag
    sealed = sealedChannel::tag,  // everything else, encrypted
};

// The kinds of frame inside a sealed datagram; the relay sees none of them.
enum class frameKind : char {
    transport = '%',   // a packet of the transport: acknowledgements and messages (client/transportWire.h)
    keepAlive = '.',   // 4 bytes of keepAliveFlags: a probe on the direct path, a keep-alive on the relay
    punch = '>',       // none: the sealed counter is its nonce
    punchAck = '<',    // the counter of the punch answered (8 bytes)
    candidates = '@',  // the sender's local addresses, 18 bytes each
    fallback = '~',    // none: "I left the direct path"
    bye = '/',         // unreliable messages sent in all (4 bytes)
    // guest: the codes the server issued to its one request for a private
    // code (6 characters each, at most maxMoveCodes): one, unless someone
    // forged a reply; the host tries them in turn.
    move = '^',
    moved = '+',       // host: the private code it joined (6 characters), sent from there
    moveFailed = '-',  // host: none of the codes of the newest move frame carried the guest's frames
    // host: the code it hosts now from its first socket (6 characters), for
    // the guest to join: the guest's way back after a change of address
    returnCode = '&',
    resend = '$',      // none: "I heard nothing for a while: send again what I did not acknowledge"
};

// Datagrams stay at or below 1200 bytes of UDP payload, which crosses
// ordinary paths (IPv6's minimum MTU is 1280) without IP fragmentation.
constexpr std::size_t maxFrameSize = 1200;
// A transport frame: the kind byte, the packet number, one message chunk's header.
constexpr std::size_t dataHeaderSize = 1 + 4 + 7;
static_assert(maxDataSize == maxFrameSize - sealedChannel::overhead - dataHeaderSize,
              "a transport frame with the largest unreliable message fills a frame");
constexpr std::size_t maxCandidates = 8;
constexpr std::size_t maxMoveCodes = 4;

// What a keep-alive's 4 bytes say; other bits are reserved, sent as 0.
namespace keepAliveFlags {
inline constexpr std::uint32_t fromHostsFirst = 1;   // sent from the host's first socket, through its own code
inline constexpr std::uint32_t hearsHostsFirst = 2;  // guest: such keep-alives reach it
}  // namespace keepAliveFlags

struct frame {
    frameKind kind;
    std::string_view body;
};

std::string encodeFrame(frameKind kind, std::string_view body = {});
// One encoder per kind, so each frame's layout is written in one place.
std::string encodeKeepAlive(std::uint32_t reserved = 0);
std::string encodePunch();
std::string encodePunchAck(std::uint64_t counter);     // the sealed counter of the punch answered
std::string encodeCandidatesFrame(const std::vector<peerAddress>& addresses);
std::string encodeFallback();
std::string encodeBye(std::uint32_t total);            // unreliable messages sent in all
std::string encodeMove(const std::vector<std::string>& privateCodes);
std::string encodeMoved(std::string_view privateCode);
std::string encodeMoveFailed();
std::string encodeReturnCode(std::string_view code);
std::string encodeResend();
std::vector<std::string> decodeMoveCodes(std::string_view body);

// The key exchange messages, in the clear: the tag byte, then the message.
std::string encodeOffer(std::string_view message);
std::string encodeAnswer(std::string_view message);
std::string encodeConfirm(std::string_view message);
// nullopt for an unknown kind or a body of the wrong size.
std::optional<frame> decodeFrame(std::string_view plain);

void putU32(std::string& out, std::uint32_t v);
void putU64(std::string& out, std::uint64_t v);
std::uint32_t readU32(std::string_view b);  // b has at least 4 bytes
std::uint64_t readU64(std::string_view b);  // b has at least 8 bytes

// The body of a candidates frame.
std::string encodeCandidates(const std::vector<peerAddress>& addresses);
std::vector<peerAddress> decodeCandidates(std::string_view body);

}  // namespace quon::client
