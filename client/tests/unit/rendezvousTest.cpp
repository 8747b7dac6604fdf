#include "client/rendezvous.h"

#include <gtest/gtest.h>

namespace quon::client {
namespace {

using namespace std::chrono_literals;
using timePoint = std::chrono::steady_clock::time_point;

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
        auto due = r.retry(now + 999ms, out);
        ASSERT_TRUE(due);
        EXPECT_EQ(*due, now + t.requestRetry);
        EXPECT_TRUE(out.sends.empty());
        for (int i = 1; i < t.requestAttempts; ++i) {
            now += t.requestRetry;
            due = r.retry(now, out);
            ASSERT_TRUE(due);
            EXPECT_EQ(*due, now + t.requestRetry);
            // A lost START cannot be asked for again: the offer goes along.
            EXPECT_EQ(textsOf(out), (std::vector<std::string>{c.request, "relay:?Ya"}));
        }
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
    ASSERT_EQ(first.size(), 2u);
    EXPECT_TRUE(first[0].starts_with("RPING qs"));
    EXPECT_EQ(first[1], "host");
    now += t.requestRetry;
    ASSERT_TRUE(r.retry(now, out));
    auto second = textsOf(out);
    ASSERT_EQ(second.size(), 1u);  // no second host: its answer may still come
    EXPECT_TRUE(second[0].starts_with("RPING qs"));
    EXPECT_FALSE(r.roundTrip());

    // The second probe answered after 600 ms: a resend waits three round
    // trips from the first host request.
    r.pong(second[0].substr(6), now + 600ms, out);
    EXPECT_TRUE(out.events.empty());  // our own probe is no caller's pong
    ASSERT_TRUE(r.roundTrip());
    EXPECT_EQ(*r.roundTrip(), 600ms);
    EXPECT_EQ(*r.retry(now + 600ms, out), timePoint{} + 1800ms);
    EXPECT_TRUE(out.sends.empty());
    EXPECT_EQ(*r.retry(timePoint{} + 1800ms, out), timePoint{} + 3600ms);
    EXPECT_EQ(textsOf(out), (std::vector<std::string>{"RPING qs3", "host"}));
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
    r.pong("q999", now + 5ms, out);
    r.pong(token, now + 30ms, out);
    r.pong(token, now + 40ms, out);  // a copy
    ASSERT_EQ(out.events.size(), 1u);
    EXPECT_EQ(std::get<pongEvent>(out.events[0]).roundTrip, 30ms);
}

TEST(rendezvous, hostWaitCountsFromTheCodeIssued) {
    sessionTimings t;
    rendezvous r{t};
    timePoint issued = timePoint{} + 7s;
    r.hosted(issued);
    EXPECT_EQ(r.hostLapsesAt(), issued + t.hostWaitLimit);
}

}  // namespace
}  // namespace quon::client
