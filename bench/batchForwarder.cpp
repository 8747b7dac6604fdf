// The physical limit of the batched loop: the server's socket, its receive
// slots and send queue (recvmmsg with MSG_WAITFORONE, sendmmsg), without any
// relay logic. As in quon-bare-forwarder, the first two source addresses
// seen are paired; every datagram from one goes to the other, anything else
// is dropped.

#include <csignal>
#include <cstdio>
#include <optional>

#include "quon/udpSocket.h"
#include "relay/datagramBatch.h"
#include "relay/protocol.h"

int main(int argc, char** argv) {
    using namespace quon;
    std::signal(SIGPIPE, SIG_IGN);
    auto port = argc > 1 ? parseDecimal(argv[1]) : std::nullopt;
    if (!port || *port < 1 || *port > 65535) {
        std::fputs("usage: quon-batch-forwarder <port>\n", stderr);
        return 1;
    }
    auto opened = udpSocket::open(*port);
    if (!opened.ok()) {
        std::fprintf(stderr, "batch forwarder failed: %s\n", opened.error().text.c_str());
        return 1;
    }
    udpSocket& socket = opened.value();
    std::printf("Listening on %lld\n", static_cast<long long>(*port));
    std::fflush(stdout);

    receiveBatch received;
    sendQueue sends{socket.descriptor(), [](const peerAddress&, const failure&) {}};
    std::optional<peerAddress> first, second;
    for (;;) {
        auto taken = received.receive(socket.descriptor(), batchWait::block);
        if (!taken.ok()) continue;
        for (std::size_t i = 0; i < taken.value(); ++i) {
            if (!received.fits(i)) continue;
            const peerAddress& from = received.from(i);
            if (!first) {
                first = from;
                continue;
            }
            if (!second && !(from == *first)) second = from;
            if (!second) continue;
            if (from == *first) {
                sends.sendTo(received.bytes(i), *second);
            } else if (from == *second) {
                sends.sendTo(received.bytes(i), *first);
            }
        }
        sends.flush();
    }
}
