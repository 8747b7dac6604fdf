/*
 * Connects peer sessions and a real relayServer in memory, on a clock the test moves by hand.
 * Datagrams wait in one queue; deliverAll takes them in order, logs them on wire, applies the drop
 * rules and hands each to the relay or to the session attached to its address. The relay's answers
 * join the back of the same queue. run alternates moving the clock, servicing the sessions and
 * delivering.
 */
#include "tests/support/fakeNetwork.h"

#include <set>

#include "relay/sessionKeys.h"
#include "tests/support/testHashKey.h"

namespace quon::client {

fakeRelay::fakeRelay(manualClock& c, peerAddress address) : clock(c) {
    // Set before forgetAll, which takes the server's port from it.
    socket.self = address;
    forgetAll();
}

void fakeRelay::handle(const datagramOnWire& d, std::vector<datagramOnWire>& out) {
    socket.out = &out;
    server->step(socket, d.bytes, d.from);
    socket.out = nullptr;
}

void fakeRelay::fillAllSessions() {
    // Documentation addresses that no test peer uses; their answers go nowhere.
    for (std::int64_t i = 0; i < defaultMaxActiveSessions; ++i)
        server->step(socket, hostWord, peerAddress::fromIPv4({203, 0, 113, static_cast<std::uint8_t>(101 + i)}, 9));
}

void fakeRelay::forgetAll() {
    // The server was built on the store, so it goes before the store is replaced.
    server.reset();
    store = std::make_unique<memoryStore>(clock, testHashKey);
    server = std::make_unique<relayServer>(socket.self.port, *store, defaultMaxActiveSessions, clock, random, log);
}

fakeNetwork::fakeNetwork(manualClock& c, peerAddress s) : relay(c, s), clock(c), server(s) {}

datagramSocket& fakeNetwork::socketFor(const peerAddress& self) {
    auto& slot = sockets[self.text()];
    if (!slot) slot = std::make_unique<endpointSocket>(*this, self);
    return *slot;
}

void fakeNetwork::attach(const peerAddress& self, drivenSession& session, socketSide on) {
    sessions[self.text()] = {&session, on};
}

void fakeNetwork::drop(std::function<bool(const datagramOnWire&)> match, int times) {
    // A negative count never runs out; 2 drops the first two matches and lets later ones through.
    rules.push_back({std::move(match), times});
}

void fakeNetwork::deliverAll() {
    // Bounded: a loop of answers between peers cannot run away.
    for (int delivered = 0; !queue.empty() && delivered < 100000; ++delivered) {
        datagramOnWire d = std::move(queue.front());
        queue.pop_front();
        d.at = clock.monotonicNow();
        // Rewriting comes before the log and the rules, so both see the changed datagram, and wire
        // also holds the dropped ones.
        if (rewrite) rewrite(d);
        wire.push_back(d);
        bool dropped = false;
        for (auto& r : rules) {
            if (r.remaining != 0 && r.match(d)) {
                if (r.remaining > 0) --r.remaining;
                dropped = true;
                break;
            }
        }
        if (dropped) continue;
        if (d.to == server) {
            if (!serverUp) continue;
            std::vector<datagramOnWire> out;
            relay.handle(d, out);
            for (auto& o : out) queue.push_back(std::move(o));
            continue;
        }
        // Datagrams between peers need directOpen; those from the server pass regardless.
        if (!(d.from == server) && !directOpen) continue;
        auto it = sessions.find(d.to.text());
        if (it != sessions.end()) it->second.session->handleDatagram(d.bytes, d.from, it->second.on);
    }
}

void fakeNetwork::run(std::chrono::milliseconds total, std::chrono::milliseconds step) {
    deliverAll();
    // A total that is no multiple of step is overrun: 100 ms in steps of 30 moves the clock 120.
    for (auto elapsed = std::chrono::milliseconds(0); elapsed < total; elapsed += step) {
        clock.advance(step);
        // Once each, however many addresses a session has.
        std::set<drivenSession*> serviced;
        for (auto& [name, a] : sessions) {
            if (serviced.insert(a.session).second) (void)a.session->service();
        }
        deliverAll();
    }
}

}  // namespace quon::client
