#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "relay/datagramSocket.h"
#include "relay/result.h"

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

    int descriptor() const { return fd; }

private:
    udpSocket(int descriptor, bool bothFamilies) : fd(descriptor), dualStack(bothFamilies) {}

    int fd;
    bool dualStack;
};

}  // namespace quon
