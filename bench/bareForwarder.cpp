// The physical limit of the server's design: its socket, its receive buffer,
// its copy and its one receive and one send per datagram, without any relay
// logic. The first two source addresses seen are paired; every datagram from
// one goes to the other, anything else is dropped.

#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>

#include "quon/udpSocket.h"
#include "relay/protocol.h"

int main(int argc, char** argv) {
    using namespace quon;
    std::signal(SIGPIPE, SIG_IGN);
    auto port = argc > 1 ? parseDecimal(argv[1]) : std::nullopt;
    if (!port || *port < 1 || *port > 65535) {
        std::fputs("usage: quon-bare-forwarder <port>\n", stderr);
        return 1;
    }
    auto opened = udpSocket::open(*port);
    if (!opened.ok()) {
        std::fprintf(stderr, "bare forwarder failed: %s\n", opened.error().text.c_str());
        return 1;
    }
    udpSocket& socket = opened.value();
    std::printf("Listening on %lld\n", static_cast<long long>(*port));
    std::fflush(stdout);

    std::optional<peerAddress> first, second;
    std::array<char, receiveBufferSize> buffer;
    for (;;) {
        auto received = socket.receive(buffer);
        if (!received.ok()) continue;
        std::string datagram(buffer.data(), received.value().size);
        const peerAddress& from = received.value().from;
        if (!first) {
            first = from;
            continue;
        }
        if (!second && !(from == *first)) second = from;
        if (!second) continue;
        if (from == *first) {
            socket.sendTo(datagram, *second);
        } else if (from == *second) {
            socket.sendTo(datagram, *first);
        }
    }
}
