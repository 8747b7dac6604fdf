#include "quon/peerSession.h"

#include <gtest/gtest.h>

#include <functional>

#include "quon/matchCode.h"
#include "client/tests/fakes/fakeNetwork.h"
#include "client/tests/fakes/manualClock.h"
#include "client/tests/fakes/recordingSocket.h"

namespace quon::client {
namespace {

using namespace std::chrono_literals;

peerAddress at(const char* ip, std::uint16_t port) { return peerAddress::fromIpText(ip, port).value(); }

const peerAddress serverAt = at("203.0.113.1", 7000);
const peerAddress hostAt = at("192.0.2.10", 4000);
const peerAddress guestAt = at("198.51.100.20", 5000);
const std::string sessionId = "1767225600-0042";

std::vector<std::string> dataIn(const std::vector<peerEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (auto* d = std::get_if<dataEvent>(&e)) out.push_back(d->data);
    }
    return out;
}

std::optional<std::string> failureIn(const std::vector<peerEvent>& events) {
    for (const auto& e : events) {
        if (auto* f = std::get_if<failedEvent>(&e)) return f->why.text;
    }
    return std::nullopt;
}

std::optional<errorKind> failureKindIn(const std::vector<peerEvent>& events) {
    for (const auto& e : events) {
        if (auto* f = std::get_if<failedEvent>(&e)) return f->why.kind;
    }
    return std::nullopt;
}

// A host and a guest on the fake network.
struct sessionPair {
    manualClock clock;
    fakeNetwork net{clock, serverAt};
    peerSession host{net.socketFor(hostAt), clock, serverAt};
    peerSession guest{net.socketFor(guestAt), clock, serverAt};
    std::vector<peerEvent> hostEvents, guestEvents;

    sessionPair() {
        net.attach(hostAt, host);
        net.attach(guestAt, guest);
    }
    void drain() {
        while (auto e = host.nextEvent()) hostEvents.push_back(std::move(*e));
        while (auto e = guest.nextEvent()) guestEvents.push_back(std::move(*e));
    }
    void run(std::chrono::milliseconds d) {
        net.run(d);
        drain();
    }
    void connect(joinMode mode) {
        host.host();
        run(3s);
        ASSERT_FALSE(host.matchCode().empty()) << failureIn(hostEvents).value_or("");
        ASSERT_FALSE(guest.join(host.matchCode(), mode));
        // Long enough for every retry and the whole punching window.
        run(8s);
        ASSERT_EQ(host.phase(), sessionPhase::connected) << failureIn(hostEvents).value_or("");
        ASSERT_EQ(guest.phase(), sessionPhase::connected) << failureIn(guestEvents).value_or("");
    }
    void expectDataBothWays(const std::string& tag) {
        auto hostHad = dataIn(hostEvents).size();
        auto guestHad = dataIn(guestEvents).size();
        EXPECT_FALSE(host.send("from host " + tag));
        EXPECT_FALSE(guest.send("from guest " + tag));
        run(100ms);
        auto toHost = dataIn(hostEvents);
        auto toGuest = dataIn(guestEvents);
        ASSERT_EQ(toHost.size(), hostHad + 1);
        ASSERT_EQ(toGuest.size(), guestHad + 1);
        EXPECT_EQ(toHost.back(), "from guest " + tag);
        EXPECT_EQ(toGuest.back(), "from host " + tag);
    }
};

using wirePredicate = std::function<bool(const datagramOnWire&)>;

wirePredicate exactly(peerAddress to, std::string bytes) {
    return [to, bytes](const datagramOnWire& d) { return d.to == to && d.bytes == bytes; };
}
wirePredicate startingWith(peerAddress to, std::string prefix) {
    return [to, prefix](const datagramOnWire& d) { return d.to == to && d.bytes.starts_with(prefix); };
}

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
        // The server ignores the resent join; only the hello proves the join.
        {"START", joinMode::relay, {{exactly(guestAt, "START"), 1}}, pathKind::relay},
        {"START and two hellos",
         joinMode::relay,
         {{exactly(guestAt, "START"), 1}, {exactly(serverAt, "?"), 2}},
         pathKind::relay},
        {"hello answer", joinMode::relay, {{exactly(guestAt, "!"), 1}}, pathKind::relay},
        {"nothing lost, rjoin", joinMode::direct, {}, pathKind::direct},
        {"rjoin request", joinMode::direct, {{startingWith(serverAt, "rjoin "), 1}}, pathKind::direct},
        // Without the partner's address a peer cannot check punches: relay.
        {"guest's OPPADDR", joinMode::direct, {{startingWith(guestAt, "OPPADDR "), 1}}, pathKind::relay},
        {"host's OPPADDR", joinMode::direct, {{startingWith(hostAt, "OPPADDR "), 1}}, pathKind::relay},
        {"first punches both ways",
         joinMode::direct,
         {{startingWith(hostAt, ">"), 3}, {startingWith(guestAt, ">"), 3}},
         pathKind::direct},
        // A punch alone is enough for the side that receives it.
        {"every punch answer",
         joinMode::direct,
         {{startingWith(hostAt, "<"), -1}, {startingWith(guestAt, "<"), -1}},
         pathKind::direct},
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
        p.expectDataBothWays("after join");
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
        {"unknown code", [](sessionPair& p) { (void)p.guest.join("zzz-zzz", joinMode::relay); }, false, "NOKEY",
         errorKind::unknownCode, 0ms, 1s},
        {"server full",
         [](sessionPair& p) {
             p.net.relay.full = true;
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
             (void)p.guest.join("ACD232", joinMode::direct);
         },
         false, "no answer", errorKind::noServerAnswer, 4s, 6s},
        {"host gone before the guest came",
         [](sessionPair& p) {
             p.host.host();
             p.net.run(1s);
             p.net.detach(hostAt);
             (void)p.guest.join(p.host.matchCode(), joinMode::relay);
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
        // Each peer reaches the relay at least every 10 s, well inside its 30 s.
        for (const auto& self : {hostAt, guestAt}) {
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
    } cases[] = {
        {"partner gone", joinMode::relay, [](sessionPair& p) { p.net.detach(hostAt); }},
        {"relay forgot the session", joinMode::relay, [](sessionPair& p) { p.net.relay.forgetAll(); }},
        {"partner gone while direct", joinMode::direct, [](sessionPair& p) { p.net.detach(hostAt); }},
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
        EXPECT_LE(p.clock.monotonicNow() - began, 21s);
    }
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

TEST(peerSession, deadDirectPathFallsBackToTheRelay) {
    sessionPair p;
    p.connect(joinMode::direct);
    if (HasFatalFailure()) return;
    p.net.directOpen = false;
    p.run(15s);
    EXPECT_FALSE(failureIn(p.hostEvents));
    EXPECT_FALSE(failureIn(p.guestEvents));
    EXPECT_EQ(p.host.path(), pathKind::relay);
    EXPECT_EQ(p.guest.path(), pathKind::relay);
    p.expectDataBothWays("back on the relay");
}

TEST(peerSession, directFramesCountOnlyFromThePartnerWithItsSessionId) {
    struct {
        const char* name;
        peerAddress from;
        std::string bytes;
        bool switches, acks, delivers;
    } cases[] = {
        {"punch", hostAt, ">" + sessionId, true, true, false},
        {"punch answer", hostAt, "<" + sessionId, true, false, false},
        {"punch of another session", hostAt, ">1767225600-0043", false, false, false},
        {"punch from another port", at("192.0.2.10", 4001), ">" + sessionId, false, false, false},
        {"punch from another host", at("192.0.2.11", 4000), ">" + sessionId, false, false, false},
        {"punch through the relay", serverAt, ">" + sessionId, false, false, false},
        {"data from the partner", hostAt, "#hi", false, false, true},
        {"data from a stranger", at("192.0.2.99", 4000), "#hi", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        manualClock clock;
        recordingSocket socket;
        peerSession guest{socket, clock, serverAt};
        ASSERT_FALSE(guest.join("ACD232", joinMode::direct));
        guest.handleDatagram("OPPADDR 192.0.2.10:4000:" + sessionId, serverAt);
        ASSERT_EQ(guest.partnerAddress(), hostAt);
        socket.sends.clear();

        guest.handleDatagram(c.bytes, c.from);
        std::vector<peerEvent> events;
        while (auto e = guest.nextEvent()) events.push_back(std::move(*e));

        EXPECT_EQ(guest.path() == pathKind::direct, c.switches);
        bool acked = false;
        for (const auto& s : socket.sends) acked |= s.to == hostAt && s.bytes == "<" + sessionId;
        EXPECT_EQ(acked, c.acks);
        EXPECT_EQ(dataIn(events).size(), c.delivers ? 1u : 0u);
    }
}

TEST(peerSession, aSecondIntroductionDoesNotRedirectThePath) {
    manualClock clock;
    recordingSocket socket;
    peerSession guest{socket, clock, serverAt};
    ASSERT_FALSE(guest.join("ACD232", joinMode::direct));
    guest.handleDatagram("OPPADDR 192.0.2.10:4000:" + sessionId, serverAt);
    guest.handleDatagram("OPPADDR 192.0.2.66:4000:1767225600-0099", serverAt);
    EXPECT_EQ(guest.partnerAddress(), hostAt);
    guest.handleDatagram(">1767225600-0099", at("192.0.2.66", 4000));
    EXPECT_EQ(guest.path(), pathKind::relay);
    guest.handleDatagram(">" + sessionId, hostAt);
    EXPECT_EQ(guest.path(), pathKind::direct);
}

TEST(peerSession, sendChecksStateAndSize) {
    sessionPair p;
    EXPECT_EQ(p.guest.send("too early")->kind, errorKind::badState);
    p.connect(joinMode::relay);
    if (HasFatalFailure()) return;
    struct {
        std::size_t size;
        bool ok;
    } cases[] = {{0, true}, {1, true}, {maxDataSize, true}, {maxDataSize + 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        auto before = dataIn(p.hostEvents).size();
        auto error = p.guest.send(std::string(c.size, 'x'));
        EXPECT_EQ(!error, c.ok);
        if (error) {
            EXPECT_EQ(error->kind, errorKind::badInput);
        }
        p.run(50ms);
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

TEST(peerSession, laterCodeReplyReplacesTheEarlierOne) {
    manualClock clock;
    recordingSocket socket;
    peerSession host{socket, clock, serverAt};
    host.host();
    clock.advance(1s);
    host.tick();  // resends: the server will drop the first session
    host.handleDatagram("ACD232", serverAt);
    host.handleDatagram("ACD233", serverAt);
    EXPECT_EQ(host.matchCode(), "ACD233");
    int hosted = 0;
    while (auto e = host.nextEvent()) hosted += std::holds_alternative<hostedEvent>(*e);
    EXPECT_EQ(hosted, 2);
}

TEST(peerSession, pingMeasuresTheRoundTripOfItsOwnRequests) {
    manualClock clock;
    recordingSocket socket;
    peerSession idle{socket, clock, serverAt};
    idle.ping();
    ASSERT_EQ(socket.sends.size(), 1u);
    ASSERT_TRUE(socket.sends[0].bytes.starts_with("RPING "));
    std::string answer = "RPONG " + socket.sends[0].bytes.substr(6);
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

}  // namespace
}  // namespace quon::client
