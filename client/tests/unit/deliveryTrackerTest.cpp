/*
 * Tests the bookkeeping for numbered data frames on both the receiving and the sending side. On
 * arrival, receive() sorts frames into new ones and copies, while arrived() takes the time and
 * decides when an acknowledgement is due. On sending, send() numbers each frame and keeps the
 * direct ones until acknowledged() covers them or a resend takes them. Time is always passed in as
 * a value, so the tests step through seconds without waiting.
 */
#include "client/deliveryTracker.h"

#include <gtest/gtest.h>

#include "client/frame.h"

namespace quon::client {
namespace {

TEST(deliveryTracker, arrivalOrdersAreCountedAndAcknowledged) {
    struct {
        const char* name;
        std::vector<std::uint32_t> arrivals;
        // Frames lost at the end leave no gap to notice, so only this total reveals them: after 0
        // and 1 with a total of 5, frames 2, 3 and 4 count as lost.
        std::optional<std::uint32_t> partnerTotal;  // from its bye
        // Only the late frame counts as reordered, not those that overtook it: 1, 2, 3, 0 gives
        // one. A copy adds to duplicates alone.
        std::uint64_t received, lost, reordered, duplicates;
        // The lowest number not yet received, so a gap holds it back: 0, 2, 3 gives 1, and filling
        // the gap moves it past everything already there.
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
            // True means the frame is new and goes to the application; false means it is a copy to
            // drop.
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
    // Frame 0 never comes. No time is passed in here, so the gap can be given up only because of
    // its distance from the newest frame.
    for (std::uint32_t s = 1; s <= deliveryTracker::reorderTracked + 2; ++s) ASSERT_TRUE(t.receive(s));
    // Once frame 0 is given up, the number jumps over all the later frames already received, not
    // just to 1.
    EXPECT_EQ(t.expected(), deliveryTracker::reorderTracked + 3);
    EXPECT_EQ(t.stats().lost, 1u);
    EXPECT_FALSE(t.receive(0));  // too late now: taken for a copy
    EXPECT_EQ(t.stats().duplicates, 1u);
}

TEST(deliveryTracker, aGapOnALivePathIsGivenUpAfterItsPatienceSoAcknowledgementsMoveOn) {
    using namespace std::chrono_literals;
    const deliveryTracker::timePoint start{};
    struct {
        const char* name;
        std::optional<std::chrono::milliseconds> fillAfter;  // frame 1 arrives after all
        // Both cases end at 601, since frames 0 to 600 are then either received or given up; only
        // the lost count tells them apart.
        std::uint32_t expected;
        std::uint64_t lost;
    } cases[] = {
        {"never filled: given up", std::nullopt, 601, 1},
        {"filled by a resend in time", 3s, 601, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        deliveryTracker t;
        // Frame 1 is lost; 100 a second arrive after it for 6 s.
        for (std::uint32_t s = 0; s <= 600; ++s) {
            auto at = start + std::chrono::milliseconds{10 * s};
            // Tried again on every step from 3 s on, but receive() accepts frame 1 only the first
            // time, so its arrival is reported once.
            if (c.fillAfter && at >= start + *c.fillAfter && t.receive(1)) t.arrived(false, at);
            if (s == 1) continue;
            t.receive(s);
            t.arrived(false, at);
            // Held back no longer than the patience.
            if (at >= start + 10ms + deliveryTracker::gapPatience + 10ms) {
                // Frame 2, arriving at 20 ms, is the first to show the gap, so the patience is
                // counted from there.
                ASSERT_GT(t.expected(), 1u);
            }
        }
        EXPECT_EQ(t.expected(), c.expected);
        EXPECT_EQ(t.stats().lost, c.lost);
    }
}

// Reads the sequence number from the first four bytes of each frame's body. A frame that fails to
// decode is reported and left out, so the result can be shorter than the input.
std::vector<std::uint32_t> sequencesOf(const std::vector<std::string>& frames) {
    std::vector<std::uint32_t> out;
    for (const auto& bytes : frames) {
        auto f = decodeFrame(bytes);
        EXPECT_TRUE(f && f->kind == frameKind::data);
        if (f) out.push_back(readU32(f->body));
    }
    return out;
}

using namespace std::chrono_literals;
const deliveryTracker::timePoint startAt = deliveryTracker::timePoint{} + 1h;

// Everything a resend sends, batch by batch as service() would take them.
std::vector<std::string> resendAll(deliveryTracker& t, deliveryTracker::timePoint now) {
    t.resendKept(now);
    std::vector<std::string> all;
    // A due time of max means nothing is left to resend. Each step jumps straight to the next due
    // time, and the limit of 1000 keeps a resend that never finishes from hanging the test.
    for (int i = 0; i < 1000 && t.resendDueAt() != deliveryTracker::timePoint::max(); ++i) {
        for (auto& f : t.takeForResend(t.resendDueAt())) all.push_back(std::move(f));
    }
    return all;
}

TEST(deliveryTracker, keepsDirectDataUntilAcknowledgedAndResendsItInOrder) {
    deliveryTracker t;
    std::string firstBytes = t.send("relay 0", false);
    auto first = decodeFrame(firstBytes);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, frameKind::data);
    EXPECT_EQ(readU32(first->body), 0u);
    EXPECT_EQ(first->body.substr(4), "relay 0");
    // The flag marks frames sent on the direct path. The relay frame before them shares the same
    // numbering, so these are 1 to 5.
    for (int i = 1; i <= 5; ++i) (void)t.send("direct " + std::to_string(i), true);
    EXPECT_EQ(t.sent(), 6u);
    EXPECT_EQ(t.unacknowledgedCount(), 5u);  // the relay's own are never resent
    // An acknowledgement names the next frame the partner expects and covers everything below it,
    // so 3, 4 and 5 stay kept.
    t.acknowledged(3);                       // 0, 1 and 2 arrived
    t.acknowledged(2);                       // an older acknowledgement changes nothing
    auto resend = resendAll(t, startAt);
    EXPECT_EQ(sequencesOf(resend), (std::vector<std::uint32_t>{3, 4, 5}));
    EXPECT_EQ(decodeFrame(resend[0])->body.substr(4), "direct 3");
    // Frames taken for a resend are no longer kept, so a second resend finds nothing.
    EXPECT_TRUE(resendAll(t, startAt).empty());
    EXPECT_EQ(t.unacknowledgedCount(), 0u);
}

TEST(deliveryTracker, keepsOnlyTheNewestWhenNothingIsAcknowledged) {
    deliveryTracker t;
    // Two frames more than fit: 0 and 1 are pushed out, leaving 2 up to unacknowledgedKept + 1.
    for (std::size_t i = 0; i < deliveryTracker::unacknowledgedKept + 2; ++i) (void)t.send("x", true);
    EXPECT_EQ(t.unacknowledgedCount(), deliveryTracker::unacknowledgedKept);
    auto resend = sequencesOf(resendAll(t, startAt));
    ASSERT_EQ(resend.size(), deliveryTracker::unacknowledgedKept);
    EXPECT_EQ(resend.front(), 2u);
    EXPECT_EQ(resend.back(), deliveryTracker::unacknowledgedKept + 1);
}

// A long cut-off leaves no single burst: batches, spaced, and what the
// partner acknowledges meanwhile is not sent at all.
TEST(deliveryTracker, resendsInSpacedBatchesSkippingWhatIsAcknowledgedMeanwhile) {
    deliveryTracker t;
    const std::size_t kept = 3 * deliveryTracker::resendBatch;
    for (std::size_t i = 0; i < kept; ++i) (void)t.send("x", true);
    // Keeping frames doesn't schedule anything; a resend becomes due only after resendKept().
    EXPECT_EQ(t.resendDueAt(), deliveryTracker::timePoint::max());
    t.resendKept(startAt);
    EXPECT_EQ(t.resendDueAt(), startAt);
    EXPECT_EQ(t.unacknowledgedCount(), kept);  // still the partner's to acknowledge

    auto first = sequencesOf(t.takeForResend(startAt));
    ASSERT_EQ(first.size(), deliveryTracker::resendBatch);
    EXPECT_EQ(first.front(), 0u);
    EXPECT_EQ(t.resendDueAt(), startAt + deliveryTracker::resendSpacing);
    // One millisecond before the spacing has passed, a call yields nothing and the batch stays
    // waiting.
    EXPECT_TRUE(t.takeForResend(startAt + deliveryTracker::resendSpacing - 1ms).empty());

    // Data sent meanwhile is kept apart and goes only with a later resend.
    (void)t.send("new", true);
    // Covers the ten frames that would have opened the second batch. That batch is still filled,
    // from further on, which leaves resendBatch - 10 for the third.
    t.acknowledged(static_cast<std::uint32_t>(deliveryTracker::resendBatch + 10));
    auto second = sequencesOf(t.takeForResend(startAt + deliveryTracker::resendSpacing));
    ASSERT_EQ(second.size(), deliveryTracker::resendBatch);
    EXPECT_EQ(second.front(), deliveryTracker::resendBatch + 10);
    auto third = sequencesOf(t.takeForResend(startAt + 2 * deliveryTracker::resendSpacing));
    EXPECT_EQ(third.size(), deliveryTracker::resendBatch - 10);
    EXPECT_EQ(third.back(), kept - 1);
    EXPECT_EQ(t.resendDueAt(), deliveryTracker::timePoint::max());
    // The frame sent during the resend has number kept, right after 0 to kept - 1, and is the only
    // one still held.
    EXPECT_EQ(sequencesOf(resendAll(t, startAt + 1s)), (std::vector<std::uint32_t>{static_cast<std::uint32_t>(kept)}));

    // Acknowledged in full while waiting: nothing is due any more.
    for (int i = 0; i < 600; ++i) (void)t.send("x", true);
    t.resendKept(startAt + 2s);
    t.acknowledged(t.sent());
    EXPECT_EQ(t.resendDueAt(), deliveryTracker::timePoint::max());
    EXPECT_TRUE(t.takeForResend(startAt + 3s).empty());
}

TEST(deliveryTracker, acknowledgesEveryFewDirectArrivalsAndWithinASecondOnAnyPath) {
    using ms = std::chrono::milliseconds;
    struct {
        const char* name;
        bool directly;
        ms spacing;     // between arrivals
        int arrivals;
        // In a direct burst the first arrival is due, then every ackEvery-th after it: 1, 1 +
        // ackEvery and 1 + 2 * ackEvery, the next falling past the end. At 100 ms spacing the
        // clock decides instead, at 0, 1000 and 2000 ms.
        int dueAtOnce;  // how many arrivals found an acknowledgement due
    } cases[] = {
        // The first arrival after a quiet second is acknowledged at once.
        {"direct, a burst", true, 0ms, 3 * deliveryTracker::ackEvery, 1 + 2},
        {"relay, a burst", false, 0ms, 3 * deliveryTracker::ackEvery, 1},
        {"relay, every 100 ms for 3 s", false, 100ms, 30, 1 + 2},
        {"direct, every 100 ms for 3 s", true, 100ms, 30, 1 + 2},
        {"relay, every 2 s", false, 2000ms, 5, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        deliveryTracker t;
        auto now = startAt;
        EXPECT_EQ(t.acknowledgeBy(), deliveryTracker::timePoint::max());  // nothing arrived: nothing owed
        int due = 0;
        for (int i = 0; i < c.arrivals; ++i, now += c.spacing) {
            if (t.arrived(c.directly, now)) {
                ++due;
                // The tracker only says that an acknowledgement is due; the caller must report
                // sending it, which clears the deadline and starts the counts anew.
                t.acknowledgementSent(now);
                EXPECT_EQ(t.acknowledgeBy(), deliveryTracker::timePoint::max());
            } else {
                // An arrival that isn't due at once must still leave a deadline, so that it is
                // acknowledged even if no more frames follow.
                EXPECT_LE(t.acknowledgeBy(), now + deliveryTracker::ackInterval);
            }
        }
        EXPECT_EQ(due, c.dueAtOnce);
    }
    // A keep-alive sent meanwhile restarts both counts.
    deliveryTracker t;
    for (int i = 1; i < deliveryTracker::ackEvery; ++i) (void)t.arrived(true, startAt);
    t.acknowledgementSent(startAt);
    // Without the restart this would be the ackEvery-th direct arrival and due by count; it is
    // also 1 ms short of being due by time.
    EXPECT_FALSE(t.arrived(true, startAt + 999ms));
    // The deadline runs from the last acknowledgement, not from this arrival, so only 1 ms
    // remains.
    EXPECT_EQ(t.acknowledgeBy(), startAt + 1s);
    t.acknowledgementSent(startAt + 999ms);
    EXPECT_EQ(t.acknowledgeBy(), deliveryTracker::timePoint::max());
}

}  // namespace
}  // namespace quon::client
