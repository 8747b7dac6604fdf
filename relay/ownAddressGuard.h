#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "quon/clockSource.h"
#include "quon/peerAddress.h"

namespace quon {

// Tells whether a datagram's source is the server's own socket: its port on
// the unspecified address, a loopback address or an address of one of the
// host's interfaces. No real peer has that source; a forged one would make
// the server relay to itself, or loop with a reflector that echoes.
class ownAddressGuard {
public:
    explicit ownAddressGuard(std::int64_t serverPort) : port(serverPort) {}

    // The clock is read only when the interfaces may have to be read again.
    bool isOwnAddress(const peerAddress& from, const clockSource& clock);
    // How often the interface addresses were read: for tests of the rate limit.
    long addressRefreshes() const { return refreshes; }

private:
    std::optional<bool> ownWithoutRefresh(const peerAddress& from) const;
    bool ownAfterRefresh(const peerAddress& from, std::chrono::steady_clock::time_point now);

    std::int64_t port;
    std::vector<std::array<std::uint8_t, 16>> localAddresses;  // IPv4 in the mapped form
    std::chrono::steady_clock::time_point lastRefresh{};
    long refreshes = 0;
};

}  // namespace quon
