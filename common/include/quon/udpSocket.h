#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "quon/datagramSocket.h"
#include "quon/peerAddress.h"
#include "quon/result.h"

namespace quon {

enum class socketMode { blocking, nonBlocking };

// A socket as the system names it: a file descriptor on POSIX, a SOCKET
// (pointer-wide) on Windows; wide enough for either.
using nativeHandle = std::intptr_t;

struct receivedDatagram {
    std::size_t size = 0;  // bytes at the start of the buffer given to receive
    peerAddress from;
};

// One UDP socket on every local address: dual-stack where the system offers
// it, IPv4 only where it has no IPv6. The server waits on a blocking one; a
// peer polls a non-blocking one on an ephemeral port, which serves the server
// and the partner alike, so that the partner's NAT mapping for a hole punch
// is the one the server saw.
class udpSocket final : public datagramSocket {
public:
    // Port 0 takes an ephemeral port. There any failure of the dual-stack
    // socket falls back to IPv4; on a given port only a missing IPv6 does, so
    // that a port in use is reported as such.
    static result<udpSocket> open(std::int64_t port, socketMode mode = socketMode::blocking);

    udpSocket(udpSocket&& other) noexcept;
    udpSocket& operator=(udpSocket&&) = delete;
    udpSocket(const udpSocket&) = delete;
    ~udpSocket() override;

    // Waits for the next datagram. One that does not fit into `buffer` is a
    // failure, never a prefix. Port-unreachable reports for earlier sends and
    // signals are passed over.
    result<receivedDatagram> receive(std::span<char> buffer);
    // Takes the next waiting datagram; nullopt when none is waiting. Datagrams
    // that do not fit into `buffer` and reports of unreachable ports, hosts
    // and networks are skipped, a bounded number per call, so a caller that
    // polls comes back when the socket is readable again.
    result<std::optional<receivedDatagram>> tryReceive(std::span<char> buffer);
    std::optional<failure> sendTo(std::string_view bytes, const peerAddress& to) override;
    // Asks for a receive buffer of `bytes` and says what the system granted,
    // in its own accounting (Linux counts twice the bytes asked, and caps
    // what an unprivileged process gets at net.core.rmem_max); 0 when it
    // will not say.
    std::size_t enlargeReceiveBuffer(std::size_t bytes);

    nativeHandle handle() const { return fd; }
#ifndef _WIN32
    int descriptor() const { return static_cast<int>(fd); }
#endif
    std::int64_t boundPort() const { return port; }  // as bound, so an ephemeral port is known too

private:
    udpSocket(nativeHandle socket, bool bothFamilies);

    nativeHandle fd;
    bool dualStack;
    std::int64_t port;
};

}  // namespace quon
