/*
 * Sorts the server's datagrams into typed replies, by exact word, then by prefix, then by the
 * shape of a match code, and draws the random tokens that pings carry.
 */
#include "client/serverReply.h"

#include <array>

#include <sodium.h>

#include "client/cpace.h"
#include "client/matchCode.h"
#include "common/wireWords.h"

namespace quon::client {

std::string probeToken(std::string_view prefix) {
    (void)sodiumReady();
    std::array<unsigned char, 8> bits{};
    randombytes_buf(bits.data(), bits.size());
    // Two hex digits for each byte and the terminating zero that sodium_bin2hex writes.
    std::array<char, 2 * 8 + 1> hex{};
    sodium_bin2hex(hex.data(), hex.size(), bits.data(), bits.size());
    return std::string{prefix} + hex.data();
}

result<partnerReply> parsePartnerAddress(std::string_view text) { return parsePartnerNotice(text); }

std::optional<serverReply> parseServerReply(std::string_view datagram) {
    if (datagram == startWord) return startReply{};
    if (datagram == unknownCodeWord) return unknownCodeReply{};
    if (datagram.starts_with(serverFullPrefix)) return serverFullReply{std::string{datagram}};
    if (datagram.starts_with(pongPrefix)) return pongReply{std::string{datagram.substr(pongPrefix.size())}};
    if (datagram.starts_with(partnerNoticePrefix)) {
        auto partner = parsePartnerNotice(datagram.substr(partnerNoticePrefix.size()));
        // A notice with a malformed body ends here and is not tried as a code.
        if (!partner.ok()) return std::nullopt;
        return partner.value();
    }
    // A code has no prefix to know it by, so it is tried last.
    if (isMatchCode(datagram)) return codeReply{std::string{datagram}};
    return std::nullopt;
}

}  // namespace quon::client
