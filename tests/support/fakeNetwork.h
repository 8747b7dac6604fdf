#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quon/datagramSocket.h"
#include "quon/peerSession.h"
#include "tests/support/drivenSession.h"
#include "relay/relayServer.h"
#include "store/memoryStore.h"
#include "tests/support/manualClock.h"
#include "tests/support/recordingLog.h"
#include "tests/support/scriptedRandom.h"

namespace quon::client {

struct datagramOnWire {
    peerAddress from;
    peerAddress to;
    std::string bytes;
    std::chrono::steady_clock::time_point at{};  // when it was delivered or dropped
};

// The server on the fake network is the real one: relayServer::step with a
// memoryStore on the manual clock, a random source that counts up and a log
// that records. So every peer test also checks that peer and server agree.
class fakeRelay {
public:
    fakeRelay(manualClock& clock, peerAddress address);

    // One datagram into step; what the server sends is appended to `out`.
    void handle(const datagramOnWire& d, std::vector<datagramOnWire>& out);
    // Every session slot taken by a host that never speaks again, so the
    // next host request is answered MAXCN.
    void fillAllSessions();
    // A restarted server: every session is gone.
    void forgetAll();

    recordingLog log;  // what the server logged, for a failing test to show

private:
    // Collects what step sends, from the server's address.
    struct outbox final : datagramSocket {
        std::optional<failure> sendTo(std::string_view bytes, const peerAddress& to) override {
            if (out) out->push_back({self, to, std::string{bytes}});
            return std::nullopt;
        }
        peerAddress self;
        std::vector<datagramOnWire>* out = nullptr;
    };

    manualClock& clock;
    scriptedRandom random;
    outbox socket;
    std::unique_ptr<memoryStore> store;
    std::unique_ptr<relayServer> server;
};

// Delivers datagrams between sessions and the relay at once, except those
// that a drop rule takes or that the simulated NATs block.
class fakeNetwork {
public:
    explicit fakeNetwork(manualClock& clock, peerAddress server);

    datagramSocket& socketFor(const peerAddress& self);
    // A session may be attached at two addresses, one per socket of its peer;
    // it sends through socketFor() of those addresses, and the network passes
    // it the manual clock's time with each datagram and tick.
    void attach(const peerAddress& self, drivenSession& session, socketSide on = socketSide::first);
    void detach(const peerAddress& self) { sessions.erase(self.text()); }

    // Drops the first `times` datagrams that match (times < 0: all of them).
    void drop(std::function<bool(const datagramOnWire&)> match, int times = 1);
    void clearDrops() { rules.clear(); }

    void deliverAll();
    // Advances the clock in steps, ticking every session and delivering.
    void run(std::chrono::milliseconds total, std::chrono::milliseconds step = std::chrono::milliseconds(50));

    bool serverUp = true;
    bool directOpen = true;  // may peers reach each other without the relay
    // Changes a datagram before delivery, as a NAT would its source.
    std::function<void(datagramOnWire&)> rewrite;
    fakeRelay relay;
    std::vector<datagramOnWire> wire;  // everything sent, dropped or not

private:
    struct endpointSocket final : datagramSocket {
        endpointSocket(fakeNetwork& n, peerAddress a) : net(n), self(a) {}
        std::optional<failure> sendTo(std::string_view bytes, const peerAddress& to) override {
            net.queue.push_back({self, to, std::string{bytes}});
            return std::nullopt;
        }
        fakeNetwork& net;
        peerAddress self;
    };
    struct dropRule {
        std::function<bool(const datagramOnWire&)> match;
        int remaining;
    };

    manualClock& clock;
    peerAddress server;
    std::deque<datagramOnWire> queue;
    std::map<std::string, std::unique_ptr<endpointSocket>> sockets;
    struct attached {
        drivenSession* session;
        socketSide on;
    };
    std::map<std::string, attached> sessions;
    std::vector<dropRule> rules;
};

}  // namespace quon::client
