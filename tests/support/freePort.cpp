#include "tests/support/freePort.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "quon/udpSocket.h"

namespace quon::testing {

result<std::uint16_t> freeUdpPort() {
    // Port 0 on the dual-stack socket: the system picks one free on both families.
    auto probe = udpSocket::open(0, socketMode::nonBlocking);
    if (!probe.ok()) return probe.error();
    auto port = probe.value().boundPort();
    if (port <= 0 || port > 65535) return failure{"no port bound"};
    return static_cast<std::uint16_t>(port);
}

result<std::uint16_t> freeTcpPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return failure{"no TCP socket"};
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof any;
    bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
                 ::getsockname(fd, reinterpret_cast<sockaddr*>(&any), &length) == 0;
    ::close(fd);
    if (!bound) return failure{"no TCP port bound"};
    return static_cast<std::uint16_t>(ntohs(any.sin_port));
}

}  // namespace quon::testing
