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
#include "client/tests/fakes/manualClock.h"

namespace quon::client {

struct datagramOnWire {
    peerAddress from;
    peerAddress to;
    std::string bytes;
    std::chrono::steady_clock::time_point at{};  // when it was delivered or dropped
};

// A relay that follows the server's rules closely enough for the peers'
// state machines: codes, NOKEY, MAXCN, START, OPPADDR, the silent refusal of
// a repeated join from the live guest, forwarding that renews the session
// for 30 s, and 120 s for a code nobody joined.
class fakeRelay {
public:
    fakeRelay(const manualClock& c, peerAddress address) : clock(c), self(address) {}
    void handle(const datagramOnWire& d, std::vector<datagramOnWire>& out);
    void forgetAll() { sessions.clear(); }
    bool full = false;

private:
    using timePoint = std::chrono::steady_clock::time_point;
    struct session {
        peerAddress host;
        timePoint hostUntil;
        std::optional<peerAddress> guest;
        timePoint guestUntil;
    };
    bool live(timePoint until) const { return clock.monotonicNow() <= until; }
    const std::string* hostedBy(const peerAddress& a);
    const std::string* guestOf(const peerAddress& a);

    const manualClock& clock;
    peerAddress self;
    int codesIssued = 0;
    std::map<std::string, session> sessions;
};

// Delivers datagrams between sessions and the relay at once, except those
// that a drop rule takes or that the simulated NATs block.
class fakeNetwork {
public:
    explicit fakeNetwork(manualClock& clock, peerAddress server);

    datagramSocket& socketFor(const peerAddress& self);
    void attach(const peerAddress& self, peerSession& session);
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
    std::map<std::string, peerSession*> sessions;
    std::vector<dropRule> rules;
};

}  // namespace quon::client
