/*
 * Joins two driven sessions through one fake network and one manual clock, so a test moves time
 * itself and no real waiting happens. run() advances the network, then drain() moves what both
 * sessions reported into hostEvents and guestEvents. Nothing here clears these, so the checks
 * compare sizes before and after. connect() starts the host first, because the guest joins with
 * the host's shareText(), and the data helpers are meant to follow it. The predicates at the end
 * pick out datagrams on the wire.
 */
#pragma once

// A host and a guest on the fake network, and what the session tests read
// of them: shared by the session's test files.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quon/peerSession.h"
#include "tests/support/drivenSession.h"
#include "tests/support/fakeNetwork.h"
#include "tests/support/manualClock.h"

namespace quon::client {

using namespace std::chrono_literals;

// The text must be a valid address: value() is taken without looking for an error.
inline peerAddress at(const char* ip, std::uint16_t port) { return peerAddress::fromIpText(ip, port).value(); }

inline const peerAddress serverAt = at("203.0.113.1", 7000);
inline const peerAddress hostAt = at("192.0.2.10", 4000);
inline const peerAddress hostSecondAt = at("192.0.2.10", 4001);  // the host's second socket
inline const peerAddress guestAt = at("198.51.100.20", 5000);
// It shares port 4000 with hostAt, so only the address tells the two apart.
inline const peerAddress strangerAt = at("192.0.2.99", 4000);

// Reads the whole history in order of arrival, so the size of the result is a running total to
// compare with an earlier one.
inline std::vector<std::string> dataIn(const std::vector<peerEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (auto* d = std::get_if<dataEvent>(&e)) out.push_back(d->data);
    }
    return out;
}

// The first failure wins, and nullopt means there was none. failureKindIn stops at the same event,
// so text and kind belong together.
inline std::optional<std::string> failureIn(const std::vector<peerEvent>& events) {
    for (const auto& e : events) {
        if (auto* f = std::get_if<failedEvent>(&e)) return f->why.text;
    }
    return std::nullopt;
}

inline std::optional<errorKind> failureKindIn(const std::vector<peerEvent>& events) {
    for (const auto& e : events) {
        if (auto* f = std::get_if<failedEvent>(&e)) return f->why.kind;
    }
    return std::nullopt;
}

// Event must be one of peerEvent's own alternatives, or holds_alternative does not compile.
template <class Event>
int countOf(const std::vector<peerEvent>& events) {
    int n = 0;
    for (const auto& e : events) n += std::holds_alternative<Event>(e);
    return n;
}

// A datagram that passes through the server has it at one end on each hop; a direct one has it at
// neither.
inline bool isDirect(const datagramOnWire& d) { return !(d.from == serverAt) && !(d.to == serverAt); }

// A host and a guest on the fake network.
struct sessionPair {
    // Declared first because net and both sessions are built from it, and members are destroyed in
    // reverse order.
    manualClock clock;
    fakeNetwork net{clock, serverAt};
    drivenSession host{net.socketFor(hostAt), clock, serverAt};
    drivenSession guest{net.socketFor(guestAt), clock, serverAt};
    std::vector<peerEvent> hostEvents, guestEvents;

    peerAddress hostSecond = hostSecondAt;  // the host's second socket now

    // The renewal callback captures this, so the pair has to stay where it was built.
    sessionPair() {
        host.useSecondSocket(net.socketFor(hostSecondAt));
        net.attach(hostAt, host);
        net.attach(hostSecondAt, host, socketSide::second);
        net.attach(guestAt, guest);
        // A new second socket takes the next port; the old one is closed.
        host.renewSecondSocket = [this]() -> datagramSocket* {
            // The old address must be detached before the port changes, since hostSecond is its
            // only record here. The first renewal goes from 4001 to 4002.
            net.detach(hostSecond);
            hostSecond.port = static_cast<std::uint16_t>(hostSecond.port + 1);
            net.attach(hostSecond, host, socketSide::second);
            return &net.socketFor(hostSecond);
        };
    }
    void drain() {
        while (auto e = host.nextEvent()) hostEvents.push_back(std::move(*e));
        while (auto e = guest.nextEvent()) guestEvents.push_back(std::move(*e));
    }
    // Events reach the vectors only after the whole span has run; a bare net.run() would leave
    // them waiting in the sessions.
    void run(std::chrono::milliseconds d) {
        net.run(d);
        drain();
    }
    void startHost() {
        host.host();
        run(3s);
        ASSERT_FALSE(host.matchCode().empty()) << failureIn(hostEvents).value_or("");
    }
    void connect(joinMode mode, const std::function<void()>& beforeJoin = {}) {
        // An ASSERT leaves only the function it stands in. Without this wrapper a failed
        // startHost() would return here and the guest would join without a code.
        ASSERT_NO_FATAL_FAILURE(startHost());
        // Runs when the host has its code and the guest has not yet started to join.
        if (beforeJoin) beforeJoin();
        ASSERT_FALSE(guest.join(host.shareText(), mode));
        // Long enough for every retry and the whole punching window.
        run(8s);
        ASSERT_EQ(host.phase(), sessionPhase::connected) << failureIn(hostEvents).value_or("");
        ASSERT_EQ(guest.phase(), sessionPhase::connected) << failureIn(guestEvents).value_or("");
    }
    // Cuts off both of the host's addresses without a call to the host, so the guest has only
    // silence to go by. It uses hostSecond because a renewal may have moved the port.
    void hostGone() {
        net.detach(hostAt);
        net.detach(hostSecond);
    }
    void expectDataBothWays(const std::string& tag) {
        auto hostHad = dataIn(hostEvents).size();
        auto guestHad = dataIn(guestEvents).size();
        EXPECT_FALSE(host.send("from host " + tag));
        EXPECT_FALSE(guest.send("from guest " + tag));
        run(100ms);
        auto toHost = dataIn(hostEvents);
        auto toGuest = dataIn(guestEvents);
        // Exactly one new message is expected: with 3 before, 4 now. A duplicate fails as a loss
        // does, and stopping here keeps back() off an empty vector.
        ASSERT_EQ(toHost.size(), hostHad + 1);
        ASSERT_EQ(toGuest.size(), guestHad + 1);
        EXPECT_EQ(toHost.back(), "from guest " + tag);
        EXPECT_EQ(toGuest.back(), "from host " + tag);
    }
};

using wirePredicate = std::function<bool(const datagramOnWire&)>;

// The address and bytes are captured by value, as the predicate outlives this call. The sender is
// not compared.
inline wirePredicate exactly(peerAddress to, std::string bytes) {
    return [to, bytes](const datagramOnWire& d) { return d.to == to && d.bytes == bytes; };
}
inline wirePredicate startingWith(peerAddress to, std::string prefix) {
    return [to, prefix](const datagramOnWire& d) { return d.to == to && d.bytes.starts_with(prefix); };
}
inline wirePredicate directTo(peerAddress to) {
    return [to](const datagramOnWire& d) { return d.to == to && isDirect(d); };
}

// Both sides send a line every 500 ms for `rounds` rounds; `each(i)` runs
// before round i. The longest time each side went without hearing a line,
// in steps of 50 ms, the end included.
struct lineFlow {
    std::vector<std::string> fromHost, fromGuest;
    std::chrono::milliseconds longestGapAtHost{}, longestGapAtGuest{};
};

inline lineFlow linesBothWays(sessionPair& p, int rounds, const std::function<void(int)>& each) {
    lineFlow flow;
    auto began = p.clock.monotonicNow();
    // Both start at the beginning, so a wait before the first line counts as a gap too.
    auto hostHeardAt = began, guestHeardAt = began;
    auto hostHad = dataIn(p.hostEvents).size(), guestHad = dataIn(p.guestEvents).size();
    auto longest = [&](std::chrono::milliseconds& gap, std::chrono::steady_clock::time_point since) {
        gap = std::max(gap, std::chrono::duration_cast<std::chrono::milliseconds>(p.clock.monotonicNow() - since));
    };
    for (int i = 0; i < rounds; ++i) {
        // Called without a check: unlike beforeJoin in connect(), an empty function would throw
        // here.
        each(i);
        flow.fromHost.push_back("h" + std::to_string(i));
        flow.fromGuest.push_back("g" + std::to_string(i));
        EXPECT_FALSE(p.host.send(flow.fromHost.back()));
        EXPECT_FALSE(p.guest.send(flow.fromGuest.back()));
        // Ten steps of 50 ms make the round's 500 ms. If lines arrive in the first step of each
        // round, the longest gap is 500 ms; with one round's line missing it is 1000 ms.
        for (int step = 0; step < 10; ++step) {
            p.run(50ms);
            if (auto n = dataIn(p.hostEvents).size(); n > hostHad) {
                longest(flow.longestGapAtHost, hostHeardAt);
                hostHeardAt = p.clock.monotonicNow();
                hostHad = n;
            }
            if (auto n = dataIn(p.guestEvents).size(); n > guestHad) {
                longest(flow.longestGapAtGuest, guestHeardAt);
                guestHeardAt = p.clock.monotonicNow();
                guestHad = n;
            }
        }
    }
    longest(flow.longestGapAtHost, hostHeardAt);
    longest(flow.longestGapAtGuest, guestHeardAt);
    return flow;
}

// Every line, each once, and nothing counted lost.
inline void expectEveryLine(const sessionPair& p, const lineFlow& flow) {
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    // Sorting drops the order but keeps duplicates, so a line delivered twice fails. The whole
    // history is compared, so the pair must have carried no other data before the flow.
    EXPECT_EQ(sorted(dataIn(p.hostEvents)), sorted(flow.fromGuest));
    EXPECT_EQ(sorted(dataIn(p.guestEvents)), sorted(flow.fromHost));
    EXPECT_EQ(p.host.stats().lost, 0u);
    EXPECT_EQ(p.guest.stats().lost, 0u);
}

}  // namespace quon::client
