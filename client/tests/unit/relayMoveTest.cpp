#include "client/relayMove.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "client/frame.h"

namespace quon::client {
namespace {

using namespace std::chrono_literals;
using timePoint = std::chrono::steady_clock::time_point;

// What the move asked for, as text: "server:", "private:" (a request from the
// host's second socket; "fresh:" from a new one), "relay:" and "privately:"
// (sealed frames, in the clear here).
std::vector<std::string> textsOf(outbox& out) {
    std::vector<std::string> texts;
    for (const auto& o : out.sends) {
        const char* via = o.via == route::server          ? "server:"
                          : o.via == route::privateServer ? (o.freshSocket ? "fresh:" : "private:")
                          : o.via == route::sealedRelay   ? "relay:"
                          : o.via == route::sealedPrivate ? "privately:"
                                                          : "other:";
        texts.push_back(via + o.bytes);
    }
    out.sends.clear();
    return texts;
}

std::string pongFor(const std::vector<std::string>& sent) {
    for (const auto& s : sent) {
        if (s.starts_with("server:RPING ")) return s.substr(13);
    }
    return "";
}

// A second host request would tear down the private code of the first: the
// guest sends one, and another only once an RPING came back and three round
// trips passed without a code. Only a code that answers a request of ours is taken.
TEST(relayMove, guestAsksOnceAndTakesOnlyTheAnswer) {
    sessionTimings t;
    relayMove m{t};
    outbox out;
    timePoint now{};
    EXPECT_FALSE(m.codeIssued("ACD232", now, out));  // nothing asked yet
    m.startGuest(now, out);
    auto first = textsOf(out);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_TRUE(first[0].starts_with("server:RPING "));
    EXPECT_EQ(first[1], "server:host");
    m.startGuest(now, out);  // once per session
    EXPECT_TRUE(out.sends.empty());

    // No RPONG: only the probe is repeated, never the request.
    for (int i = 1; i < t.requestAttempts; ++i) {
        now += t.requestRetry;
        (void)m.service(now, out);
        for (const auto& s : textsOf(out)) EXPECT_TRUE(s.starts_with("server:RPING ")) << s;
    }
    now += t.requestRetry;
    EXPECT_EQ(m.service(now, out), timePoint::max());
    EXPECT_TRUE(m.abandoned());
    EXPECT_FALSE(m.moved());

    // An answer after all: the code is live, so the move goes on.
    EXPECT_TRUE(m.codeIssued("ACD232", now, out));
    EXPECT_EQ(textsOf(out), (std::vector<std::string>{"relay:" + encodeMove({"ACD232"})}));
    // A second code for the one request: one of the two is forged, and the
    // host tries both. The same code again, or one after the wait, is not taken.
    EXPECT_TRUE(m.codeIssued("ACD233", now + 10ms, out));
    EXPECT_EQ(textsOf(out), (std::vector<std::string>{"relay:" + encodeMove({"ACD232", "ACD233"})}));
    EXPECT_FALSE(m.codeIssued("ACD233", now + 20ms, out));
    EXPECT_FALSE(m.codeIssued("ACD234", now + t.requestRetry, out));
    EXPECT_TRUE(out.sends.empty());
}

// The host's word that none of the codes carried the guest's frames: the
// guest asks the server again, a bounded number of times.
TEST(relayMove, guestAsksAgainWhenTheHostFoundNoCodeThatWorks) {
    sessionTimings t;
    relayMove m{t};
    outbox out;
    timePoint now{};
    int requests = 0;
    m.startGuest(now, out);
    for (int round = 0; round < relayMove::movesTried + 2; ++round) {
        auto sent = textsOf(out);
        requests += static_cast<int>(std::count(sent.begin(), sent.end(), "server:host"));
        m.pong(pongFor(sent), now + 10ms, out);
        (void)textsOf(out);
        if (!m.codeIssued("ACD23" + std::to_string(round + 2), now + 20ms, out)) break;
        (void)textsOf(out);
        now += 3s;
        m.moveFailed(now, out);
    }
    EXPECT_EQ(requests, relayMove::movesTried);
    EXPECT_TRUE(m.abandoned());
    EXPECT_FALSE(m.moved());
}

TEST(relayMove, guestResendsItsCodeUntilTheHostSaysItJoined) {
    struct {
        const char* name;
        std::string movedCode;  // empty: the host never says so
        bool moved;
    } cases[] = {
        {"joined", "ACD232", true},
        {"says another code", "ACD233", false},
        {"never says", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sessionTimings t;
        relayMove m{t};
        outbox out;
        timePoint now{};
        m.startGuest(now, out);
        m.pong(pongFor(textsOf(out)), now + 10ms, out);
        ASSERT_TRUE(m.codeIssued("ACD232", now + 10ms, out));
        int frames = static_cast<int>(textsOf(out).size());
        for (int i = 0; i < 10; ++i) {
            now += t.requestRetry;
            (void)m.service(now + 10ms, out);
            frames += static_cast<int>(textsOf(out).size());
            if (i == 1 && !c.movedCode.empty()) {
                EXPECT_EQ(m.movedArrived(c.movedCode), c.moved);
            }
        }
        EXPECT_EQ(m.moved(), c.moved);
        EXPECT_EQ(m.abandoned(), !c.moved);
        EXPECT_EQ(frames, c.moved ? 3 : t.requestAttempts);
        if (c.moved) {
            EXPECT_FALSE(m.movedArrived("ACD232"));  // once
        }
    }
}

TEST(relayMove, guestRefusedForRoomStaysWhereItIsUnlessTheCodeComesLate) {
    sessionTimings t;
    relayMove m{t};
    outbox out;
    timePoint now{};
    m.refusedByServer("MAXCN:8");  // not asked: no effect
    EXPECT_FALSE(m.abandoned());
    m.startGuest(now, out);
    m.refusedByServer("MAXCN:8");
    // Believed only once the wait for a code is over: it may be forged.
    EXPECT_FALSE(m.abandoned());
    for (int i = 0; i < 20 && !m.abandoned(); ++i) {
        now += t.requestRetry;
        (void)m.service(now, out);
    }
    EXPECT_TRUE(m.abandoned());
    out.sends.clear();
    EXPECT_EQ(m.service(now + 1h, out), timePoint::max());
    EXPECT_TRUE(out.sends.empty());
    // The server's real answer, late: taken, and the move goes ahead.
    EXPECT_TRUE(m.codeIssued("ACD232", now, out));
    EXPECT_FALSE(m.abandoned());
    EXPECT_FALSE(m.codeIssued("ACD233", now + t.requestRetry, out));  // one request, its wait over
}

TEST(relayMove, hostJoinsFromAFreshSecondSocketUntilTheJoinIsProved) {
    sessionTimings t;
    relayMove m{t};
    outbox out;
    timePoint now{};
    EXPECT_FALSE(m.joinProved(now, out));  // nothing asked: a stray frame
    m.moveAsked("ACD232", 5, now, out);
    EXPECT_EQ(textsOf(out), (std::vector<std::string>{"fresh:join ACD232"}));
    // A lost START cannot be asked for again: a sealed word from there goes along.
    now += t.requestRetry;
    (void)m.service(now, out);
    EXPECT_EQ(textsOf(out), (std::vector<std::string>{"private:join ACD232", "privately:" + encodeMoved("ACD232")}));
    EXPECT_FALSE(m.moved());
    EXPECT_TRUE(m.joinProved(now, out));
    EXPECT_EQ(textsOf(out), (std::vector<std::string>{"privately:" + encodeMoved("ACD232")}));
    EXPECT_TRUE(m.moved());
    EXPECT_EQ(m.code(), "ACD232");
    EXPECT_FALSE(m.joinProved(now, out));  // once
    EXPECT_EQ(m.service(now + 1h, out), timePoint::max());
    EXPECT_TRUE(out.sends.empty());

    // The guest did not hear it: its resent frame is answered again.
    m.moveAsked("ACD232", 9, now, out);
    EXPECT_EQ(textsOf(out), (std::vector<std::string>{"privately:" + encodeMoved("ACD232")}));
    // A late copy of an older frame naming another code changes nothing ...
    m.moveAsked("ACD299", 7, now, out);
    EXPECT_TRUE(out.sends.empty());
    EXPECT_TRUE(m.moved());
    // ... a newer one (the guest hosted again) is joined.
    m.moveAsked("ACD233", 12, now, out);
    EXPECT_EQ(textsOf(out), (std::vector<std::string>{"fresh:join ACD233"}));
    EXPECT_FALSE(m.moved());
}

// The guest got two codes for one request (one forged): each is tried from
// a fresh socket, in turn, and the one whose join the guest's frames prove is kept.
TEST(relayMove, hostTriesEachCodeInTurnAndKeepsTheProvedOne) {
    struct {
        const char* name;
        int provedCode;  // -1: none
    } cases[] = {{"the first", 0}, {"the second", 1}, {"neither", -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sessionTimings t;
        relayMove m{t};
        outbox out;
        timePoint now{};
        std::vector<std::string> joins;
        m.moveAsked("ACD232ACD233", 5, now, out);
        for (const auto& s : textsOf(out)) joins.push_back(s);
        for (int i = 0; i < 20 && !m.moved() && !m.abandoned(); ++i) {
            if (c.provedCode >= 0 && m.code() == (c.provedCode == 0 ? "ACD232" : "ACD233")) {
                EXPECT_TRUE(m.joinProved(now, out));
                break;
            }
            now += t.requestRetry;
            (void)m.service(now, out);
            for (const auto& s : textsOf(out)) joins.push_back(s);
        }
        int fresh = static_cast<int>(std::count_if(joins.begin(), joins.end(),
                                                   [](const std::string& s) { return s.starts_with("fresh:"); }));
        if (c.provedCode >= 0) {
            EXPECT_TRUE(m.moved());
            EXPECT_EQ(m.code(), c.provedCode == 0 ? "ACD232" : "ACD233");
            EXPECT_EQ(fresh, c.provedCode + 1);
        } else {
            // Each code had its joins from its own socket; then the guest is told.
            EXPECT_EQ(fresh, 2);
            EXPECT_TRUE(m.abandoned());
            EXPECT_EQ(joins.back(), "relay:" + encodeMoveFailed());
        }
    }
}

TEST(relayMove, hostGivesUpOnACodeAfterItsAttemptsWhateverNokeyCame) {
    for (bool unknown : {true, false}) {
        SCOPED_TRACE(unknown ? "NOKEY" : "no answer");
        sessionTimings t;
        relayMove m{t};
        outbox out;
        timePoint now{};
        m.moveAsked("ACD232", 1, now, out);
        out.sends.clear();
        int joins = 1;
        if (unknown) m.codeUnknown();
        for (int i = 0; i < 10; ++i) {
            now += t.requestRetry;
            (void)m.service(now, out);
            for (const auto& s : textsOf(out)) joins += s.starts_with("private:join");
        }
        // A NOKEY may be forged: the joins go on as if none came.
        EXPECT_EQ(joins, relayMove::joinsPerCode);
        EXPECT_FALSE(m.moved());
        // A proof that comes late still completes it.
        EXPECT_TRUE(m.joinProved(now, out));
        EXPECT_TRUE(m.moved());
    }
}

}  // namespace
}  // namespace quon::client
