#include "quon/peerSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <set>

#include "client/cpace.h"
#include "client/handshake.h"
#include "client/frame.h"
#include "client/keyExchange.h"
#include "client/matchCode.h"
#include "client/transport.h"
#include "client/peerSessionAccess.h"
#include "tests/support/fakeNetwork.h"
#include "tests/support/manualClock.h"
#include "tests/support/recordingSocket.h"
#include "client/tests/unit/sessionPair.h"

namespace quon::client {
namespace {

using namespace std::chrono_literals;

TEST(peerSession, joinsDespiteLostDatagrams) {
    struct lost {
        wirePredicate match;
        int times;
    };
    struct {
        const char* name;
        joinMode mode;
        std::vector<lost> drops;
        pathKind expectedPath;
    } cases[] = {
        {"nothing lost", joinMode::relay, {}, pathKind::relay},
        {"host request", joinMode::relay, {{exactly(serverAt, "host"), 1}}, pathKind::relay},
        {"match code reply",
         joinMode::relay,
         {{[](const datagramOnWire& d) { return d.to == hostAt && isMatchCode(d.bytes); }, 1}},
         pathKind::relay},
        {"join request", joinMode::relay, {{startingWith(serverAt, "join "), 1}}, pathKind::relay},
        // The server ignores the resent join; only the answered offer proves the join.
        {"START", joinMode::relay, {{exactly(guestAt, "START"), 1}}, pathKind::relay},
        {"START and two offers",
         joinMode::relay,
         {{exactly(guestAt, "START"), 1}, {startingWith(serverAt, "?"), 2}},
         pathKind::relay},
        {"answer", joinMode::relay, {{startingWith(guestAt, "!"), 1}}, pathKind::relay},
        {"confirmation", joinMode::relay, {{startingWith(serverAt, "="), 1}}, pathKind::relay},
        {"nothing lost, rjoin", joinMode::direct, {}, pathKind::direct},
        {"rjoin request", joinMode::direct, {{startingWith(serverAt, "rjoin "), 1}}, pathKind::direct},
        // Either side learns the other's address from its authenticated punch.
        {"guest's OPPADDR", joinMode::direct, {{startingWith(guestAt, "OPPADDR "), 1}}, pathKind::direct},
        {"host's OPPADDR", joinMode::direct, {{startingWith(hostAt, "OPPADDR "), 1}}, pathKind::direct},
        // The host's rjoin of the guest's private code introduces the two again.
        {"both OPPADDRs",
         joinMode::direct,
         {{startingWith(guestAt, "OPPADDR "), 1}, {startingWith(hostAt, "OPPADDR "), 1}},
         pathKind::direct},
        {"every OPPADDR",
         joinMode::direct,
         {{[](const datagramOnWire& d) { return d.bytes.starts_with("OPPADDR "); }, -1}},
         pathKind::relay},
        {"first punches both ways", joinMode::direct, {{directTo(hostAt), 3}, {directTo(guestAt), 3}}, pathKind::direct},
        // A path that works one way only is no path.
        {"everything direct to the host", joinMode::direct, {{directTo(hostAt), -1}}, pathKind::relay},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sessionPair p;
        for (const auto& d : c.drops) p.net.drop(d.match, d.times);
        p.connect(c.mode);
        if (HasFatalFailure()) return;
        EXPECT_FALSE(failureIn(p.hostEvents));
        EXPECT_FALSE(failureIn(p.guestEvents));
        EXPECT_EQ(p.host.path(), c.expectedPath);
        EXPECT_EQ(p.guest.path(), c.expectedPath);
        EXPECT_EQ(countOf<connectedEvent>(p.hostEvents), 1);
        EXPECT_EQ(countOf<connectedEvent>(p.guestEvents), 1);
        p.expectDataBothWays("after join");
    }
}

TEST(peerSession, relaySeesOnlyTheServersCodeAndSealedFrames) {
    sessionPair p;
    p.connect(joinMode::direct);
    if (HasFatalFailure()) return;
    p.expectDataBothWays("secret words");
    // The secret is wiped once the exchange is over: take it from the hosted event.
    std::string shown;
    for (const auto& e : p.hostEvents) {
        if (auto* h = std::get_if<hostedEvent>(&e)) shown = h->code;
    }
    ASSERT_GT(shown.size(), matchCodeLength + 1);
    EXPECT_EQ(p.host.shareText(), "");
    std::string secret = shown.substr(matchCodeLength + 1);
    for (const auto& d : p.net.wire) {
        SCOPED_TRACE(d.bytes.substr(0, 20));
        EXPECT_EQ(d.bytes.find(secret), std::string::npos);
        EXPECT_EQ(d.bytes.find("secret words"), std::string::npos);
        EXPECT_LE(d.bytes.size(), maxFrameSize);
        // Between the peers: the three key exchange messages, then only sealed frames.
        if (isDirect(d)) {
            EXPECT_EQ(d.bytes.front(), '*');
        }
    }
}

TEST(peerSession, refusalsAndSilenceEndTheAttemptInBoundedTime) {
    struct {
        const char* name;
        std::function<void(sessionPair&)> start;
        bool hostFails;
        std::string failureHas;
        errorKind kind;
        std::chrono::milliseconds notBefore, by;
    } cases[] = {
        {"unknown code", [](sessionPair& p) { (void)p.guest.join("zzz-zzz-acdefghj", joinMode::relay); }, false,
         "NOKEY", errorKind::unknownCode, 0ms, 1s},
        {"server full",
         [](sessionPair& p) {
             p.net.relay.fillAllSessions();
             p.host.host();
         },
         true, "MAXCN:8", errorKind::serverFull, 0ms, 1s},
        {"no server, host",
         [](sessionPair& p) {
             p.net.serverUp = false;
             p.host.host();
         },
         true, "no answer", errorKind::noServerAnswer, 4s, 6s},
        {"no server, guest",
         [](sessionPair& p) {
             p.net.serverUp = false;
             (void)p.guest.join("ACD232-ACDEFGHJ", joinMode::direct);
         },
         false, "no answer", errorKind::noServerAnswer, 4s, 6s},
        {"host gone before the guest came",
         [](sessionPair& p) {
             p.host.host();
             p.net.run(1s);
             p.net.detach(hostAt);
             (void)p.guest.join(p.host.shareText(), joinMode::relay);
         },
         false, "did not answer", errorKind::partnerSilent, 9s, 11s},
        {"nobody joins", [](sessionPair& p) { p.host.host(); }, true, "lapsed", errorKind::nobodyJoined, 119s, 121s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sessionPair p;
        auto began = p.clock.monotonicNow();
        c.start(p);
        std::optional<std::string> failed;
        // Bounded: 200 s of simulated time.
        for (int step = 0; step < 2000 && !failed; ++step) {
            p.run(100ms);
            failed = failureIn(c.hostFails ? p.hostEvents : p.guestEvents);
        }
        ASSERT_TRUE(failed);
        EXPECT_NE(failed->find(c.failureHas), std::string::npos) << *failed;
        EXPECT_EQ(failureKindIn(c.hostFails ? p.hostEvents : p.guestEvents), c.kind);
        EXPECT_EQ((c.hostFails ? p.host : p.guest).lastFailure()->kind, c.kind);
        auto took = p.clock.monotonicNow() - began;
        EXPECT_GE(took, c.notBefore);
        EXPECT_LE(took, c.by);
    }
}

TEST(peerSession, wrongSecretFailsTheGuestAndTheHostWaitsForTheRightOne) {
    for (auto mode : {joinMode::relay, joinMode::direct}) {
        SCOPED_TRACE(mode == joinMode::relay ? "join" : "rjoin");
        sessionPair p;
        ASSERT_NO_FATAL_FAILURE(p.startHost());
        const peerAddress wrongAt = at("198.51.100.66", 6000);
        drivenSession wrong{p.net.socketFor(wrongAt), p.clock, serverAt};
        p.net.attach(wrongAt, wrong);
        std::string guessed = p.host.matchCode() + "-ACDEFGHJ";
        ASSERT_NE(guessed, p.host.shareText());
        ASSERT_FALSE(wrong.join(guessed, mode));
        auto began = p.clock.monotonicNow();
        std::optional<std::chrono::steady_clock::duration> failedAfter;
        for (int step = 0; step < 150 && !failedAfter; ++step) {  // 15 s
            p.run(100ms);
            if (wrong.phase() == sessionPhase::failed) failedAfter = p.clock.monotonicNow() - began;
        }
        EXPECT_EQ(wrong.phase(), sessionPhase::failed);
        EXPECT_EQ(wrong.lastFailure()->kind, errorKind::authenticationFailed);
        std::optional<std::string> why;
        while (auto e = wrong.nextEvent()) {
            if (auto* f = std::get_if<failedEvent>(&*e)) why = f->why.text;
            EXPECT_FALSE(std::holds_alternative<connectedEvent>(*e));
        }
        ASSERT_TRUE(why);
        EXPECT_NE(why->find("authentication failed"), std::string::npos) << *why;
        // At its confirm limit: a failed answer could be forged, and only
        // the time for the real one to come proves the secret wrong.
        ASSERT_TRUE(failedAfter);
        EXPECT_GE(*failedAfter, sessionTimings{}.confirmLimit);
        EXPECT_LE(*failedAfter, sessionTimings{}.confirmLimit + 100ms);
        EXPECT_EQ(wrong.stats().failedExchanges, 1u);
        EXPECT_GE(wrong.stats().unauthenticated, 1u);  // each copy of the host's answer
        p.run(2s);
        for (const auto& d : p.net.wire) {
            if (d.from == wrongAt && d.at > began + *failedAfter) ADD_FAILURE() << "still sending after it failed";
        }
        EXPECT_EQ(p.host.phase(), sessionPhase::waitingForPartner);
        EXPECT_FALSE(failureIn(p.hostEvents));

        // The right guest, by joining, becomes the server's guest again.
        ASSERT_FALSE(p.guest.join(p.host.shareText(), mode));
        p.run(8s);
        ASSERT_EQ(p.host.phase(), sessionPhase::connected);
        ASSERT_EQ(p.guest.phase(), sessionPhase::connected);
        p.expectDataBothWays("with the right guest");
    }
}

TEST(peerSession, tamperedReplayedAndStrangersFramesAreDroppedAndCounted) {
    sessionPair p;
    p.connect(joinMode::direct);
    if (HasFatalFailure()) return;
    ASSERT_EQ(p.host.path(), pathKind::direct);
    ASSERT_FALSE(p.guest.send("original"));
    p.run(50ms);
    std::string captured;
    for (const auto& d : p.net.wire) {
        if (d.from == guestAt && d.to == hostAt) captured = d.bytes;  // the data frame, last sent
    }
    ASSERT_FALSE(captured.empty());
    // The next frame is held back, to be tampered with before it arrives.
    p.net.drop(directTo(hostAt), 1);
    ASSERT_FALSE(p.guest.send("held back"));
    p.net.deliverAll();
    std::string held = p.net.wire.back().bytes;
    std::string flipped = held;
    flipped[20] ^= 1;
    auto before = p.host.stats();
    struct {
        const char* name;
        std::string bytes;
        peerAddress from;
    } cases[] = {
        {"replayed from the partner", captured, guestAt},
        {"replayed through the relay", captured, serverAt},
        {"replayed from a stranger", captured, strangerAt},
        {"tampered", flipped, guestAt},
        {"clear data, the old way", "#injected", guestAt},
        {"clear data through the relay", "#injected", serverAt},
        {"sealed garbage", "*" + std::string(40, 'x'), strangerAt},
        {"an offer from the relay after connecting", "?" + std::string(53, 'x'), serverAt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        p.host.handleDatagram(c.bytes, c.from);
    }
    p.host.handleDatagram(held, guestAt);
    p.drain();
    EXPECT_EQ(dataIn(p.hostEvents), (std::vector<std::string>{"original", "held back"}));
    auto after = p.host.stats();
    EXPECT_EQ(after.replayed - before.replayed, 3u);
    EXPECT_EQ(after.unauthenticated - before.unauthenticated, 2u);  // clear frames are not even tried
    EXPECT_EQ(p.host.path(), pathKind::direct);
    EXPECT_EQ(p.host.partnerAddress(), guestAt);
    p.expectDataBothWays("after the attempts");
}

TEST(peerSession, forgedIntroductionsAndPunchesMoveNothing) {
    sessionPair p;
    ASSERT_NO_FATAL_FAILURE(p.startHost());
    // Before any guest: OPPADDRs from the relay's address, one naming a
    // forger, one naming the host itself; then the forger's punches.
    p.host.handleDatagram("OPPADDR 192.0.2.99:4000:1767225600-0099", serverAt);
    p.host.handleDatagram("OPPADDR 192.0.2.10:4000:1767225600-0098", serverAt);
    for (const std::string& bytes :
         std::vector<std::string>{">1767225600-0099", "<1767225600-0099", "*" + std::string(30, '\1')}) {
        p.host.handleDatagram(bytes, strangerAt);
    }
    p.run(2s);
    EXPECT_EQ(p.host.phase(), sessionPhase::waitingForPartner);
    EXPECT_EQ(countOf<connectedEvent>(p.hostEvents), 0);
    EXPECT_EQ(countOf<pathEvent>(p.hostEvents), 0);
    for (const auto& d : p.net.wire) EXPECT_FALSE(d.from == hostAt && d.to == strangerAt) << d.bytes;

    // The real guest still gets through, and the path goes to it alone.
    ASSERT_FALSE(p.guest.join(p.host.shareText(), joinMode::direct));
    p.run(8s);
    ASSERT_EQ(p.host.phase(), sessionPhase::connected);
    EXPECT_EQ(p.host.path(), pathKind::direct);
    EXPECT_EQ(p.host.partnerAddress(), guestAt);
    for (const auto& d : p.net.wire) {
        // Punches to the forger went out sealed; nothing else did.
        if (d.from == hostAt && d.to == strangerAt) {
            EXPECT_EQ(d.bytes.front(), '*');
        }
    }

    // A punch sealed by someone without the key, from a third address, after connecting.
    p.host.handleDatagram("*" + std::string(8, '\0') + std::string(17, '\7'), strangerAt);
    p.run(1s);
    EXPECT_EQ(p.host.partnerAddress(), guestAt);
    p.expectDataBothWays("after the forgeries");
}

TEST(peerSession, partnerBehindAnotherPortIsLearnedFromItsPunch) {
    // The guest's NAT shows the server one port and the host another, as
    // port-randomising NATs do: the OPPADDR port is useless.
    sessionPair p;
    const peerAddress guestSeenByHost = at("198.51.100.20", 5999);
    p.net.drop([guestSeenByHost](const datagramOnWire& d) { return d.to == guestSeenByHost; }, -1);
    ASSERT_NO_FATAL_FAILURE(p.startHost());
    p.host.handleDatagram("OPPADDR 198.51.100.20:5999:1767225600-0042", serverAt);
    ASSERT_FALSE(p.guest.join(p.host.shareText(), joinMode::direct));
    p.run(8s);
    ASSERT_EQ(p.host.phase(), sessionPhase::connected);
    EXPECT_EQ(p.host.path(), pathKind::direct);
    EXPECT_EQ(p.host.partnerAddress(), guestAt);
    EXPECT_EQ(p.guest.path(), pathKind::direct);
    p.expectDataBothWays("learned");
}

TEST(peerSession, localAddressesOfferedInsideTheSealedChannelAreTried) {
    // Both behind one NAT: the public addresses the server saw do not loop
    // back, the inside addresses do.
    sessionPair p;
    const peerAddress hostInside = at("10.0.0.2", 4000), guestInside = at("10.0.0.3", 5000);
    p.host.offerLocalAddresses({hostInside});
    p.guest.offerLocalAddresses({guestInside});
    p.net.drop([&](const datagramOnWire& d) { return isDirect(d) && (d.to == hostAt || d.to == guestAt); }, -1);
    ASSERT_NO_FATAL_FAILURE(p.startHost());
    ASSERT_FALSE(p.guest.join(p.host.shareText(), joinMode::direct));
    // Inside the NAT each sees the other's inside address as the source.
    p.net.attach(hostInside, p.host);
    p.net.attach(guestInside, p.guest);
    p.net.rewrite = [&](datagramOnWire& d) {
        if (d.to == hostInside) d.from = guestInside;
        if (d.to == guestInside) d.from = hostInside;
    };
    p.run(8s);
    ASSERT_EQ(p.host.phase(), sessionPhase::connected);
    EXPECT_EQ(p.host.path(), pathKind::direct);
    EXPECT_EQ(p.guest.path(), pathKind::direct);
    EXPECT_EQ(p.host.partnerAddress(), guestInside);
    EXPECT_EQ(p.guest.partnerAddress(), hostInside);
    p.expectDataBothWays("inside");
    for (const auto& d : p.net.wire) {
        if (d.to == serverAt) {
            EXPECT_EQ(d.bytes.find("10.0.0."), std::string::npos);
        }
    }
}

TEST(peerSession, idleSessionKeepsTheRelayFromLapsing) {
    for (auto mode : {joinMode::relay, joinMode::direct}) {
        SCOPED_TRACE(mode == joinMode::relay ? "join" : "rjoin");
        sessionPair p;
        p.connect(mode);
        if (HasFatalFailure()) return;
        auto idleFrom = p.clock.monotonicNow();
        p.run(10min);
        EXPECT_FALSE(failureIn(p.hostEvents));
        EXPECT_FALSE(failureIn(p.guestEvents));
        // Each peer reaches the relay at least every 10 s, well inside its 30 s:
        // the host from its second socket, which carries its relay path once moved.
        EXPECT_TRUE(p.host.relayMoved());
        EXPECT_TRUE(p.guest.relayMoved());
        for (const auto& self : {p.hostSecond, guestAt}) {
            auto last = idleFrom;
            for (const auto& d : p.net.wire) {
                if (d.at < idleFrom || !(d.from == self) || !(d.to == serverAt)) continue;
                EXPECT_LE(d.at - last, 10s + 100ms);
                last = d.at;
            }
            EXPECT_LE(p.clock.monotonicNow() - last, 10s + 100ms);
        }
        p.net.directOpen = false;  // and the relay path itself still works
        p.run(15s);
        p.expectDataBothWays("after ten idle minutes");
    }
}

TEST(peerSession, partnerOrSessionGoneIsAnErrorWithinTheSilenceLimit) {
    struct {
        const char* name;
        joinMode mode;
        std::function<void(sessionPair&)> loss;
        std::chrono::seconds within;
    } cases[] = {
        // Once on the private code no third party's join can cut the relay
        // path, so even a guest on the relay alone waits only the usual 20 s.
        {"partner gone", joinMode::relay, [](sessionPair& p) { p.hostGone(); }, 21s},
        {"relay forgot the session", joinMode::relay, [](sessionPair& p) { p.net.relay.forgetAll(); }, 21s},
        {"partner gone while direct", joinMode::direct, [](sessionPair& p) { p.hostGone(); }, 21s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sessionPair p;
        p.connect(c.mode);
        if (HasFatalFailure()) return;
        c.loss(p);
        auto began = p.clock.monotonicNow();
        std::optional<std::string> failed;
        for (int step = 0; step < 600 && !failed; ++step) {
            p.run(100ms);
            failed = failureIn(p.guestEvents);
        }
        ASSERT_TRUE(failed);
        EXPECT_NE(failed->find("gone"), std::string::npos) << *failed;
        EXPECT_EQ(failureKindIn(p.guestEvents), errorKind::partnerSilent);
        // Some keep-alives may be lost without ending anything.
        EXPECT_GE(p.clock.monotonicNow() - began, 15s);
        EXPECT_LE(p.clock.monotonicNow() - began, c.within);
    }
}

TEST(peerSession, byeEndsThePartnerCleanly) {
    for (auto mode : {joinMode::relay, joinMode::direct}) {
        SCOPED_TRACE(mode == joinMode::relay ? "join" : "rjoin");
        sessionPair p;
        p.connect(mode);
        if (HasFatalFailure()) return;
        p.expectDataBothWays("before bye");
        p.guest.close();
        p.run(100ms);
        EXPECT_EQ(p.guest.phase(), sessionPhase::ended);
        EXPECT_EQ(p.host.phase(), sessionPhase::ended);
        EXPECT_EQ(p.host.lastFailure()->kind, errorKind::partnerLeft);
        EXPECT_EQ(countOf<partnerLeftEvent>(p.hostEvents), 1);
        EXPECT_FALSE(failureIn(p.hostEvents));
        EXPECT_EQ(p.host.stats().received, 1u);
        EXPECT_EQ(p.host.stats().lost, 0u);
        auto late = p.host.send("too late");
        ASSERT_TRUE(late);
        EXPECT_EQ(late->kind, errorKind::partnerLeft);
        // Nothing more happens on either side.
        p.run(30s);
        EXPECT_FALSE(failureIn(p.hostEvents));
        EXPECT_FALSE(failureIn(p.guestEvents));
    }
}

// Unreliable messages are not sent again: a lost one is counted.
TEST(peerSession, lostAndReorderedUnreliableMessagesAreCounted) {
    constexpr std::size_t unreliableChannel = 3;
    sessionPair p;
    p.connect(joinMode::relay);
    if (HasFatalFailure()) return;
    for (int i = 0; i < 10; ++i) ASSERT_FALSE(p.guest.send(unreliableChannel, "line " + std::to_string(i)));
    p.run(100ms);
    EXPECT_EQ(p.host.stats().received, 10u);
    EXPECT_EQ(p.host.stats().lost, 0u);

    // Two of the next five are lost on the way to the server.
    int n = 0;
    p.net.drop([&n](const datagramOnWire& d) { return d.from == guestAt && d.to == serverAt && (++n == 2 || n == 4); }, -1);
    for (int i = 10; i < 15; ++i) {
        ASSERT_FALSE(p.guest.send(unreliableChannel, "line " + std::to_string(i)));
        p.net.deliverAll();
    }
    p.net.clearDrops();
    p.guest.close();
    p.run(100ms);
    auto s = p.host.stats();
    EXPECT_EQ(s.received, 13u);
    EXPECT_EQ(s.lost, 2u);
    EXPECT_EQ(s.reordered, 0u);
}

TEST(peerSession, directPathOutlivesTheServer) {
    sessionPair p;
    p.connect(joinMode::direct);
    if (HasFatalFailure()) return;
    ASSERT_EQ(p.guest.path(), pathKind::direct);
    p.net.serverUp = false;
    p.run(2min);
    EXPECT_FALSE(failureIn(p.hostEvents));
    EXPECT_FALSE(failureIn(p.guestEvents));
    EXPECT_EQ(p.host.path(), pathKind::direct);
    EXPECT_EQ(p.guest.path(), pathKind::direct);
    p.expectDataBothWays("without the server");
}

TEST(peerSession, brokenDirectPathFallsBackFastLosesNothingAndRecovers) {
    struct {
        const char* name;
        wirePredicate broken;
    } cases[] = {
        {"both ways", [](const datagramOnWire& d) { return isDirect(d); }},
        // The side that still hears tells nothing itself; the other side's
        // fallback message moves it.
        {"host to guest only", directTo(guestAt)},
        {"guest to host only", directTo(hostAt)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sessionPair p;
        p.connect(joinMode::direct);
        if (HasFatalFailure()) return;
        ASSERT_EQ(p.host.path(), pathKind::direct);
        p.run(1s);
        p.hostEvents.clear();
        p.guestEvents.clear();
        p.net.drop(c.broken, -1);
        auto brokeAt = p.clock.monotonicNow();
        // A line every 100 ms each way, through the break and the fallback.
        std::optional<std::chrono::steady_clock::duration> hostBack, guestBack;
        for (int i = 0; i < 60; ++i) {
            ASSERT_FALSE(p.host.send("h" + std::to_string(i)));
            ASSERT_FALSE(p.guest.send("g" + std::to_string(i)));
            p.run(100ms);
            auto now = p.clock.monotonicNow() - brokeAt;
            if (!hostBack && p.host.path() == pathKind::relay) hostBack = now;
            if (!guestBack && p.guest.path() == pathKind::relay) guestBack = now;
        }
        ASSERT_TRUE(hostBack && guestBack);
        // After the direct path's silence limit, give or take a step.
        EXPECT_GE(*hostBack, sessionTimings{}.directSilenceLimit - 100ms);
        EXPECT_LE(*hostBack, sessionTimings{}.directSilenceLimit + 1s);
        EXPECT_LE(*guestBack, sessionTimings{}.directSilenceLimit + 1s);
        std::vector<std::string> expectHost, expectGuest;
        for (int i = 0; i < 60; ++i) {
            expectHost.push_back("g" + std::to_string(i));
            expectGuest.push_back("h" + std::to_string(i));
        }
        auto sorted = [](std::vector<std::string> v) {
            std::sort(v.begin(), v.end());
            return v;
        };
        EXPECT_EQ(sorted(dataIn(p.hostEvents)), sorted(expectHost));
        EXPECT_EQ(sorted(dataIn(p.guestEvents)), sorted(expectGuest));
        EXPECT_EQ(p.host.stats().lost, 0u);
        EXPECT_EQ(p.guest.stats().lost, 0u);

        // New rounds of punching, backing off, find the path once it heals.
        auto healedAt = p.clock.monotonicNow();
        p.net.clearDrops();
        std::optional<std::chrono::steady_clock::duration> directAgain;
        for (int i = 0; i < 400 && !directAgain; ++i) {
            p.run(100ms);
            if (p.host.path() == pathKind::direct && p.guest.path() == pathKind::direct) {
                directAgain = p.clock.monotonicNow() - healedAt;
            }
        }
        ASSERT_TRUE(directAgain);
        EXPECT_LE(*directAgain, 10s);
        p.expectDataBothWays("direct again");
    }
}

TEST(peerSession, punchingBacksOffWhileThePathStaysBroken) {
    sessionPair p;
    p.connect(joinMode::direct);
    if (HasFatalFailure()) return;
    p.net.directOpen = false;
    p.run(10s);
    ASSERT_EQ(p.guest.path(), pathKind::relay);
    // Punches from the guest: rounds of 5 s with growing pauses between them.
    std::vector<std::chrono::steady_clock::time_point> punches;
    auto from = p.clock.monotonicNow();
    p.run(120s);
    for (const auto& d : p.net.wire) {
        if (d.at >= from && d.from == guestAt && isDirect(d)) punches.push_back(d.at);
    }
    ASSERT_FALSE(punches.empty());
    std::vector<std::chrono::steady_clock::duration> pauses;
    for (std::size_t i = 1; i < punches.size(); ++i) {
        if (punches[i] - punches[i - 1] > 1s) pauses.push_back(punches[i] - punches[i - 1]);
    }
    ASSERT_GE(pauses.size(), 3u);
    for (std::size_t i = 1; i < pauses.size(); ++i) EXPECT_GE(pauses[i], pauses[i - 1]);
    // A pair that had a direct path pauses briefly, so that the path is
    // found again soon after it comes back ...
    EXPECT_LE(pauses.back(), sessionTimings{}.repunchAfterOutageMax + 200ms);
    // ... and still sends fewer punches than punching without a pause would.
    std::set<std::string> punched;
    for (const auto& d : p.net.wire) {
        if (d.at >= from && d.from == guestAt && isDirect(d)) punched.insert(d.to.text());
    }
    auto roundShare = sessionTimings{}.punchDuration * 1.0 /
                      (sessionTimings{}.punchDuration + sessionTimings{}.repunchAfterOutageMax);
    EXPECT_LT(static_cast<double>(punches.size()), 120.0 * 5 * static_cast<double>(punched.size()) * roundShare + 50);
    EXPECT_EQ(countOf<punchGaveUpEvent>(p.guestEvents), 0);  // only the first round ever reports
}

TEST(peerSession, sendChecksStateAndSize) {
    sessionPair p;
    EXPECT_EQ(p.guest.send("too early")->kind, errorKind::badState);
    p.connect(joinMode::relay);
    if (HasFatalFailure()) return;
    struct {
        std::size_t channel;
        std::size_t size;
        bool ok;
    } cases[] = {
        {0, 0, true},           {0, 1, true},  {0, maxDataSize + 1, true}, {0, maxMessageSize, true},
        {0, maxMessageSize + 1, false},        {1, 300000, true},          {2, maxDataSize, true},
        {3, maxDataSize, true}, {3, 0, true},  {3, maxDataSize + 1, false}, {2, maxDataSize + 1, false},
        {4, 1, false},          {99, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.channel) + ": " + std::to_string(c.size));
        auto before = dataIn(p.hostEvents).size();
        auto error = p.guest.send(c.channel, std::string(c.size, 'x'));
        EXPECT_EQ(!error, c.ok);
        if (error) {
            EXPECT_EQ(error->kind, errorKind::badInput);
        }
        p.run(500ms);
        EXPECT_EQ(dataIn(p.hostEvents).size(), before + (c.ok ? 1 : 0));
    }
    // What the application sends arrives as it was, requests included.
    for (const char* text : {"host is away", "join ACD232", "RPING 1", "rjoin|ACD232", " host"}) {
        SCOPED_TRACE(text);
        ASSERT_FALSE(p.guest.send(text));
        p.run(50ms);
        EXPECT_EQ(dataIn(p.hostEvents).back(), text);
    }
    p.expectDataBothWays("session intact");
}

std::size_t hostRequestsIn(const recordingSocket& socket) {
    return static_cast<std::size_t>(
        std::count_if(socket.sent.begin(), socket.sent.end(), [](const auto& s) { return s.bytes == "host"; }));
}

// The answer to the n-th RPING sent.
std::string pongFor(const recordingSocket& socket, int n) {
    for (const auto& s : socket.sent) {
        if (s.bytes.starts_with("RPING ") && n-- == 0) return "RPONG " + s.bytes.substr(6);
    }
    return "";
}

TEST(peerSession, hostIsResentOnlyWhenNoAnswerCanStillBeOnItsWay) {
    // Slow path: 1.5 s round trip. No second host request before 3 round trips.
    manualClock clock;
    recordingSocket socket;
    drivenSession host{socket, clock, serverAt};
    host.host();
    EXPECT_EQ(hostRequestsIn(socket), 1u);
    for (int i = 0; i < 15; ++i) {
        clock.advance(100ms);
        host.service();
    }
    host.handleDatagram(pongFor(socket, 0), serverAt);  // the first RPING's answer, 1.5 s late
    for (int i = 0; i < 29; ++i) {
        clock.advance(100ms);
        host.service();
        ASSERT_EQ(hostRequestsIn(socket), 1u) << "at " << (i + 16) * 100 << " ms";
    }
    clock.advance(100ms);
    host.service();
    EXPECT_EQ(hostRequestsIn(socket), 2u);  // 4.5 s: three round trips
}

TEST(peerSession, serviceDoesWhatIsDueAndSaysWhenItIsDueAgain) {
    manualClock clock;
    recordingSocket socket;
    drivenSession host{socket, clock, serverAt};
    using timePoint = std::chrono::steady_clock::time_point;
    EXPECT_EQ(host.dueAt(), timePoint::max());
    EXPECT_EQ(host.service(), timePoint::max());  // idle: nothing to do, ever
    host.host();
    EXPECT_EQ(host.dueAt(), clock.monotonicNow());  // at once, before any service
    auto next = host.service();
    EXPECT_EQ(next, clock.monotonicNow() + 1s);  // the unanswered probe's retry
    EXPECT_EQ(host.dueAt(), next);
    auto sent = socket.sent.size();
    clock.advance(999ms);
    EXPECT_EQ(host.service(), next);
    EXPECT_EQ(socket.sent.size(), sent);
    clock.advance(1ms);
    EXPECT_EQ(host.service(), next + 1s);
    EXPECT_EQ(socket.sent.size(), sent + 1);  // the probe again
}

TEST(peerSession, laterCodeReplyReplacesTheEarlierOne) {
    manualClock clock;
    recordingSocket socket;
    drivenSession host{socket, clock, serverAt};
    host.host();
    clock.advance(10ms);
    host.handleDatagram(pongFor(socket, 0), serverAt);
    clock.advance(1s);
    host.service();  // resends: the server will drop the first session
    ASSERT_EQ(hostRequestsIn(socket), 2u);
    host.handleDatagram("ACD232", serverAt);
    host.handleDatagram("ACD233", serverAt);
    EXPECT_EQ(host.matchCode(), "ACD233");
    // Shown a moment later, when no other answer can be on its way: once.
    clock.advance(host.dueAt() - clock.monotonicNow());
    host.service();
    int hosted = 0;
    std::string shown;
    while (auto e = host.nextEvent()) {
        if (auto* h = std::get_if<hostedEvent>(&*e)) {
            ++hosted;
            shown = h->code;
        }
        EXPECT_FALSE(std::holds_alternative<pongEvent>(*e));  // its own RPINGs are no caller's
    }
    EXPECT_EQ(hosted, 1);
    EXPECT_EQ(shown, host.shareText());
    EXPECT_TRUE(shown.starts_with("ACD233-"));
    EXPECT_EQ(shown.size(), matchCodeLength + 1 + shareSecretLength);
}

TEST(peerSession, pingMeasuresTheRoundTripOfItsOwnRequests) {
    manualClock clock;
    recordingSocket socket;
    drivenSession idle{socket, clock, serverAt};
    idle.ping();
    ASSERT_EQ(socket.sent.size(), 1u);
    ASSERT_TRUE(socket.sent[0].bytes.starts_with("RPING "));
    std::string answer = "RPONG " + socket.sent[0].bytes.substr(6);
    clock.advance(30ms);
    idle.handleDatagram("RPONG other", serverAt);
    idle.handleDatagram(answer, at("192.0.2.10", 7000));
    idle.handleDatagram(answer, serverAt);
    idle.handleDatagram(answer, serverAt);  // duplicate
    std::vector<std::chrono::microseconds> pongs;
    while (auto e = idle.nextEvent()) {
        if (auto* pong = std::get_if<pongEvent>(&*e)) pongs.push_back(pong->roundTrip);
    }
    ASSERT_EQ(pongs.size(), 1u);
    EXPECT_EQ(pongs[0], 30ms);
}

// A third party with the six characters joins and sends a fresh offer every
// 100 ms through the real relay: the host answers a bounded number of them,
// paced, then gives the code up loudly.
TEST(peerSession, aFloodOfOffersGetsBoundedPacedAnswersThenEndsTheHosting) {
    sessionPair p;
    ASSERT_NO_FATAL_FAILURE(p.startHost());
    const peerAddress attackerAt = at("198.51.100.66", 6000);
    datagramSocket& attacker = p.net.socketFor(attackerAt);
    ASSERT_FALSE(attacker.sendTo("join " + p.host.matchCode(), serverAt));
    p.net.deliverAll();
    auto began = p.clock.monotonicNow();
    std::vector<std::chrono::steady_clock::time_point> answeredAt;
    std::size_t seen = 0;
    for (int i = 0; i < 400 && p.host.phase() == sessionPhase::waitingForPartner; ++i) {
        keyExchange guess{keyExchange::role::guest, "ACDEFGHJ", p.host.matchCode()};
        (void)attacker.sendTo(encodeOffer(guess.offer()), serverAt);
        p.run(100ms);
        for (; seen < p.net.wire.size(); ++seen) {
            const auto& d = p.net.wire[seen];
            if (d.from == hostAt && d.bytes.front() == static_cast<char>(wireTag::answer)) answeredAt.push_back(d.at);
        }
    }
    ASSERT_EQ(p.host.phase(), sessionPhase::failed);
    EXPECT_EQ(p.host.lastFailure()->kind, errorKind::guessingSuspected);
    EXPECT_NE(p.host.lastFailure()->text.find("someone may be guessing the code; host again for a new code"),
              std::string::npos)
        << p.host.lastFailure()->text;
    EXPECT_EQ(answeredAt.size(), handshake::exchangeBound);
    EXPECT_EQ(p.host.stats().failedExchanges, handshake::exchangeBound);
    for (std::size_t i = handshake::answeredAtOnce; i < answeredAt.size(); ++i) {
        EXPECT_GE(answeredAt[i] - answeredAt[i - 1], handshake::answerSpacing) << "answer " << i;
    }
    // Within a minute of the first offer, well inside the code's 120 s.
    EXPECT_LT(p.clock.monotonicNow() - began, 60s);
    EXPECT_EQ(p.host.shareText(), "");
}

// Datagrams from the relay's address that the session does not expect now:
// each would have ended or redirected it before.
TEST(peerSession, unexpectedRepliesWithTheRelaysAddressChangeNothing) {
    sessionPair p;
    ASSERT_NO_FATAL_FAILURE(p.startHost());
    std::string code = p.host.matchCode();
    // No host request is outstanding: a code reply is a forgery.
    p.host.handleDatagram("ACD299", serverAt);
    EXPECT_EQ(p.host.matchCode(), code);
    p.drain();
    EXPECT_EQ(countOf<hostedEvent>(p.hostEvents), 1);

    // A confirming guest gets an answer to an offer it never made.
    p.net.drop([](const datagramOnWire& d) { return d.from == hostAt; }, -1);
    ASSERT_FALSE(p.guest.join(p.host.shareText(), joinMode::relay));
    p.run(1s);
    ASSERT_EQ(p.guest.phase(), sessionPhase::confirming);
    keyExchange stranger{keyExchange::role::guest, "ACDEFGHK", code};
    keyExchange hostRun{keyExchange::role::host, "ACDEFGHK", code};
    auto answer = hostRun.answer(stranger.offer());
    ASSERT_TRUE(answer);
    p.guest.handleDatagram(encodeAnswer(*answer), serverAt);
    p.guest.handleDatagram(encodeAnswer(std::string(200, 'x')), serverAt);
    p.drain();
    EXPECT_EQ(p.guest.phase(), sessionPhase::confirming);
    EXPECT_FALSE(failureIn(p.guestEvents));
    EXPECT_EQ(p.guest.stats().failedExchanges, 0u);

    // The host's own answers get through again: the session forms.
    p.net.clearDrops();
    p.run(3s);
    ASSERT_EQ(p.guest.phase(), sessionPhase::connected) << failureIn(p.guestEvents).value_or("");
    ASSERT_EQ(p.host.phase(), sessionPhase::connected);
    EXPECT_EQ(p.host.stats().failedExchanges, 0u);
    p.expectDataBothWays("after the forgeries");
}

// A relay session stays on the relay whatever names an address: a forged
// OPPADDR to either side moves nothing and starts no punching.
TEST(peerSession, relayModeMeansRelay) {
    sessionPair p;
    p.connect(joinMode::relay);
    if (HasFatalFailure()) return;
    p.host.handleDatagram("OPPADDR 192.0.2.99:4000:1767225600-0099", serverAt);
    p.guest.handleDatagram("OPPADDR 192.0.2.99:4000:1767225600-0099", serverAt);
    p.host.handleDatagram("OPPADDR 198.51.100.20:5000:1767225600-0097", serverAt);
    p.run(8s);
    p.expectDataBothWays("on the relay");
    EXPECT_EQ(p.host.path(), pathKind::relay);
    EXPECT_EQ(p.guest.path(), pathKind::relay);
    EXPECT_EQ(countOf<pathEvent>(p.hostEvents), 0);
    EXPECT_EQ(countOf<pathEvent>(p.guestEvents), 0);
    for (const auto& d : p.net.wire) EXPECT_FALSE(isDirect(d)) << d.from.text() << " -> " << d.to.text();
}

// A third party with the six characters joins the share code once a second,
// from a fresh port each time, so that each join is taken and makes it the
// share code's guest. The pair moved its relay path to a code only the two
// know as soon as the key was agreed: nothing is cut off, nothing lost.
TEST(peerSession, aThirdPartyJoiningEverySecondCannotCutAConnectedSession) {
    struct {
        const char* name;
        joinMode mode;
        bool directOpen;
        int moveRequestsLost;  // the guest's host requests for its private code
        std::chrono::milliseconds gapLimit;
    } cases[] = {
        {"relay only", joinMode::relay, true, 0, 550ms},
        {"direct asked for, the direct path blocked", joinMode::direct, false, 0, 550ms},
        // The joins begin as the key is agreed: the move goes on under them,
        // the guest's datagrams still reaching the host on the share code.
        {"relay only, attacked while it moves", joinMode::relay, true, 2, 3s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sessionPair p;
        p.net.directOpen = c.directOpen;
        auto hostRequest = [](const datagramOnWire& d) { return d.from == guestAt && d.bytes == "host"; };
        if (c.moveRequestsLost > 0) p.net.drop(hostRequest, c.moveRequestsLost);
        ASSERT_NO_FATAL_FAILURE(p.startHost());
        ASSERT_FALSE(p.guest.join(p.host.shareText(), c.mode));
        for (int i = 0; i < 200 && p.guest.phase() != sessionPhase::connected; ++i) p.run(50ms);
        ASSERT_EQ(p.guest.phase(), sessionPhase::connected) << failureIn(p.guestEvents).value_or("");
        // The host's join counts once the guest's own frames reach it there.
        p.run(500ms);
        EXPECT_EQ(p.guest.relayMoved(), c.moveRequestsLost == 0);

        std::string shareCode = p.host.matchCode();
        std::vector<peerAddress> thirdParty;
        auto flow = linesBothWays(p, 120, [&](int i) {
            if (i % 2 != 0) return;
            thirdParty.push_back(at("198.51.100.66", static_cast<std::uint16_t>(6000 + i)));
            ASSERT_FALSE(p.net.socketFor(thirdParty.back()).sendTo("join " + shareCode, serverAt));
        });
        ASSERT_EQ(p.guest.phase(), sessionPhase::connected) << failureIn(p.guestEvents).value_or("");
        ASSERT_EQ(p.host.phase(), sessionPhase::connected) << failureIn(p.hostEvents).value_or("");
        EXPECT_TRUE(p.host.relayMoved());
        EXPECT_TRUE(p.guest.relayMoved());
        // Cut off while the move was under way, the guest joins again at once.
        if (c.moveRequestsLost == 0) {
            EXPECT_EQ(p.guest.rejoinCount(), 0u);
        }
        expectEveryLine(p, flow);
        EXPECT_LE(flow.longestGapAtGuest, c.gapLimit);
        EXPECT_LE(flow.longestGapAtHost, c.gapLimit);

        // The joins were real: the share code lives on, kept by the host's
        // first socket as the way back for a guest whose address changes,
        // and each join made the third party its guest. It got sealed
        // keep-alives only, and the pair's path never depended on it. Once
        // the guest said those keep-alives no longer reach it, the host
        // hosted again from there: the share code is gone, and the guest
        // joined the new code instead.
        int taken = 0;
        std::string lastAnswer;
        for (const auto& d : p.net.wire) {
            if (!(d.from == serverAt) || std::find(thirdParty.begin(), thirdParty.end(), d.to) == thirdParty.end()) {
                continue;
            }
            taken += d.bytes == "START";
            if (d.bytes == "START" || d.bytes == "NOKEY") lastAnswer = d.bytes;
        }
        EXPECT_GE(taken, 10);
        EXPECT_EQ(lastAnswer, "NOKEY");
        std::cout << "[ measured ] " << c.name << ": " << thirdParty.size() << " joins, " << taken
                  << " taken; longest gap " << flow.longestGapAtGuest.count() << " ms at the guest, "
                  << flow.longestGapAtHost.count() << " ms at the host\n";
    }
}

// One third-party join of the share code. A pair that moved its relay path
// does not notice. A pair that could not move (the server had no room for the
// private code) keeps the old recovery: the guest's path goes silent, it
// joins again until the server takes it (once its old entry lapsed, 30 s
// after the third party's join) and both sides resend; nothing is lost.
TEST(peerSession, aThirdPartysJoinCutsOffOnlyARelaySessionThatCouldNotMove) {
    struct {
        const char* name;
        bool serverFull;
        std::chrono::milliseconds gapAtLeast, gapAtMost;
    } cases[] = {
        {"moved", false, 0ms, 550ms},
        {"the server had no room to move", true, 30s, 32s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sessionPair p;
        // The host's own code holds one slot; the rest are taken.
        p.connect(joinMode::relay, [&] {
            if (c.serverFull) p.net.relay.fillAllSessions();
        });
        if (HasFatalFailure()) return;
        bool refused = std::any_of(p.net.wire.begin(), p.net.wire.end(), [](const datagramOnWire& d) {
            return d.to == guestAt && d.bytes.starts_with("MAXCN");
        });
        EXPECT_EQ(refused, c.serverFull);
        EXPECT_EQ(p.guest.relayMoved(), !c.serverFull);
        EXPECT_EQ(p.host.relayMoved(), !c.serverFull);

        auto flow = linesBothWays(p, 120, [&](int i) {
            if (i == 4) {
                ASSERT_FALSE(p.net.socketFor(strangerAt).sendTo("join " + p.host.matchCode(), serverAt));
            }
        });
        p.run(6s);
        ASSERT_EQ(p.guest.phase(), sessionPhase::connected) << failureIn(p.guestEvents).value_or("");
        ASSERT_EQ(p.host.phase(), sessionPhase::connected) << failureIn(p.hostEvents).value_or("");
        EXPECT_EQ(p.guest.rejoinCount() > 0, c.serverFull);
        expectEveryLine(p, flow);
        EXPECT_GE(flow.longestGapAtGuest, c.gapAtLeast);
        EXPECT_LE(flow.longestGapAtGuest, c.gapAtMost);
        std::cout << "[ measured ] " << c.name << ": one third-party join, longest gap "
                  << flow.longestGapAtGuest.count() << " ms at the guest\n";
        p.expectDataBothWays("afterwards");
    }
}

// Lines both ways at a steady rate, in 10 ms steps of the clock, noting the
// most frames either side kept for a resend.
struct steadyTraffic {
    steadyTraffic(sessionPair& pair, int rate) : p(pair), perSecond(rate) {}

    sessionPair& p;
    int perSecond;
    std::vector<std::string> fromHost, fromGuest;
    std::size_t mostKeptByHost = 0, mostKeptByGuest = 0;
    long step = 0;

    void run(std::chrono::milliseconds d) {
        for (auto t = 0ms; t < d; t += 10ms, ++step) {
            long due = (step + 1) * perSecond / 100 - step * perSecond / 100;
            for (long i = 0; i < due; ++i) {
                fromHost.push_back("h" + std::to_string(fromHost.size()));
                fromGuest.push_back("g" + std::to_string(fromGuest.size()));
                ASSERT_FALSE(p.host.send(fromHost.back())) << failureIn(p.hostEvents).value_or("");
                ASSERT_FALSE(p.guest.send(fromGuest.back())) << failureIn(p.guestEvents).value_or("");
            }
            p.net.run(10ms, 10ms);
            mostKeptByHost = std::max(mostKeptByHost, peerSessionAccess::unacknowledged(p.host));
            mostKeptByGuest = std::max(mostKeptByGuest, peerSessionAccess::unacknowledged(p.guest));
        }
        p.drain();
    }
    void resetMeasure() { mostKeptByHost = mostKeptByGuest = 0; }
    // Every line arrived, each exactly once to the application.
    void expectAllArrivedOnce() {
        auto sorted = [](std::vector<std::string> v) {
            std::sort(v.begin(), v.end());
            return v;
        };
        EXPECT_EQ(sorted(dataIn(p.hostEvents)), sorted(fromGuest));
        EXPECT_EQ(sorted(dataIn(p.guestEvents)), sorted(fromHost));
        EXPECT_EQ(p.host.stats().lost, 0u);
        EXPECT_EQ(p.guest.stats().lost, 0u);
    }
};

TEST(peerSession, steadyTrafficBothWaysLeavesLittleUnacknowledged) {
    struct {
        const char* name;
        joinMode mode;
        pathKind path;
        int perSecond;
    } cases[] = {
        {"relay, 500 a second", joinMode::relay, pathKind::relay, 500},
        {"relay, 10 a second", joinMode::relay, pathKind::relay, 10},
        {"direct, 500 a second", joinMode::direct, pathKind::direct, 500},
        // Too few for a count of frames to bring an acknowledgement each second.
        {"direct, 10 a second", joinMode::direct, pathKind::direct, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sessionPair p;
        p.connect(c.mode);
        if (HasFatalFailure()) return;
        steadyTraffic t{p, c.perSecond};
        t.run(2s);
        t.resetMeasure();
        t.run(8s);
        if (HasFatalFailure()) return;
        EXPECT_EQ(p.host.path(), c.path);
        EXPECT_EQ(p.guest.path(), c.path);
        std::size_t twoSeconds = 2 * static_cast<std::size_t>(c.perSecond);
        EXPECT_LE(t.mostKeptByHost, twoSeconds);
        EXPECT_LE(t.mostKeptByGuest, twoSeconds);
        std::cout << "[ measured ] " << c.name << " each way: at most " << t.mostKeptByHost << " (host) and "
                  << t.mostKeptByGuest << " (guest) messages unacknowledged\n";
        p.run(2s);
        t.expectAllArrivedOnce();
        EXPECT_EQ(p.host.stats().duplicates + p.guest.stats().duplicates, 0u);
    }
}

// The largest number of datagrams one peer handed the relay in one instant.
std::size_t largestBurstToTheRelay(const sessionPair& p, const peerAddress& self) {
    std::map<std::chrono::steady_clock::time_point, std::size_t> perInstant;
    std::size_t most = 0;
    for (const auto& d : p.net.wire) {
        if (d.from == self && d.to == serverAt) most = std::max(most, ++perInstant[d.at]);
    }
    return most;
}

TEST(peerSession, recoveryAfterSteadyTrafficResendsOnlyWhatWasNotAcknowledged) {
    const peerAddress intruderAt = at("198.51.100.66", 6000);
    struct {
        const char* name;
        joinMode mode;
        int perSecond;
        std::function<void(sessionPair&)> cut;
        std::chrono::milliseconds cutFor;
        // While cut off the guest's lines still reach the host, whose
        // acknowledgements go to the third party: the guest resends them all.
        bool hostHearsThroughTheCut;
    } cases[] = {
        {"the direct path breaks", joinMode::direct, 500,
         [](sessionPair& p) { p.net.drop([](const datagramOnWire& d) { return isDirect(d); }, -1); }, 6s, false},
        // Rarer lines: the guest gets the relay path back only after 30 s,
        // and all that the host sent meanwhile must fit the store.
        {"a third party's join cuts the relay path", joinMode::relay, 100,
         [&intruderAt](sessionPair& p) {
             ASSERT_FALSE(p.net.socketFor(intruderAt).sendTo("join " + p.host.matchCode(), serverAt));
         },
         40s, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sessionPair p;
        p.connect(c.mode);
        if (HasFatalFailure()) return;
        steadyTraffic t{p, c.perSecond};
        t.run(10s + 50ms);  // not just after an acknowledgement
        auto cutAt = p.clock.monotonicNow();
        c.cut(p);
        t.run(c.cutFor);
        p.run(10s);
        if (HasFatalFailure()) return;
        ASSERT_EQ(p.host.phase(), sessionPhase::connected) << failureIn(p.hostEvents).value_or("");
        ASSERT_EQ(p.guest.phase(), sessionPhase::connected) << failureIn(p.guestEvents).value_or("");
        EXPECT_EQ(p.host.path(), pathKind::relay);
        t.expectAllArrivedOnce();
        // Copies of lines that had arrived are at most what came in the
        // last second before the cut and went unacknowledged.
        auto oneSecond = static_cast<std::uint64_t>(c.perSecond) * 12 / 10;
        EXPECT_LE(p.guest.stats().duplicates, oneSecond);
        if (!c.hostHearsThroughTheCut) {
            EXPECT_LE(p.host.stats().duplicates, oneSecond);
        }
        std::cout << "[ measured ] " << c.name << " after " << c.perSecond
                  << " lines a second: the guest got " << p.guest.stats().duplicates << " copies, the host "
                  << p.host.stats().duplicates << "\n";
        // The resend leaves in batches, not as one burst.
        auto lines = static_cast<std::size_t>(c.perSecond) / 100 + 1;
        for (const auto& self : {hostAt, guestAt}) {
            EXPECT_LE(largestBurstToTheRelay(p, self), 256 + lines + 2);
        }
        EXPECT_GT(p.clock.monotonicNow(), cutAt);
    }
}

// A line every 300 ms one way: the side that only receives acknowledges at
// least every second; once the lines stop it sends only its keep-alives.
TEST(peerSession, dataIsAcknowledgedEverySecondAndAnIdleSessionSendsNothingMore) {
    for (auto mode : {joinMode::relay, joinMode::direct}) {
        SCOPED_TRACE(mode == joinMode::relay ? "join" : "rjoin");
        sessionPair p;
        p.connect(mode);
        if (HasFatalFailure()) return;
        p.run(10s);
        auto linesFrom = p.clock.monotonicNow();
        for (int i = 0; i < 34; ++i) {
            ASSERT_FALSE(p.host.send("line " + std::to_string(i)));
            p.run(300ms);
            EXPECT_LE(peerSessionAccess::unacknowledged(p.host), 5u);  // about a second's worth
        }
        auto linesUntil = p.clock.monotonicNow();
        auto last = linesFrom;
        for (const auto& d : p.net.wire) {
            if (d.at < linesFrom || d.at > linesUntil || !(d.from == guestAt)) continue;
            EXPECT_LE(d.at - last, 1s + 50ms);
            last = d.at;
        }
        EXPECT_LE(linesUntil - last, 1s + 50ms);

        p.run(2s);
        auto idleFrom = p.clock.monotonicNow();
        p.run(60s);
        // On the direct path the relay hears from each side every 5 s: the
        // host's first socket keeps the share code alive, and the guest says
        // whether those keep-alives reach it.
        auto relayEveryOnPath = mode == joinMode::relay ? sessionTimings{}.keepAliveInterval
                                                        : sessionTimings{}.relayKeepAliveWhileDirect / 2;
        // The host's relay traffic leaves from its second socket once the
        // pair moved; its first keeps the share code's session alive.
        for (const auto& self : {hostAt, p.hostSecond, guestAt}) {
            SCOPED_TRACE(self.text());
            auto relayEvery = self == hostAt ? sessionTimings{}.relayKeepAliveWhileDirect / 2 : relayEveryOnPath;
            std::optional<std::chrono::steady_clock::time_point> lastRelay, lastDirect;
            int sends = 0;
            for (const auto& d : p.net.wire) {
                if (d.at < idleFrom || !(d.from == self)) continue;
                ++sends;
                auto& previous = isDirect(d) ? lastDirect : lastRelay;
                if (previous) {
                    EXPECT_GE(d.at - *previous, isDirect(d) ? sessionTimings{}.probeInterval : relayEvery);
                }
                previous = d.at;
            }
            EXPECT_GT(sends, 0);
        }
        p.expectDataBothWays("after the idle minute");
    }
}

}

int sessionsOpened(const fakeRelay& relay) {
    int n = 0;
    for (const auto& m : relay.log.messages()) n += m.ends_with("assigned to P1");
    return n;
}

// MAXCN to the host and NOKEY to the guest, with the server's address,
// ahead of the server's real answer: the session forms all the same, on the
// one session the server opened for the host (and then the pair's private one).
TEST(peerSession, aForgedRefusalBeforeTheRealAnswerEndsNothing) {
    struct {
        const char* name;
        bool toHost;
        const char* forged;
        joinMode mode;
    } cases[] = {
        {"MAXCN before the code", true, "MAXCN:8", joinMode::relay},
        {"NOKEY before START", false, "NOKEY", joinMode::relay},
        {"NOKEY before OPPADDR", false, "NOKEY", joinMode::direct},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sessionPair p;
        p.host.host();
        if (c.toHost) p.host.handleDatagram(c.forged, serverAt);
        p.run(3s);
        ASSERT_EQ(p.host.phase(), sessionPhase::waitingForPartner) << failureIn(p.hostEvents).value_or("");
        ASSERT_FALSE(p.guest.join(p.host.shareText(), c.mode));
        if (!c.toHost) p.guest.handleDatagram(c.forged, serverAt);
        p.run(8s);
        ASSERT_EQ(p.guest.phase(), sessionPhase::connected) << failureIn(p.guestEvents).value_or("");
        ASSERT_EQ(p.host.phase(), sessionPhase::connected) << failureIn(p.hostEvents).value_or("");
        // The share code's session and the pair's private one: no third.
        EXPECT_EQ(sessionsOpened(p.net.relay), 2);
        p.expectDataBothWays("after the forgery");
    }
}

// A host's refusal stands only once the wait for its request's answer is
// over: three round trips (at least requestRetry), and while the round trip
// is unknown, not before the probes find it or run out.
TEST(peerSession, maxcnStandsOnlyWhenTheWaitForTheCodeIsOver) {
    struct {
        const char* name;
        std::chrono::milliseconds roundTrip;  // when the pong (and the code, if any) comes
        bool codeComes;
        std::chrono::milliseconds failsAt;  // when no code comes
    } cases[] = {
        {"fast path, real code", 20ms, true, 0ms},
        {"slow path, real code after requestRetry", 1500ms, true, 0ms},
        {"fast path, really full", 20ms, false, 1000ms},
        {"slow path, really full", 1500ms, false, 4500ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        manualClock clock;
        recordingSocket socket;
        drivenSession host{socket, clock, serverAt};
        auto began = clock.monotonicNow();
        host.host();
        clock.advance(5ms);
        host.handleDatagram("MAXCN:8", serverAt);  // the forger is nearer than the server
        std::optional<std::chrono::steady_clock::duration> failedAt;
        for (int step = 0; step < 100 && !failedAt; ++step) {  // 10 s
            clock.advance(100ms - (step == 0 ? 5ms : 0ms));
            auto now = clock.monotonicNow() - began;
            if (now == c.roundTrip || (now > c.roundTrip && now - 100ms < c.roundTrip)) {
                host.handleDatagram(pongFor(socket, 0), serverAt);
                host.handleDatagram(c.codeComes ? "ACD232" : "MAXCN:8", serverAt);
            }
            host.service();
            if (host.phase() == sessionPhase::failed) failedAt = clock.monotonicNow() - began;
        }
        EXPECT_EQ(hostRequestsIn(socket), 1u);  // one session on the server, at most
        if (c.codeComes) {
            EXPECT_EQ(host.phase(), sessionPhase::waitingForPartner) << (failedAt ? host.lastFailure()->text : "");
            EXPECT_EQ(host.matchCode(), "ACD232");
        } else {
            ASSERT_TRUE(failedAt);
            EXPECT_EQ(host.lastFailure()->kind, errorKind::serverFull);
            EXPECT_EQ(host.lastFailure()->text, "the server is full (MAXCN:8); try again later");
            EXPECT_GE(*failedAt, c.failsAt);
            EXPECT_LE(*failedAt, c.failsAt + 1100ms);  // service is due at the next probe
        }
    }
}

std::string flippedAt(std::string bytes, std::size_t at) {
    if (at < bytes.size()) bytes.replace(at, 1, 1, static_cast<char>(bytes[at] ^ 0x55));
    return bytes;
}

// Whoever saw the guest's offer can answer it with a tag that does not
// verify. The guest counts it and waits for the host's own answer.
TEST(peerSession, aForgedAnswerBeforeTheRealOneIsCountedAndIgnored) {
    struct {
        const char* name;
        std::function<std::string(std::string)> garble;  // a wrong secret's answer, changed or not
    } cases[] = {
        {"another secret's answer", [](std::string a) { return a; }},
        {"its tag flipped", [](std::string a) { return flippedAt(std::move(a), cpace::pointSize + 4 + keyExchange::nonceSize); }},
        {"its point garbled", [](std::string a) { return flippedAt(std::move(a), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sessionPair p;
        ASSERT_NO_FATAL_FAILURE(p.startHost());
        p.net.drop(startingWith(guestAt, "!"), 1);  // the host's first answer is late
        ASSERT_FALSE(p.guest.join(p.host.shareText(), joinMode::relay));
        p.net.deliverAll();
        ASSERT_EQ(p.guest.phase(), sessionPhase::confirming);
        std::string offer;
        for (const auto& d : p.net.wire) {
            if (d.from == guestAt && d.bytes.starts_with("?")) offer = d.bytes.substr(1);
        }
        ASSERT_FALSE(offer.empty());
        keyExchange forger{keyExchange::role::host, "ACDEFGHK", p.host.matchCode()};
        auto forged = forger.answer(offer);
        ASSERT_TRUE(forged);
        p.guest.handleDatagram(encodeAnswer(c.garble(*forged)), serverAt);
        p.guest.handleDatagram(encodeAnswer(c.garble(*forged)), serverAt);
        p.drain();
        EXPECT_EQ(p.guest.phase(), sessionPhase::confirming);
        EXPECT_FALSE(failureIn(p.guestEvents));
        EXPECT_EQ(p.guest.stats().unauthenticated, 2u);
        p.run(3s);
        ASSERT_EQ(p.guest.phase(), sessionPhase::connected) << failureIn(p.guestEvents).value_or("");
        ASSERT_EQ(p.host.phase(), sessionPhase::connected);
        EXPECT_EQ(p.guest.stats().failedExchanges, 0u);
        EXPECT_EQ(p.host.stats().failedExchanges, 0u);
        p.expectDataBothWays("after the forged answer");
    }

}  // namespace
}  // namespace quon::client
