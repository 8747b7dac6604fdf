#pragma once

#include <optional>
#include <string>

#include "client/datagramSocket.h"

namespace quon::client {

struct receivedDatagram {
    std::string bytes;
    peerAddress from;
};

// A non-blocking UDP socket on an ephemeral port of every local address:
// dual-stack IPv6 where the system has it, plain IPv4 otherwise. One socket
// serves the server and the partner alike, so that the partner's NAT mapping
// for our hole punch is the one the server saw.
class udpSocket final : public datagramSocket {
public:
    static result<udpSocket> open();
    udpSocket(udpSocket&& other) noexcept;
    udpSocket& operator=(udpSocket&&) = delete;
    udpSocket(const udpSocket&) = delete;
    ~udpSocket() override;

    std::optional<failure> sendTo(std::string_view bytes, const peerAddress& to) override;
    // nullopt when nothing is waiting.
    result<std::optional<receivedDatagram>> receive();
    int descriptor() const { return fd; }
    result<std::uint16_t> localPort() const;

private:
    udpSocket(int descriptor, int addressFamily) : fd(descriptor), family(addressFamily) {}
    int fd = -1;
    int family = 0;
};

}  // namespace quon::client
