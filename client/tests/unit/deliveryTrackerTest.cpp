#include "client/deliveryTracker.h"

#include <gtest/gtest.h>

#include "client/frame.h"

namespace quon::client {
namespace {

TEST(deliveryTracker, arrivalOrdersAreCountedAndAcknowledged) {
    struct {
        const char* name;
        std::vector<std::uint32_t> arrivals;
        std::optional<std::uint32_t> partnerTotal;  // from its bye
        std::uint64_t received, lost, reordered, duplicates;
        std::uint32_t expected;  // what our acknowledgement says
    } cases[] = {
        {"nothing yet", {}, std::nullopt, 0, 0, 0, 0, 0},
        {"in order", {0, 1, 2, 3}, std::nullopt, 4, 0, 0, 0, 4},
        {"in order, all the partner sent", {0, 1, 2}, 3, 3, 0, 0, 0, 3},
        {"last ones lost, known only from the bye", {0, 1}, 5, 2, 3, 0, 0, 2},
        {"gap below the newest", {0, 2, 3}, std::nullopt, 3, 1, 0, 0, 1},
        {"first one lost", {1, 2}, std::nullopt, 2, 1, 0, 0, 0},
        {"swapped pair", {1, 0, 2}, std::nullopt, 3, 0, 1, 0, 3},
        {"late by three", {1, 2, 3, 0}, std::nullopt, 4, 0, 1, 0, 4},
        {"two late ones", {2, 0, 1}, std::nullopt, 3, 0, 2, 0, 3},
        {"duplicate below the acknowledged", {0, 1, 0}, std::nullopt, 2, 0, 0, 1, 2},
        {"duplicate above a gap", {0, 2, 2}, std::nullopt, 2, 1, 0, 1, 1},
        {"resent after a fallback, all again", {0, 1, 2, 0, 1, 2}, 3, 3, 0, 0, 3, 3},
        {"gap filled by a resend", {0, 2, 1, 2}, std::nullopt, 3, 0, 1, 1, 3},
        {"nothing arrived of three", {}, 3, 0, 3, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        deliveryTracker t;
        std::vector<std::uint32_t> delivered;
        for (auto s : c.arrivals) {
            if (t.receive(s)) delivered.push_back(s);
        }
        if (c.partnerTotal) t.partnerSent(*c.partnerTotal);
        auto s = t.stats();
        EXPECT_EQ(s.received, c.received);
        EXPECT_EQ(s.lost, c.lost);
        EXPECT_EQ(s.reordered, c.reordered);
        EXPECT_EQ(s.duplicates, c.duplicates);
        EXPECT_EQ(t.expected(), c.expected);
        EXPECT_EQ(delivered.size(), c.received);  // each new frame goes to the application once
    }
}

TEST(deliveryTracker, aGapThatNeverFillsIsCountedLostOnceTooFarBehind) {
    deliveryTracker t;
    for (std::uint32_t s = 1; s <= deliveryTracker::reorderTracked + 2; ++s) ASSERT_TRUE(t.receive(s));
    EXPECT_EQ(t.expected(), deliveryTracker::reorderTracked + 3);
    EXPECT_EQ(t.stats().lost, 1u);
    EXPECT_FALSE(t.receive(0));  // too late now: taken for a copy
    EXPECT_EQ(t.stats().duplicates, 1u);
}

std::vector<std::uint32_t> sequencesOf(const std::vector<std::string>& frames) {
    std::vector<std::uint32_t> out;
    for (const auto& bytes : frames) {
        auto f = decodeFrame(bytes);
        EXPECT_TRUE(f && f->kind == frameKind::data);
        if (f) out.push_back(readU32(f->body));
    }
    return out;
}

TEST(deliveryTracker, keepsDirectDataUntilAcknowledgedAndResendsItInOrder) {
    deliveryTracker t;
    std::string firstBytes = t.send("relay 0", false);
    auto first = decodeFrame(firstBytes);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, frameKind::data);
    EXPECT_EQ(readU32(first->body), 0u);
    EXPECT_EQ(first->body.substr(4), "relay 0");
    for (int i = 1; i <= 5; ++i) (void)t.send("direct " + std::to_string(i), true);
    EXPECT_EQ(t.sent(), 6u);
    EXPECT_EQ(t.unacknowledgedCount(), 5u);  // the relay's own are never resent
    t.acknowledged(3);                       // 0, 1 and 2 arrived
    t.acknowledged(2);                       // an older acknowledgement changes nothing
    auto resend = t.takeForResend();
    EXPECT_EQ(sequencesOf(resend), (std::vector<std::uint32_t>{3, 4, 5}));
    EXPECT_EQ(decodeFrame(resend[0])->body.substr(4), "direct 3");
    EXPECT_TRUE(t.takeForResend().empty());
}

TEST(deliveryTracker, keepsOnlyTheNewestWhenNothingIsAcknowledged) {
    deliveryTracker t;
    for (std::size_t i = 0; i < deliveryTracker::unacknowledgedKept + 2; ++i) (void)t.send("x", true);
    EXPECT_EQ(t.unacknowledgedCount(), deliveryTracker::unacknowledgedKept);
    auto resend = sequencesOf(t.takeForResend());
    ASSERT_FALSE(resend.empty());
    EXPECT_EQ(resend.front(), 2u);
    EXPECT_EQ(resend.back(), deliveryTracker::unacknowledgedKept + 1);
}

TEST(deliveryTracker, asksForAnAcknowledgementEveryFewDirectArrivals) {
    deliveryTracker t;
    int due = 0;
    for (int i = 1; i <= 3 * deliveryTracker::ackEvery; ++i) {
        if (t.arrivedDirectly()) {
            ++due;
            EXPECT_EQ(i % deliveryTracker::ackEvery, 0) << i;
            t.acknowledgementSent();
        }
    }
    EXPECT_EQ(due, 3);
    // A keep-alive sent meanwhile restarts the count.
    for (int i = 1; i < deliveryTracker::ackEvery; ++i) EXPECT_FALSE(t.arrivedDirectly());
    t.acknowledgementSent();
    EXPECT_FALSE(t.arrivedDirectly());
}

}  // namespace
}  // namespace quon::client
