/*
 * Drives a pathSelector through simulated time and checks when it moves between the relay and a
 * direct path. The selector does no I/O: calls such as partnerNamed, punchAnswered and service
 * leave frames and events in an outbox, and the take helper plays the session by draining the
 * sends and reporting them back. Time moves only when a test advances it, often to the moment
 * service() asks for, so intervals can be compared exactly. Most tests name the partner, call
 * connected(), drain the outbox and then answer punch number 1.
 */
#include "client/pathSelector.h"

#include <gtest/gtest.h>

#include "client/frame.h"

namespace quon::client {
namespace {

using namespace std::chrono_literals;
using timePoint = std::chrono::steady_clock::time_point;

peerAddress at(const char* ip, std::uint16_t port) { return peerAddress::fromIpText(ip, port).value(); }

const peerAddress serverAt = at("203.0.113.1", 7000);
const peerAddress partnerAt = at("198.51.100.20", 5000);
const peerAddress ownAt = at("10.0.0.2", 4000);

// The frames in an outbox by route, the sealed counter of each punch noted as
// the session would.
struct sent {
    // Frames for the two established paths are kept as bytes, while of the punches only the target
    // is kept, in the order sent.
    std::vector<std::string> relay, direct;
    std::vector<peerAddress> punchedTo;
    int punchAcks = 0;
};
sent take(pathSelector& s, outbox& out, timePoint now, std::uint64_t& counter) {
    sent r;
    for (const auto& o : out.sends) {
        auto kind = static_cast<frameKind>(o.bytes.front());
        if (o.via == route::sealedRelay) r.relay.push_back(o.bytes);
        if (o.via == route::sealedDirect) r.direct.push_back(o.bytes);
        if (o.via == route::sealedTo && kind == frameKind::punch) {
            // Incremented before use, so the first punch has counter 1, the number the tests echo.
            // The selector has to learn the pair of counter and address here, or no later answer
            // could match.
            s.punchSent(++counter, o.to);
            r.punchedTo.push_back(o.to);
        }
        if (o.via == route::sealedTo && kind == frameKind::punchAck) ++r.punchAcks;
        // Reported for each frame, since keep-alives are timed from the last send on a path;
        // otherwise service() would take a busy path for an idle one.
        s.sent(o.via, now);
    }
    // Events are left in place, so a test that counts them clears them itself.
    out.sends.clear();
    return r;
}

struct directGuest {
    // Must stay declared before paths, which is built from it: members are initialized in order of
    // declaration.
    sessionTimings timings;
    pathSelector paths{serverAt, timings};
    outbox out;
    // An hour past the epoch, so that no time in the tests equals a default-constructed time
    // point.
    timePoint now = timePoint{} + 1h;
    std::uint64_t counter = 0;
    directGuest() {
        paths.start(false, joinMode::direct);
        paths.offerLocalAddresses({ownAt});
    }
    // The qualified name is needed because this member hides the free function of the same name.
    sent take() { return quon::client::take(paths, out, now, counter); }
};

TEST(pathSelector, learnsOnlyAddressesThatCanBeThePartner) {
    directGuest g;
    // Of these five only partnerAt survives, and once: the server's address, our own, the repeat
    // and port 0 are dropped.
    for (const auto& a : {serverAt, ownAt, partnerAt, partnerAt, at("198.51.100.20", 0)}) {
        g.paths.partnerNamed(a, false, g.now, g.out);
    }
    EXPECT_EQ(g.paths.candidateList(), (std::vector<peerAddress>{partnerAt}));
    EXPECT_TRUE(g.out.sends.empty());  // not connected: nothing to punch with
    // Twenty more ports at another address bring the distinct candidates offered to 21, so the
    // check of the cap holds only while candidatesRemembered is no larger than that.
    for (int i = 0; i < 20; ++i) {
        g.paths.partnerNamed(at("192.0.2.1", static_cast<std::uint16_t>(1000 + i)), false, g.now, g.out);
    }
    EXPECT_EQ(g.paths.candidateList().size(), pathSelector::candidatesRemembered);
}

TEST(pathSelector, onlyTheAnswerToOurPunchFromItsAddressOpensTheDirectPath) {
    directGuest g;
    g.paths.partnerNamed(partnerAt, false, g.now, g.out);
    g.paths.connected(g.now, g.out);
    auto first = g.take();
    // Connecting does two things at once: it tells the partner our addresses through the relay and
    // punches each candidate already known.
    ASSERT_EQ(first.relay.size(), 1u);
    EXPECT_EQ(first.relay[0], encodeCandidatesFrame({ownAt}));
    EXPECT_EQ(first.punchedTo, (std::vector<peerAddress>{partnerAt}));

    struct {
        const char* name;
        // Each case gets one half wrong: 99 was never used, and 1 was used but for partnerAt.
        // Counter and source address must both match the same punch.
        std::uint64_t echoed;
        peerAddress from;
    } refused[] = {{"counter never sent", 99, partnerAt}, {"right counter, other address", 1, at("192.0.2.99", 5000)}};
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        g.paths.punchAnswered(c.echoed, c.from, 0, g.now, g.out);
        EXPECT_EQ(g.paths.path(), pathKind::relay);
        EXPECT_TRUE(g.out.events.empty());
    }
    // The 7 is what we have received so far, and it comes back in the keep-alive checked below.
    g.paths.punchAnswered(1, partnerAt, 7, g.now, g.out);
    EXPECT_EQ(g.paths.path(), pathKind::direct);
    EXPECT_EQ(g.paths.partner(), partnerAt);
    ASSERT_EQ(g.out.events.size(), 1u);
    EXPECT_EQ(std::get<pathEvent>(g.out.events[0]).path, pathKind::direct);
    auto probe = g.take();
    EXPECT_EQ(probe.direct, (std::vector<std::string>{encodeKeepAlive(7)}));  // at once, acknowledging
}

TEST(pathSelector, aPunchIsAnsweredAndPunchedBack) {
    directGuest g;
    const peerAddress otherPort = at("198.51.100.20", 5999);
    // Nothing was named and connected() was not called, so the arriving punch alone supplies the
    // address. The acknowledgement echoes its counter, 42, and goes out before our own punch.
    g.paths.punchArrived(otherPort, 42, g.now, g.out);
    ASSERT_EQ(g.out.sends.size(), 2u);
    EXPECT_EQ(g.out.sends[0].bytes, encodePunchAck(42));
    EXPECT_EQ(g.out.sends[0].to, otherPort);
    EXPECT_EQ(g.out.sends[1].bytes, encodePunch());
    EXPECT_EQ(g.paths.candidateList(), (std::vector<peerAddress>{otherPort}));
}

TEST(pathSelector, silentDirectPathFallsBackAndPunchingBacksOff) {
    directGuest g;
    g.paths.partnerNamed(partnerAt, false, g.now, g.out);
    g.paths.connected(g.now, g.out);
    (void)g.take();
    g.paths.punchAnswered(1, partnerAt, 0, g.now, g.out);
    (void)g.take();
    // Drops the event for the direct path, so that the one counted below is the fallback.
    g.out.events.clear();
    auto brokeAt = g.now;
    // Keep-alives while the direct path lives, then only its silence counts.
    pathSelector::step step;
    // The test never calls heard() here, so the silence runs from the moment the path opened,
    // whatever keep-alives we send.
    for (int i = 0; i < 100 && g.paths.path() == pathKind::direct; ++i) {
        step = g.paths.service(g.now, 0, g.out);
        // Time stands still once the path has changed, which leaves g.now at the moment of the
        // fallback for the comparison with directSilenceLimit.
        if (g.paths.path() == pathKind::direct) g.now = step.next;
        (void)g.take();
    }
    ASSERT_EQ(g.paths.path(), pathKind::relay);
    EXPECT_TRUE(step.fellBack);
    EXPECT_EQ(g.now - brokeAt, g.timings.directSilenceLimit);
    ASSERT_EQ(g.out.events.size(), 1u);
    EXPECT_EQ(std::get<pathEvent>(g.out.events[0]).path, pathKind::relay);

    // Rounds of punches with pauses that double up to their limit: the one
    // after an outage, so that a path that comes back is found soon.
    std::vector<timePoint> roundStarts;
    bool punchingBefore = false;
    // Covers three simulated minutes; the count only stops a selector whose next step never moves
    // forward.
    for (int i = 0; i < 5000 && g.now - brokeAt < 3min; ++i) {
        g.now = step.next;
        g.paths.heard(serverAt, true, g.now);  // the relay path still carries the partner
        step = g.paths.service(g.now, 0, g.out);
        EXPECT_FALSE(step.fellBack);
        (void)g.take();
        // Only the change from not punching to punching marks a new round, as service() runs
        // several times within one.
        if (g.paths.punchingNow() && !punchingBefore) roundStarts.push_back(g.now);
        punchingBefore = g.paths.punchingNow();
    }
    ASSERT_GE(roundStarts.size(), 4u);
    std::vector<std::chrono::steady_clock::duration> pauses;
    for (std::size_t i = 1; i < roundStarts.size(); ++i) {
        // Start to start includes the round itself, so its duration is taken off to leave the
        // pause.
        pauses.push_back(roundStarts[i] - roundStarts[i - 1] - g.timings.punchDuration);
    }
    for (std::size_t i = 1; i < pauses.size(); ++i) {
        // A first pause p is followed by 2p, 4p and so on, cut at the limit. The type is spelled
        // out because the two arguments may be durations of different units, which std::min cannot
        // deduce.
        EXPECT_EQ(pauses[i],
                  std::min<std::chrono::steady_clock::duration>(2 * pauses[i - 1], g.timings.repunchAfterOutageMax));
    }
    // Without this the run might end before the limit was reached, and the cap would go untested.
    EXPECT_EQ(pauses.back(), g.timings.repunchAfterOutageMax);
}

TEST(pathSelector, partnersFallbackMovesUsOnlyFromTheDirectPath) {
    directGuest g;
    // Still on the relay, so there is nothing to leave and the call reports no change.
    EXPECT_FALSE(g.paths.partnerFellBack(g.now, g.out));
    g.paths.partnerNamed(partnerAt, false, g.now, g.out);
    g.paths.connected(g.now, g.out);
    (void)g.take();
    g.paths.punchAnswered(1, partnerAt, 0, g.now, g.out);
    (void)g.take();
    EXPECT_TRUE(g.paths.partnerFellBack(g.now, g.out));
    EXPECT_EQ(g.paths.path(), pathKind::relay);
    EXPECT_TRUE(g.take().relay.empty());  // it knows: no fallback frame back
}

TEST(pathSelector, keepAlivesKeepEachPathInsideItsLimits) {
    struct {
        const char* name;
        bool direct;
        // The 0ms is a placeholder: on the relay no direct keep-alive may appear at all, so there
        // is no gap to compare.
        std::chrono::milliseconds relayEvery, directEvery;
    } cases[] = {{"relay", false, sessionTimings{}.keepAliveInterval, 0ms},
                 {"direct", true, sessionTimings{}.relayKeepAliveWhileDirect, sessionTimings{}.probeInterval}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        directGuest g;
        g.paths.partnerNamed(partnerAt, false, g.now, g.out);
        g.paths.connected(g.now, g.out);
        (void)g.take();
        if (c.direct) g.paths.punchAnswered(1, partnerAt, 0, g.now, g.out);
        (void)g.take();
        std::vector<timePoint> relayAt, directAt;
        auto began = g.now;
        for (int i = 0; i < 500 && g.now - began < 60s; ++i) {
            // Passing 3 as the acknowledgement gives keep-alives known bytes, which sets them
            // apart from punches and candidate lists.
            auto step = g.paths.service(g.now, 3, g.out);
            auto s = g.take();
            for (const auto& f : s.relay) {
                if (f == encodeKeepAlive(3)) relayAt.push_back(g.now);
            }
            for (const auto& f : s.direct) {
                if (f == encodeKeepAlive(3)) directAt.push_back(g.now);
            }
            // The partner answers on the direct path; nothing comes through the relay.
            if (c.direct) g.paths.heard(partnerAt, false, g.now);
            g.now = step.next;
        }
        auto gapsAre = [](const std::vector<timePoint>& at, std::chrono::milliseconds every) {
            // Two sends are needed for one gap; without this check an empty list would pass. A
            // failed ASSERT leaves only the lambda, and the test goes on.
            ASSERT_GE(at.size(), 2u);
            for (std::size_t i = 1; i < at.size(); ++i) EXPECT_EQ(at[i] - at[i - 1], every);
        };
        gapsAre(relayAt, c.relayEvery);
        if (c.direct) gapsAre(directAt, c.directEvery);
        else EXPECT_TRUE(directAt.empty());
    }
}

// An acknowledgement due goes out at once on the path in use, whatever was
// sent lately; until it is due, its time is when service is due.
TEST(pathSelector, anAcknowledgementDueGoesOutOnThePathInUse) {
    for (bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "direct" : "relay");
        directGuest g;
        g.paths.partnerNamed(partnerAt, false, g.now, g.out);
        g.paths.connected(g.now, g.out);
        (void)g.take();
        if (direct) g.paths.punchAnswered(1, partnerAt, 0, g.now, g.out);
        (void)g.take();
        g.now += 100ms;
        g.paths.heard(direct ? partnerAt : serverAt, !direct, g.now);
        // A recent send would normally put off the next keep-alive, so a frame at ackBy can only
        // be due to the acknowledgement.
        g.paths.sent(direct ? route::sealedDirect : route::sealedRelay, g.now);  // data just went out
        auto ackBy = g.now + 50ms;  // before the next punch or probe
        auto step = g.paths.service(g.now, 5, g.out, ackBy);
        auto quiet = g.take();
        EXPECT_TRUE(quiet.relay.empty() && quiet.direct.empty());
        // The caller sleeps until step.next, so a later time here would delay the acknowledgement.
        EXPECT_EQ(step.next, ackBy);
        g.now = ackBy;
        step = g.paths.service(g.now, 5, g.out, ackBy);
        auto s = g.take();
        EXPECT_EQ(direct ? s.direct : s.relay, (std::vector<std::string>{encodeKeepAlive(5)}));
        EXPECT_TRUE((direct ? s.relay : s.direct).empty());
        // Once sent, the acknowledgement no longer counts as due although ackBy is still passed
        // in; otherwise the caller would be woken for the same moment again and again.
        EXPECT_GT(step.next, g.now);
    }
}

// A direct path that did not deliver: its address is left out of the
// punches for 10 s, then 20 s after it fails again, while the others are
// punched as before; an answer from it meanwhile moves nothing.
TEST(pathSelector, anAddressWhosePathDidNotDeliverSitsOutForLongerEachTime) {
    directGuest g;
    const peerAddress middleAt = at("203.0.113.66", 6000);
    g.paths.partnerNamed(middleAt, false, g.now, g.out);
    g.paths.partnerNamed(partnerAt, false, g.now, g.out);
    g.paths.connected(g.now, g.out);
    auto first = g.take();
    std::vector<std::chrono::seconds> satOut;
    // The counter of the newest punch to the middle, which its answer echoes.
    std::uint64_t toMiddle = 0;
    // Recovers the counters that take() gave out: with the counter at 4 before the call, the punch
    // at index 2 got 4 + 2 + 1 = 7. That only works because take() counts nothing but punches.
    auto punchesIn = [&](const sent& s, std::uint64_t before) {
        for (std::size_t i = 0; i < s.punchedTo.size(); ++i) {
            if (s.punchedTo[i] == middleAt) toMiddle = before + i + 1;
        }
    };
    punchesIn(first, 0);
    for (int failure = 0; failure < 2; ++failure) {
        g.paths.punchAnswered(toMiddle, middleAt, 0, g.now, g.out);
        ASSERT_EQ(g.paths.path(), pathKind::direct);
        // Reports the failure directly instead of letting silence build up, so the sit-out begins
        // at exactly g.now.
        g.paths.directFailed(g.now, g.out);
        ASSERT_EQ(g.paths.path(), pathKind::relay);
        (void)g.take();
        auto failedAt = g.now;
        std::optional<timePoint> middleAgain;
        bool partnerPunched = false;
        // Steps of 100ms give up after 200 simulated seconds if the middle is never punched again.
        for (int i = 0; i < 2000 && !middleAgain; ++i) {
            g.now += 100ms;
            // Keeps the relay path alive, so that the only thing under test is which addresses get
            // punched.
            g.paths.heard(serverAt, true, g.now);
            (void)g.paths.service(g.now, 0, g.out);
            // Has to be read before take(), which advances it.
            auto before = g.counter;
            auto s = g.take();
            for (const auto& to : s.punchedTo) {
                if (to == middleAt) middleAgain = g.now;
                partnerPunched = partnerPunched || to == partnerAt;
            }
            // Also runs in the pass that ends the loop, and so picks up the counter with which the
            // second failure reopens the path.
            punchesIn(s, before);
            // Answered while it sits out: not taken.
            if (!middleAgain && g.now - failedAt < 10s * (1 << failure)) {
                // This counter and address already opened the path once, so the answer is refused
                // because the address sits out. The window is 10s for the first failure and 20s
                // for the second; past it an answer might be accepted, so none is given.
                g.paths.punchAnswered(toMiddle, middleAt, 0, g.now, g.out);
            }
            ASSERT_EQ(g.paths.path(), pathKind::relay);
        }
        ASSERT_TRUE(middleAgain);
        EXPECT_TRUE(partnerPunched);
        // The cast cuts off fractions of a second, so the upper bound of 13s below admits anything
        // short of 14s.
        satOut.push_back(std::chrono::duration_cast<std::chrono::seconds>(*middleAgain - failedAt));
    }
    EXPECT_GE(satOut[0], 10s);
    EXPECT_LE(satOut[0], 13s);  // and the next round's start
    EXPECT_GE(satOut[1], 20s);
    EXPECT_LE(satOut[1], 23s);
}

}  // namespace
}  // namespace quon::client
