#pragma once

#include "common/platform/systemSockets.h"
#include <vector>

#include "quon/peerAddress.h"

namespace quon {

// An address of another family than AF_INET or AF_INET6 is all zero.
peerAddress fromSockaddr(const sockaddr_storage& address);
// Fills `address` for a socket of `family`; 0 when this address cannot be
// reached from such a socket (IPv6 over IPv4) or its port is no UDP port.
socklen_t toSockaddr(const peerAddress& from, int family, sockaddr_storage& address);
// The IPv4 and IPv6 addresses of a resolver's answer, port 0, in its order.
std::vector<peerAddress> addressesOf(const addrinfo* found);

}  // namespace quon
