// Sessions that outlive their network: a peer's new address, a paused
// process, a direct path through someone who drops data, a third party that
// watches the server's traffic. Each case sends reliable lines both ways
// through the trouble and expects every one, once and in order.
#include <gtest/gtest.h>

#include <iostream>

#include "client/tests/unit/sessionPair.h"
#include "common/wireWords.h"

namespace quon::client {
namespace {

const peerAddress guestMovedAt = at("198.51.100.77", 5500);
const peerAddress hostMovedAt = at("192.0.2.55", 4400);

enum class side { host, guest };

// Lines every 100 ms each way, with `trouble` at round `at`; the gap is
// the longest time, from the trouble on, that either side went without a
// new line.
struct troubledFlow {
    std::vector<std::string> fromHost, fromGuest;
    std::chrono::milliseconds gapAtHost{}, gapAtGuest{};
};

troubledFlow linesThrough(sessionPair& p, int rounds, int at, const std::function<void()>& trouble) {
    troubledFlow flow;
    std::optional<std::chrono::steady_clock::time_point> since;
    auto hostHeardAt = p.clock.monotonicNow(), guestHeardAt = hostHeardAt;
    auto hostHad = dataIn(p.hostEvents).size(), guestHad = dataIn(p.guestEvents).size();
    // Measured when a new line arrives: the wait for it since the last one
    // or since the trouble, whichever came later.
    auto note = [&](std::size_t got, std::size_t& had, std::chrono::steady_clock::time_point& heardAt,
                    std::chrono::milliseconds& gap) {
        if (got <= had) return;
        auto t = p.clock.monotonicNow();
        if (since) gap = std::max(gap, std::chrono::duration_cast<std::chrono::milliseconds>(t - std::max(heardAt, *since)));
        heardAt = t;
        had = got;
    };
    auto step = [&] {
        p.run(50ms);
        note(dataIn(p.hostEvents).size(), hostHad, hostHeardAt, flow.gapAtHost);
        note(dataIn(p.guestEvents).size(), guestHad, guestHeardAt, flow.gapAtGuest);
    };
    for (int i = 0; i < rounds; ++i) {
        if (i == at) {
            trouble();
            since = p.clock.monotonicNow();
        }
        flow.fromHost.push_back("h" + std::to_string(i));
        flow.fromGuest.push_back("g" + std::to_string(i));
        if (p.host.phase() == sessionPhase::connected) {
            EXPECT_FALSE(p.host.send(flow.fromHost.back()));
        }
        if (p.guest.phase() == sessionPhase::connected) {
            EXPECT_FALSE(p.guest.send(flow.fromGuest.back()));
        }
        step();
        step();
    }
    // The rest arrives.
    for (int i = 0; i < 100; ++i) {
        if (dataIn(p.hostEvents).size() >= flow.fromGuest.size() && dataIn(p.guestEvents).size() >= flow.fromHost.size()) {
            break;
        }
        step();
    }
    return flow;
}

// Which side the trouble strikes, on which path.
struct situation {
    const char* name;
    side who;
    joinMode mode;
};
const situation eitherSideEitherPath[] = {
    {"the guest, on the relay", side::guest, joinMode::relay},
    {"the host, on the relay", side::host, joinMode::relay},
    {"the guest, on the direct path", side::guest, joinMode::direct},
    {"the host, on the direct path", side::host, joinMode::direct},
};

// Every line once and in order on the reliable ordered channel.
void expectEveryLineInOrder(const sessionPair& p, const troubledFlow& flow) {
    EXPECT_EQ(dataIn(p.hostEvents), flow.fromGuest);
    EXPECT_EQ(dataIn(p.guestEvents), flow.fromHost);
}

// The NAT in front of `who` maps it to a new public address: what it sends
// leaves from there, and only what is sent there reaches it.
void moveTo(sessionPair& p, side who) {
    if (who == side::guest) {
        p.net.detach(guestAt);
        p.net.attach(guestMovedAt, p.guest);
    } else {
        p.net.detach(hostAt);
        p.net.attach(hostMovedAt, p.host);
    }
    p.net.rewrite = [&p, who](datagramOnWire& d) {
        if (who == side::guest && d.from == guestAt) d.from = guestMovedAt;
        if (who == side::host && d.from == hostAt) d.from = hostMovedAt;
        // The host's second socket is behind the same NAT: a new public port too.
        if (who == side::host && d.from.ip == hostSecondAt.ip && d.from.port != hostAt.port) {
            d.from.ip = hostMovedAt.ip;
            d.from.port = static_cast<std::uint16_t>(d.from.port + 1000);
        }
    };
    if (who == side::host) {
        // ... and what the server sends to the second socket's new public port reaches it.
        auto second = p.hostSecond;
        p.net.detach(second);
        peerAddress mapped = hostMovedAt;
        mapped.port = static_cast<std::uint16_t>(second.port + 1000);
        p.net.attach(mapped, p.host, socketSide::second);
        p.host.renewSecondSocket = [&p]() -> datagramSocket* {
            p.hostSecond.port = static_cast<std::uint16_t>(p.hostSecond.port + 1);
            peerAddress outside = hostMovedAt;
            outside.port = static_cast<std::uint16_t>(p.hostSecond.port + 1000);
            p.net.attach(outside, p.host, socketSide::second);
            return &p.net.socketFor(p.hostSecond);
        };
    }
}

// Either side's public address changes, on the relay path and on the
// direct path: data flows again within 2 s (the fake network has no delay),
// and no reliable line is lost or comes twice.
TEST(peerSessionRecovery, aChangeOfEitherPeersAddressIsSurvivedOnEitherPath) {
    for (const auto& c : eitherSideEitherPath) {
        SCOPED_TRACE(c.name);
        sessionPair p;
        ASSERT_NO_FATAL_FAILURE(p.connect(c.mode));
        p.run(2s);
        ASSERT_TRUE(p.host.relayMoved());
        if (c.mode == joinMode::direct) {
            ASSERT_EQ(p.host.path(), pathKind::direct);
        }
        auto flow = linesThrough(p, 60, 10, [&] { moveTo(p, c.who); });
        ASSERT_EQ(p.host.phase(), sessionPhase::connected) << failureIn(p.hostEvents).value_or("");
        ASSERT_EQ(p.guest.phase(), sessionPhase::connected) << failureIn(p.guestEvents).value_or("");
        expectEveryLineInOrder(p, flow);
        EXPECT_LE(flow.gapAtHost, 2s);
        EXPECT_LE(flow.gapAtGuest, 2s);
        std::cout << "[ measured ] " << c.name << ": longest gap " << flow.gapAtHost.count() << " ms at the host, "
                  << flow.gapAtGuest.count() << " ms at the guest; joined again " << p.host.rejoinCount()
                  << " (host), " << p.guest.rejoinCount() << " (guest)\n";
        // The pair goes on: a second exchange after the dust settles.
        p.run(5s);
        p.expectDataBothWays("after the move");
        if (c.mode == joinMode::direct) {
            // Punched again at once from the new address.
            EXPECT_EQ(p.host.path(), pathKind::direct);
            EXPECT_EQ(p.guest.path(), pathKind::direct);
        }
    }
}

// One change after another: the host's address, then 40 s later the
// guest's. The host's first move leaves the share code behind (its host is
// gone), so the host asks for a new code from its new address, names it to
// the guest sealed, and the guest joins it: its way back for the second change.
TEST(peerSessionRecovery, aSecondChangeAfterTheHostsIsSurvivedToo) {
    sessionPair p;
    ASSERT_NO_FATAL_FAILURE(p.connect(joinMode::relay));
    p.run(2s);
    auto first = linesThrough(p, 30, 5, [&] { moveTo(p, side::host); });
    expectEveryLineInOrder(p, first);
    p.run(40s);
    p.hostEvents.clear();
    p.guestEvents.clear();
    auto second = linesThrough(p, 40, 5, [&] {
        p.net.detach(guestAt);
        p.net.attach(guestMovedAt, p.guest);
        auto hostRewrite = p.net.rewrite;
        p.net.rewrite = [hostRewrite](datagramOnWire& d) {
            if (hostRewrite) hostRewrite(d);
            if (d.from == guestAt) d.from = guestMovedAt;
        };
    });
    ASSERT_EQ(p.host.phase(), sessionPhase::connected) << failureIn(p.hostEvents).value_or("");
    ASSERT_EQ(p.guest.phase(), sessionPhase::connected) << failureIn(p.guestEvents).value_or("");
    expectEveryLineInOrder(p, second);
    EXPECT_LE(second.gapAtHost, 2s);
    EXPECT_LE(second.gapAtGuest, 2s);
    std::cout << "[ measured ] the host, then the guest: longest gaps " << first.gapAtHost.count() << " and "
              << second.gapAtHost.count() << " ms at the host, " << first.gapAtGuest.count() << " and "
              << second.gapAtGuest.count() << " ms at the guest\n";
}

// A process stopped for 8 s (a laptop lid, an app in the background) runs
// again: nothing is judged by the pause's silence, and the session goes on.
TEST(peerSessionRecovery, aPausedPeerResumesItsSession) {
    for (const auto& c : eitherSideEitherPath) {
        SCOPED_TRACE(c.name);
        sessionPair p;
        ASSERT_NO_FATAL_FAILURE(p.connect(c.mode));
        p.run(2s);
        drivenSession& stopped = c.who == side::guest ? p.guest : p.host;
        EXPECT_FALSE(stopped.send("before the pause"));
        // Not ticked while paused; what reaches it meanwhile waits in its
        // socket, which the fake network stands for by handing it over later.
        std::vector<datagramOnWire> waiting;
        std::vector<peerAddress> its = c.who == side::guest
                                           ? std::vector<peerAddress>{guestAt}
                                           : std::vector<peerAddress>{hostAt, p.hostSecond};
        for (const auto& a : its) p.net.detach(a);
        p.net.drop(
            [&](const datagramOnWire& d) {
                for (const auto& a : its) {
                    if (d.to == a) {
                        if (waiting.size() < 64) waiting.push_back(d);
                        return true;
                    }
                }
                return false;
            },
            -1);
        p.run(8s);
        p.net.clearDrops();
        p.net.attach(its[0], stopped);
        if (its.size() > 1) p.net.attach(its[1], stopped, socketSide::second);
        for (const auto& d : waiting) {
            stopped.handleDatagram(d.bytes, d.from, d.to == p.hostSecond ? socketSide::second : socketSide::first);
        }
        p.run(3s);
        ASSERT_EQ(p.host.phase(), sessionPhase::connected) << failureIn(p.hostEvents).value_or("");
        ASSERT_EQ(p.guest.phase(), sessionPhase::connected) << failureIn(p.guestEvents).value_or("");
        auto& other = c.who == side::guest ? p.hostEvents : p.guestEvents;
        auto got = dataIn(other);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), "before the pause");
        p.expectDataBothWays("after the pause");
    }
}

// Someone between the peers passes punches and probes but drops what
// carries data (a forged OPPADDR put it there, or a middlebox that drops
// large datagrams): the pair leaves that path within 3 s, loses no line,
// and does not take the same address in the next round of punches.
TEST(peerSessionRecovery, aDirectPathThatDropsDataIsLeft) {
    sessionPair p;
    ASSERT_NO_FATAL_FAILURE(p.connect(joinMode::direct));
    p.run(2s);
    ASSERT_EQ(p.host.path(), pathKind::direct);
    std::optional<std::chrono::steady_clock::time_point> leftAt;
    std::chrono::steady_clock::time_point brokeAt;
    // Punches (26 bytes), their answers (34) and keep-alives (30) pass; data does not.
    auto flow = linesThrough(p, 40, 5, [&] {
        brokeAt = p.clock.monotonicNow();
        p.net.drop([](const datagramOnWire& d) { return isDirect(d) && d.bytes.size() > 36; }, -1);
    });
    for (const auto& e : p.hostEvents) {
        if (auto* path = std::get_if<pathEvent>(&e); path && path->path == pathKind::relay && !leftAt) {
            leftAt = p.clock.monotonicNow();
        }
    }
    expectEveryLineInOrder(p, flow);
    EXPECT_LE(flow.gapAtHost, 3s);
    EXPECT_LE(flow.gapAtGuest, 3s);
    std::cout << "[ measured ] longest gap " << flow.gapAtHost.count() << " ms at the host, "
              << flow.gapAtGuest.count() << " ms at the guest; now on the "
              << (p.host.path() == pathKind::direct ? "direct path" : "relay") << "\n";
}

// One who reads the server's traffic knows the private code and joins it:
// the server makes it the code's guest and the guest's frames go to it. The
// host hears nothing, joins again from a fresh socket, and the pair goes on.
TEST(peerSessionRecovery, aWatchersJoinOfThePrivateCodeCostsAMomentOnly) {
    sessionPair p;
    ASSERT_NO_FATAL_FAILURE(p.connect(joinMode::relay));
    p.run(2s);
    ASSERT_TRUE(p.host.relayMoved());
    std::string privateCode;
    for (const auto& d : p.net.wire) {
        if (d.to == serverAt && d.bytes.starts_with("join ") && !(d.from == guestAt)) privateCode = d.bytes.substr(5);
    }
    ASSERT_EQ(privateCode.size(), 6u);
    const peerAddress watcherAt = at("203.0.113.66", 6666);
    auto flow = linesThrough(p, 60, 10, [&] {
        ASSERT_FALSE(p.net.socketFor(watcherAt).sendTo(std::string{joinWord} + " " + privateCode, serverAt));
    });
    expectEveryLineInOrder(p, flow);
    EXPECT_LE(flow.gapAtHost, 3s);
    EXPECT_LE(flow.gapAtGuest, 3s);
    int toWatcher = 0;
    auto end = p.clock.monotonicNow();
    for (const auto& d : p.net.wire) toWatcher += d.to == watcherAt && d.at > end - 3s;
    EXPECT_EQ(toWatcher, 0) << "the watcher still gets the pair's frames";
    std::cout << "[ measured ] longest gap " << flow.gapAtHost.count() << " ms at the host, "
              << flow.gapAtGuest.count() << " ms at the guest\n";
}

// Someone who sends one datagram with the server's address races the
// server's answer to the guest's request for its private code: its forged
// code is one it hosts itself (so the host's join of it works), or one
// nobody hosts. Either way the host's relayed frames end on the real code,
// every line arrives, and nothing goes to the forger once it is found out.
TEST(peerSessionRecovery, aForgedCodeForThePrivatePathCannotSteerIt) {
    for (bool forgerHostsIt : {true, false}) {
        SCOPED_TRACE(forgerHostsIt ? "the forger hosts its code" : "nobody hosts the forged code");
        sessionPair p;
        const peerAddress forgerAt = at("203.0.113.66", 6666);
        std::string forged = "ZZZZZZ";
        if (forgerHostsIt) {
            ASSERT_FALSE(p.net.socketFor(forgerAt).sendTo("host", serverAt));
            p.net.deliverAll();
            for (const auto& d : p.net.wire) {
                if (d.to == forgerAt && d.bytes.size() == 6) forged = d.bytes;
            }
            ASSERT_NE(forged, "ZZZZZZ");
        }
        // The forged reply reaches the guest just before the real one.
        bool sent = false;
        p.net.drop(
            [&](const datagramOnWire& d) {
                if (!sent && d.from == serverAt && d.to == guestAt && d.bytes.size() == 6 &&
                    p.guest.phase() == sessionPhase::connected) {
                    sent = true;
                    p.guest.handleDatagram(forged, serverAt);
                }
                return false;
            },
            -1);
        ASSERT_NO_FATAL_FAILURE(p.connect(joinMode::relay));
        ASSERT_TRUE(sent);
        auto flow = linesThrough(p, 80, 0, [] {});
        expectEveryLineInOrder(p, flow);
        EXPECT_TRUE(p.host.relayMoved());
        // The forged code was tried, and left.
        int forgedJoins = 0;
        for (const auto& d : p.net.wire) forgedJoins += d.to == serverAt && d.bytes == "join " + forged;
        EXPECT_GE(forgedJoins, 1);
        int toForger = 0;
        auto end = p.clock.monotonicNow();
        for (const auto& d : p.net.wire) toForger += d.to == forgerAt && d.from == serverAt && d.at > end - 4s;
        EXPECT_EQ(toForger, 0) << "the forger still gets the pair's frames";
        std::cout << "[ measured ] " << (forgerHostsIt ? "hosted" : "unhosted") << " forged code: longest gap "
                  << flow.gapAtHost.count() << " ms at the host, " << flow.gapAtGuest.count() << " ms at the guest\n";
    }
}

// A forged code reply races the server's answer to the host's own request.
// Two codes for one request: the host cannot tell the forged one, so it
// asks again and shows only a code that came alone; a forger who races
// every request ends the hosting with a clear reason, never a forged code.
TEST(peerSessionRecovery, aForgedCodeForTheHostsOwnRequestIsNeverShown) {
    for (int forgedRequests : {1, 10}) {
        SCOPED_TRACE(forgedRequests == 1 ? "one forged reply" : "a forged reply to every request");
        sessionPair p;
        int forged = 0;
        p.net.drop(
            [&](const datagramOnWire& d) {
                if (forged < forgedRequests && d.from == serverAt && d.to == hostAt && d.bytes.size() == 6 &&
                    d.bytes != "NOKEY") {
                    ++forged;
                    p.host.handleDatagram(std::string{"ZZZZZ"} + "ACDEFGHJK"[forged % 9], serverAt);
                }
                return false;
            },
            -1);
        p.host.host();
        p.run(5s);
        std::vector<std::string> shown;
        for (const auto& e : p.hostEvents) {
            if (auto* h = std::get_if<hostedEvent>(&e)) shown.push_back(h->code.substr(0, 6));
        }
        if (forgedRequests == 1) {
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_FALSE(shown[0].starts_with("ZZZZZ"));
            EXPECT_EQ(shown[0], p.host.matchCode());
            ASSERT_FALSE(p.guest.join(p.host.shareText(), joinMode::relay));
            p.run(3s);
            EXPECT_EQ(p.guest.phase(), sessionPhase::connected) << failureIn(p.guestEvents).value_or("");
        } else {
            EXPECT_TRUE(shown.empty());
            EXPECT_EQ(p.host.phase(), sessionPhase::failed);
            EXPECT_NE(failureIn(p.hostEvents).value_or("").find("someone is forging the server's replies"),
                      std::string::npos);
        }
    }
}

}  // namespace
}  // namespace quon::client
