#include "tests/support/freePort.h"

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

}  // namespace quon::testing
