/*
 * Walks the system's interface list and copies each IPv4 or IPv6 entry into a peerAddress, so the
 * list can be freed before returning.
 */
#include "common/interfaceAddresses.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace quon {

std::optional<std::vector<peerAddress>> interfaceAddresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::vector<peerAddress> out;
    for (auto* at = list; at != nullptr; at = at->ifa_next) {
        // getifaddrs leaves this null for an interface without an address.
        if (at->ifa_addr == nullptr) continue;
        sockaddr_storage storage{};
        if (at->ifa_addr->sa_family == AF_INET) {
            // Copies just this family's size, as the entry may be smaller than sockaddr_storage.
            std::memcpy(&storage, at->ifa_addr, sizeof(sockaddr_in));
        } else if (at->ifa_addr->sa_family == AF_INET6) {
            std::memcpy(&storage, at->ifa_addr, sizeof(sockaddr_in6));
        } else {
            continue;
        }
        out.push_back(peerAddress::fromSockaddr(storage));
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace quon
