/*
 * Checks when requests to the server are sent, repeated and given up, on a clock the tests move by
 * hand. Calls such as host, join and retry are handed the time and an outbox: texts to send land
 * in its sends, answers meant for the caller in its events. retry returns the next moment it has
 * something to do, or nothing once it has given up. Probe tokens are random, so the tests cut them
 * out of the probe just sent and feed them back through pong.
 */
#include "client/rendezvous.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

namespace quon::client {
namespace {

using namespace std::chrono_literals;
using timePoint = std::chrono::steady_clock::time_point;

// Marks what goes by any route but the server with "relay:", then empties sends, so each call
// shows only what was queued since the last one. Events are left alone.
std::vector<std::string> textsOf(outbox& out) {
    std::vector<std::string> texts;
    for (const auto& o : out.sends) texts.push_back((o.via == route::server ? "" : "relay:") + o.bytes);
    out.sends.clear();
    return texts;
}

TEST(rendezvous, guestResendsItsJoinWithItsOfferAndGivesUp) {
    struct {
        joinMode mode;
        const char* request;
    } cases[] = {{joinMode::relay, "join ACD232"}, {joinMode::direct, "rjoin ACD232"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        sessionTimings t;
        rendezvous r{t};
        outbox out;
        timePoint now{};
        r.join("ACD232", c.mode, "Ya", now, out);
        EXPECT_EQ(textsOf(out), (std::vector<std::string>{c.request}));
        // One millisecond early: nothing may go out, and the moment returned is still the one set
        // by the join.
        auto due = r.retry(now + 999ms, out);
        ASSERT_TRUE(due);
        EXPECT_EQ(*due, now + t.requestRetry);
        EXPECT_TRUE(out.sends.empty());
        // Starts at 1 because the join itself was the first attempt, which leaves requestAttempts
        // - 1 resends.
        for (int i = 1; i < t.requestAttempts; ++i) {
            now += t.requestRetry;
            due = r.retry(now, out);
            ASSERT_TRUE(due);
            EXPECT_EQ(*due, now + t.requestRetry);
            // A lost START cannot be asked for again: the offer goes along.
            EXPECT_EQ(textsOf(out), (std::vector<std::string>{c.request, "relay:?Ya"}));
        }
        // The last attempt also gets a full requestRetry to be answered; only then does retry
        // return nothing, without a further send.
        EXPECT_FALSE(r.retry(now + t.requestRetry, out));
        EXPECT_TRUE(out.sends.empty());
    }
}

TEST(rendezvous, hostRepeatsOnlyItsProbeUntilTheServerAnswersIt) {
    sessionTimings t;
    rendezvous r{t};
    outbox out;
    timePoint now{};
    r.host(now, out);
    auto first = textsOf(out);
    // The order matters below: the probe comes first, the host request second.
    ASSERT_EQ(first.size(), 2u);
    EXPECT_TRUE(first[0].starts_with("RPING qs"));
    EXPECT_EQ(first[1], "host");
    now += t.requestRetry;
    ASSERT_TRUE(r.retry(now, out));
    auto second = textsOf(out);
    ASSERT_EQ(second.size(), 1u);  // no second host: its answer may still come
    EXPECT_TRUE(second[0].starts_with("RPING qs"));
    // Two probes are out but none is answered, so there is no round trip to time a resend by.
    EXPECT_FALSE(r.roundTrip());

    // The second probe answered after 600 ms: a resend waits three round
    // trips from the first host request.
    r.pong(second[0].substr(6), now + 600ms, out);
    EXPECT_TRUE(out.events.empty());  // our own probe is no caller's pong
    ASSERT_TRUE(r.roundTrip());
    EXPECT_EQ(*r.roundTrip(), 600ms);
    // The host request went out at zero, so 3 x 600 ms makes it due at 1800 ms. The probe that was
    // answered left later, at requestRetry, and does not move that moment.
    EXPECT_EQ(*r.retry(now + 600ms, out), timePoint{} + 1800ms);
    EXPECT_TRUE(out.sends.empty());
    // The resend at 1800 ms starts the next wait of three round trips: 1800 + 1800 = 3600 ms.
    EXPECT_EQ(*r.retry(timePoint{} + 1800ms, out), timePoint{} + 3600ms);
    auto third = textsOf(out);
    ASSERT_EQ(third.size(), 2u);
    EXPECT_TRUE(third[0].starts_with("RPING qs"));
    EXPECT_EQ(third[1], "host");
}

// Each RPING's token is its prefix and 64 random bits in hex: a forger off
// the path cannot answer it, so neither the round trip that times host
// resends nor the caller's pongs can be made up.
TEST(rendezvous, probeTokensCarrySixtyFourRandomBits) {
    sessionTimings t;
    timePoint now{};
    std::set<std::string> tokens;
    // A fresh rendezvous in each run: tokens that started from the same state would repeat in the
    // second run and leave the set short.
    for (int run = 0; run < 2; ++run) {
        rendezvous r{t};
        outbox out;
        r.host(now, out);
        r.ping(now, out);
        auto sent = textsOf(out);
        ASSERT_EQ(sent.size(), 3u);
        // sent[1] is the host request, which carries no token. The prefix "RPING q" alone would
        // also match a "qs" probe, but the s left over would fail the length and hex checks below.
        for (const auto& [text, prefix] : {std::pair{sent[0], "RPING qs"}, std::pair{sent[2], "RPING q"}}) {
            EXPECT_TRUE(text.starts_with(prefix)) << text;
            std::string bits = text.substr(std::string_view{prefix}.size());
            // Four bits to a hex digit: 16 digits hold 64 bits, so leading zeros must be kept.
            EXPECT_EQ(bits.size(), 16u) << text;
            EXPECT_EQ(bits.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
            tokens.insert(text.substr(6));
        }
        // Guesses at the tokens of a counter are answered for nothing.
        for (const char* guess : {"qs1", "qs2", "q1", "q2", "qs", "q"}) r.pong(guess, now + 5ms, out);
        EXPECT_FALSE(r.roundTrip());
        EXPECT_TRUE(out.events.empty());
    }
    // Two runs with two probes each, all different.
    EXPECT_EQ(tokens.size(), 4u);
}

TEST(rendezvous, aRefusalStandsWhenTheRequestWouldBeSentAgain) {
    sessionTimings t;
    struct {
        bool host;
        std::chrono::milliseconds wait;
    } cases[] = {{true, t.requestRetry}, {false, t.requestRetry}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host ? "host" : "guest");
        rendezvous r{t};
        outbox out;
        timePoint now{};
        if (c.host) {
            r.host(now, out);
            // substr(6) drops "RPING " and leaves the token. Three round trips of 10 ms would be
            // only 30 ms, yet the case still waits the whole requestRetry: a quick answer does not
            // shorten the wait below it.
            r.pong(textsOf(out)[0].substr(6), now + 10ms, out);
        } else {
            r.join("ACD232", joinMode::relay, "Ya", now, out);
            (void)textsOf(out);
        }
        r.refused(c.host ? "MAXCN:8" : "NOKEY");
        // A refusal does not end the request at once: until the resend would be due, retry still
        // names a moment to wait for.
        ASSERT_TRUE(r.retry(now + c.wait - 1ms, out));
        EXPECT_FALSE(r.retry(now + c.wait, out));
        EXPECT_TRUE(out.sends.empty());  // not sent again
        // The refusal's text stays readable after retry has given up, so the caller can still
        // report it.
        EXPECT_EQ(r.refusal(), c.host ? "MAXCN:8" : "NOKEY");
    }
}

TEST(rendezvous, callersPingIsAnsweredOnceWithItsRoundTrip) {
    sessionTimings t;
    rendezvous r{t};
    outbox out;
    timePoint now{};
    r.ping(now, out);
    auto sent = textsOf(out);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(sent[0].starts_with("RPING q"));
    std::string token = sent[0].substr(6);
    // A token that was never sent is ignored and must not use up the probe still waiting.
    r.pong("q999", now + 5ms, out);
    r.pong(token, now + 30ms, out);
    r.pong(token, now + 40ms, out);  // a copy
    ASSERT_EQ(out.events.size(), 1u);
    // Measured from the ping to the first matching pong; the copy at 40 ms neither adds an event
    // nor changes this one.
    EXPECT_EQ(std::get<pongEvent>(out.events[0]).roundTrip, 30ms);
}

TEST(rendezvous, hostWaitCountsFromTheCodeIssued) {
    sessionTimings t;
    rendezvous r{t};
    // Away from zero on purpose: a limit counted from the clock's start instead of the code's
    // arrival would come out 7 s short.
    timePoint issued = timePoint{} + 7s;
    r.hosted(issued);
    EXPECT_EQ(r.hostLapsesAt(), issued + t.hostWaitLimit);
}

}  // namespace
}  // namespace quon::client
