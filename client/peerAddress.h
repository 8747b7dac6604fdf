#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <sys/socket.h>

#include "relay/result.h"

namespace quon::client {

// A UDP endpoint as the client sees it: 16 IP bytes (IPv4 kept in the mapped
// form, so an address learned over a dual-stack socket equals the one typed),
// a port and the IPv6 zone, which takes no part in equality.
struct peerAddress {
    std::array<std::uint8_t, 16> ip{};
    std::uint16_t port = 0;
    std::uint32_t zone = 0;

    bool isV4() const;
    std::string ipText() const;  // dotted decimal or compressed IPv6, never a zone
    std::string text() const;    // "ip:port", "[v6]:port"

    static result<peerAddress> fromIpText(std::string_view ip, std::uint16_t port);
    static peerAddress fromSockaddr(const sockaddr_storage& addr);
    // Fills addr for a socket of the given family; 0 when the address cannot
    // be reached from such a socket (IPv6 over an IPv4-only socket).
    socklen_t toSockaddr(int family, sockaddr_storage& addr) const;

    friend bool operator==(const peerAddress& a, const peerAddress& b) {
        return a.ip == b.ip && a.port == b.port;
    }
};

// Splits "host:port", "[v6]:port" or a bare IPv6 text with a port after its
// last colon. The port must be 1..65535.
result<std::pair<std::string, std::uint16_t>> splitHostPort(std::string_view text);

// splitHostPort, then name resolution; IPv4 answers are preferred so that a
// name like localhost reaches a server bound to either family.
result<peerAddress> resolveEndpoint(std::string_view text);

result<std::uint16_t> parsePort(std::string_view text);

}  // namespace quon::client
