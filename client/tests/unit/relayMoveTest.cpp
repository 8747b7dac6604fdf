#include "client/relayMove.h"

#include <gtest/gtest.h>

#include "client/frame.h"

namespace quon::client {
namespace {

using namespace std::chrono_literals;
using timePoint = std::chrono::steady_clock::time_point;

// What the move asked for, as text: "server:", "private:" (a request from the
// host's second socket), "relay:" and "privately:" (sealed frames, in the clear here).
std::vector<std::string> textsOf(outbox& out) {
    std::vector<std::string> texts;
    for (const auto& o : out.sends) {
        const char* via = o.via == route::server          ? "server:"
                          : o.via == route::privateServer ? "private:"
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
    EXPECT_EQ(textsOf(out), (std::vector<std::string>{"relay:" + encodeMove("ACD232")}));
    EXPECT_FALSE(m.codeIssued("ACD233", now, out));  // one request, one answer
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
    EXPECT_FALSE(m.codeIssued("ACD233", now, out));  // one request, one code
}

TEST(relayMove, hostJoinsFromItsSecondSocketUntilTheJoinIsProved) {
    sessionTimings t;
    relayMove m{t};
    outbox out;
    timePoint now{};
    EXPECT_FALSE(m.joinProved(now, out));  // nothing asked: a stray START
    m.moveAsked("ACD232", 5, now, out);
    EXPECT_EQ(textsOf(out), (std::vector<std::string>{"private:join ACD232"}));
    // A lost START cannot be asked for again: a sealed word from there goes along.
    now += t.requestRetry;
    (void)m.service(now, out);
    EXPECT_EQ(textsOf(out), (std::vector<std::string>{"private:join ACD232", "privately:" + encodeMoved("ACD232")}));
    EXPECT_FALSE(m.sendsFromSecond());
    EXPECT_TRUE(m.joinProved(now, out));
    EXPECT_EQ(textsOf(out), (std::vector<std::string>{"privately:" + encodeMoved("ACD232")}));
    EXPECT_TRUE(m.moved());
    EXPECT_TRUE(m.sendsFromSecond());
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
    EXPECT_EQ(textsOf(out), (std::vector<std::string>{"private:join ACD233"}));
    EXPECT_FALSE(m.moved());
    EXPECT_TRUE(m.sendsFromSecond());
}

TEST(relayMove, hostGivesUpAfterItsAttemptsWhateverNokeyCame) {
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
        EXPECT_EQ(joins, t.requestAttempts);
        EXPECT_FALSE(m.moved());
        EXPECT_FALSE(m.sendsFromSecond());
        // A proof that comes late still completes it.
        EXPECT_TRUE(m.joinProved(now, out));
        EXPECT_TRUE(m.moved());
    }
}

}  // namespace
}  // namespace quon::client
