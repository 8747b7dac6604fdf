/*
 * Converts between the system's socket addresses and peerAddress, which holds either family in
 * sixteen bytes, IPv4 in mapped form. Ports change between network and host order on the way, and
 * an IPv6 scope id becomes the zone.
 */
#include "common/platform/socketAddress.h"

#include <cstring>

namespace quon {

peerAddress fromSockaddr(const sockaddr_storage& storage) {
    peerAddress address;
    if (storage.ss_family == AF_INET) {
        sockaddr_in v4;
        // Copied rather than cast, which avoids reading the storage through an unrelated type.
        std::memcpy(&v4, &storage, sizeof v4);
        std::array<std::uint8_t, 4> octets;
        std::memcpy(octets.data(), &v4.sin_addr, 4);
        return peerAddress::fromIPv4(octets, ntohs(v4.sin_port));
    }
    if (storage.ss_family == AF_INET6) {
        sockaddr_in6 v6;
        std::memcpy(&v6, &storage, sizeof v6);
        std::memcpy(address.ip.data(), &v6.sin6_addr, 16);
        address.port = ntohs(v6.sin6_port);
        address.zone = v6.sin6_scope_id;
    }
    return address;
}

socklen_t toSockaddr(const peerAddress& from, int family, sockaddr_storage& storage) {
    std::memset(&storage, 0, sizeof storage);
    // Checked before the narrowing below, which would turn 65536 into port 0.
    if (from.port < 0 || from.port > 65535) return 0;
    auto networkPort = htons(static_cast<std::uint16_t>(from.port));
    if (family == AF_INET) {
        if (!from.isMappedIPv4()) return 0;
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = networkPort;
        std::memcpy(&v4.sin_addr, from.ip.data() + 12, 4);
        std::memcpy(&storage, &v4, sizeof v4);
        return sizeof v4;
    }
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = networkPort;
    v6.sin6_scope_id = from.zone;
    std::memcpy(&v6.sin6_addr, from.ip.data(), 16);
    std::memcpy(&storage, &v6, sizeof v6);
    return sizeof v6;
}

std::vector<peerAddress> addressesOf(const addrinfo* found) {
    std::vector<peerAddress> out;
    for (const addrinfo* it = found; it != nullptr; it = it->ai_next) {
        // Must precede the copy, as fromSockaddr would turn another family into an all-zero
        // address.
        if (it->ai_family != AF_INET && it->ai_family != AF_INET6) continue;
        sockaddr_storage storage{};
        std::memcpy(&storage, it->ai_addr, it->ai_addrlen);
        out.push_back(fromSockaddr(storage));
        out.back().port = 0;
    }
    return out;
}

}  // namespace quon
