// A chat through a quon-relay server: run it once with the server alone (the
// host, which prints a share code) and once with the server and that code.
#include <iostream>

#include <quon/peer.h>

using namespace std::chrono_literals;
using quon::client::joinMode;
using quon::client::pathKind;
using quon::client::peer;

int main(int argc, char** argv) {
    if (argc < 2) return std::cerr << "usage: chat HOST:PORT [CODE]\n", 2;
    auto opened = peer::open(argv[1]);
    if (!opened.ok()) return std::cerr << opened.error().text << "\n", 1;
    peer& me = *opened.value();

    if (argc < 3) {  // host
        auto code = me.host();
        if (!code.ok()) return std::cerr << code.error().text << "\n", 1;
        std::cout << "tell your partner: " << code.value() << std::endl;
        if (auto error = me.waitForPartner()) return std::cerr << error->text << "\n", 1;
    } else if (auto error = me.join(argv[2], joinMode::direct)) {  // guest
        return std::cerr << error->text << "\n", 1;
    }

    me.send("hello");
    auto reply = me.receive(5s);  // a failure, nothing within 5 s, or a datagram
    if (reply.ok() && reply.value()) std::cout << "got: " << *reply.value() << "\n";
    std::cout << (me.path() == pathKind::direct ? "direct\n" : "relayed\n");
    if (auto rtt = me.ping(2s); rtt.ok()) std::cout << "server round trip: " << rtt.value().count() << " us\n";
}
