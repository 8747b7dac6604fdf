#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quon/result.h"

namespace quon {

// A peer's UDP address as the socket reports it. IPv4 is always held in the
// IPv4-mapped form, so one peer has one representation however it arrived
// or was typed.
struct peerAddress {
    std::array<std::uint8_t, 16> ip{};
    std::int64_t port = 0;    // wide: a decoded address key may carry any 64-bit value
    std::uint32_t zone = 0;   // IPv6 scope (interface index); 0 when none

    bool isMappedIPv4() const;
    bool isV4() const { return isMappedIPv4(); }
    // Every field, the zone included: two link-local peers that differ only
    // in their interface are two peers. sameEndpoint ignores the zone.
    bool operator==(const peerAddress&) const = default;

    std::string ipText() const;  // as the free ipText below
    // "ip:port", "[v6]:port": as a user types it, without the zone.
    std::string text() const;

    static peerAddress fromIPv4(std::array<std::uint8_t, 4> octets, std::int64_t port);
    // Dotted decimal or an IPv6 text form of RFC 4291; no zone.
    static result<peerAddress> fromIpText(std::string_view ip, std::int64_t port);
};

// Same IP and port whatever the zones: an address learned as text has no
// zone, while a datagram from a link-local peer carries its interface.
bool sameEndpoint(const peerAddress& a, const peerAddress& b);

// Longest IP text: eight groups of four hex digits and seven colons.
inline constexpr std::size_t maxIPTextLength = 39;

// Dotted decimal for IPv4 (mapped) addresses, RFC 5952 for every other IPv6
// address; never a zone. Writes into `out` and returns the length.
std::size_t writeIPText(const peerAddress& address, char* out);
std::string ipText(const peerAddress& address);

// "ip:port", with an IPv6 IP in brackets and its zone name after a "%": as
// the server logs a peer.
std::string addressText(const peerAddress& address);

// Dotted decimal (four fields of 0 to 255, no leading zeros) or an IPv6 text
// form of RFC 4291 (at most one "::", optionally dotted decimal at the end),
// into the 16-byte form; false for anything else, a zone included.
bool parseIPText(std::string_view text, std::array<std::uint8_t, 16>& ip);

}  // namespace quon
