#include "tests/support/freePort.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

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

result<std::uint16_t> freeUdpPortRange(int count) {
    // An ephemeral port and the ones after it, each bound for a moment on the
    // dual-stack socket as the server binds it; a few starting points are tried.
    for (int attempt = 0; attempt < 20; ++attempt) {
        auto first = freeUdpPort();
        if (!first.ok()) return first;
        if (first.value() + count - 1 > 65535) continue;
        bool allFree = true;
        for (int i = 1; i < count && allFree; ++i)
            allFree = udpSocket::open(first.value() + i, socketMode::nonBlocking).ok();
        if (allFree) return first;
    }
    return failure{"no run of " + std::to_string(count) + " free UDP ports"};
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
