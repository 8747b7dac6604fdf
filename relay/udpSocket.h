#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "relay/datagramSocket.h"
#include "relay/result.h"
#include "store/clockSource.h"

namespace quon {

struct receivedDatagram {
    std::size_t size = 0;
    peerAddress from;
};

// One UDP socket on every local address: dual-stack where the system offers
// it, IPv4 only where it has no IPv6.
class udpSocket final : public datagramSocket {
public:
    static result<udpSocket> open(std::int64_t port);

    udpSocket(udpSocket&& other) noexcept;
    udpSocket& operator=(udpSocket&&) = delete;
    udpSocket(const udpSocket&) = delete;
    ~udpSocket() override;

    // A datagram that does not fit into `buffer` is a failure, never a prefix.
    result<receivedDatagram> receive(std::span<char> buffer);
    std::optional<failure> sendTo(std::string_view bytes, const peerAddress& to) override;

    // True when `from` is this very socket: its port on the unspecified
    // address, a loopback address or an address of one of the host's
    // interfaces. No real peer has that source; a forged one would make the
    // server relay to itself, or loop with a reflector that echoes.
    // The clock is read only when the interfaces may have to be read again.
    bool isOwnAddress(const peerAddress& from, const clockSource& clock);
    std::int64_t boundPort() const { return port; }
    // How often the interface addresses were read: for tests of the rate limit.
    long addressRefreshes() const { return refreshes; }

private:
    udpSocket(int descriptor, bool bothFamilies);
    void refreshLocalAddresses();

    int fd;
    bool dualStack;
    std::int64_t port;  // as bound, so an ephemeral port is known too
    std::vector<std::array<std::uint8_t, 16>> localAddresses;  // IPv4 in the mapped form
    std::chrono::steady_clock::time_point lastRefresh{};
    long refreshes = 0;
};

}  // namespace quon
