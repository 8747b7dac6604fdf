#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quon {

// A peer's UDP address as the socket reports it. IPv4 is always held in the
// IPv4-mapped form, so one peer has one representation however it arrived.
struct peerAddress {
    std::array<std::uint8_t, 16> ip{};
    std::int64_t port = 0;    // wide: a decoded key may carry any 64-bit value
    std::uint32_t zone = 0;   // IPv6 scope (interface index); 0 when none

    bool isMappedIPv4() const;
    bool operator==(const peerAddress&) const = default;

    static peerAddress fromIPv4(std::array<std::uint8_t, 4> octets, std::int64_t port);
};

// Longest IP text: eight groups of four hex digits and seven colons.
inline constexpr std::size_t maxIPTextLength = 39;

// Dotted decimal for IPv4 (mapped) addresses, RFC 5952 for every other IPv6
// address; never a zone. Writes into `out` and returns the length.
std::size_t writeIPText(const peerAddress& address, char* out);
std::string ipText(const peerAddress& address);

// "ip:port", with an IPv6 IP in brackets and its zone name after a "%".
std::string addressText(const peerAddress& address);

}  // namespace quon
