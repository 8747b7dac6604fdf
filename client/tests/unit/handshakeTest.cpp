#include "client/handshake.h"

#include <gtest/gtest.h>

#include "quon/cpace.h"
#include "quon/frame.h"

namespace quon::client {
namespace {

using namespace std::chrono_literals;
using timePoint = std::chrono::steady_clock::time_point;

// The one clear message in an outbox, without its tag; fails unless there is exactly one.
std::string onlyMessage(outbox& out, wireTag tag) {
    EXPECT_EQ(out.sends.size(), 1u);
    if (out.sends.size() != 1) return "";
    auto o = std::move(out.sends.front());
    out.sends.clear();
    EXPECT_EQ(o.via, route::relay);
    EXPECT_EQ(o.bytes.front(), static_cast<char>(tag));
    return o.bytes.substr(1);
}

struct exchangePair {
    sessionTimings timings;
    handshake host{timings}, guest{timings};
    outbox hostOut, guestOut;
    timePoint now{};
    exchangePair(const std::string& guestSecret = "ACDEFGHJ") {
        EXPECT_TRUE(sodiumReady());
        host.startHost("ACDEFGHJ");
        host.codeIssued("ACD232");
        guest.startGuest("ACD232", guestSecret);
    }
};

TEST(handshake, bothSidesEndWithChannelsThatTalk) {
    exchangePair p;
    p.guest.startConfirming(p.now, p.guestOut);
    std::string offer = onlyMessage(p.guestOut, wireTag::offer);
    EXPECT_EQ(offer, p.guest.offer());
    p.host.offerArrived(offer, p.now, p.hostOut);
    std::string answer = onlyMessage(p.hostOut, wireTag::answer);
    p.host.offerArrived(offer, p.now, p.hostOut);  // the offer again: the same answer, no new run
    EXPECT_EQ(onlyMessage(p.hostOut, wireTag::answer), answer);

    auto outcome = p.guest.answerArrived(answer, true, false, p.now, p.guestOut);
    ASSERT_FALSE(outcome.failed);
    ASSERT_TRUE(outcome.channel);
    std::string confirmation = onlyMessage(p.guestOut, wireTag::confirm);
    auto hostChannel = p.host.confirmationArrived(confirmation);
    ASSERT_TRUE(hostChannel);
    auto opened = hostChannel->open(outcome.channel->seal("hello"));
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->plain, "hello");
    EXPECT_EQ(p.host.unauthenticatedCount(), 0u);
    EXPECT_EQ(p.guest.unauthenticatedCount(), 0u);
}

TEST(handshake, aSealedFrameConfirmsTheHostsRunInPlaceOfTheTag) {
    exchangePair p;
    p.guest.startConfirming(p.now, p.guestOut);
    p.host.offerArrived(onlyMessage(p.guestOut, wireTag::offer), p.now, p.hostOut);
    auto outcome = p.guest.answerArrived(onlyMessage(p.hostOut, wireTag::answer), true, false, p.now, p.guestOut);
    ASSERT_TRUE(outcome.channel);
    std::optional<sealedChannel::opened> opened;
    EXPECT_FALSE(p.host.sealedArrived("*" + std::string(40, 'x'), opened));
    EXPECT_EQ(p.host.unauthenticatedCount(), 1u);
    auto adopted = p.host.sealedArrived(outcome.channel->seal("first"), opened);
    ASSERT_TRUE(adopted);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->plain, "first");
    // The run is the session's now: nothing is pending any more.
    EXPECT_FALSE(p.host.confirmationArrived(onlyMessage(p.guestOut, wireTag::confirm)));
}

TEST(handshake, wrongSecretFailsTheGuestAndNeverConfirmsAtTheHost) {
    exchangePair p{"ACDEFGHK"};
    p.guest.startConfirming(p.now, p.guestOut);
    p.host.offerArrived(onlyMessage(p.guestOut, wireTag::offer), p.now, p.hostOut);
    auto outcome = p.guest.answerArrived(onlyMessage(p.hostOut, wireTag::answer), true, false, p.now, p.guestOut);
    EXPECT_TRUE(outcome.failed);
    EXPECT_FALSE(outcome.channel);
    EXPECT_TRUE(p.guestOut.sends.empty());
    EXPECT_FALSE(p.host.confirmationArrived(std::string(64, 'c')));
    EXPECT_EQ(p.host.unauthenticatedCount(), 1u);
}

TEST(handshake, anOfferThatIsNoPointIsCountedAndUnanswered) {
    exchangePair p;
    p.host.offerArrived(std::string(53, 'x'), p.now, p.hostOut);
    EXPECT_TRUE(p.hostOut.sends.empty());
    EXPECT_EQ(p.host.unauthenticatedCount(), 1u);
}

TEST(handshake, guestOffersAtItsIntervalUntilItsLimit) {
    exchangePair p;
    p.guest.startConfirming(p.now, p.guestOut);
    p.guestOut.sends.clear();
    int offers = 0;
    std::optional<timePoint> due = p.now;
    auto t = p.now;
    for (int i = 0; i < 1000 && due; ++i) {
        t = *due;
        due = p.guest.serviceConfirming(t, p.guestOut);
        offers += static_cast<int>(p.guestOut.sends.size());
        p.guestOut.sends.clear();
    }
    EXPECT_FALSE(due);
    EXPECT_EQ(t, p.now + p.timings.confirmLimit);
    EXPECT_EQ(offers, p.timings.confirmLimit / p.timings.helloInterval - 1);
}

TEST(handshake, guestRepeatsItsConfirmationUntilThePartnerSpeaks) {
    exchangePair p;
    p.guest.startConfirming(p.now, p.guestOut);
    p.host.offerArrived(onlyMessage(p.guestOut, wireTag::offer), p.now, p.hostOut);
    std::string answer = onlyMessage(p.hostOut, wireTag::answer);
    ASSERT_TRUE(p.guest.answerArrived(answer, true, false, p.now, p.guestOut).channel);
    std::string confirmation = onlyMessage(p.guestOut, wireTag::confirm);
    EXPECT_EQ(p.guest.serviceConnected(p.now + 100ms, p.guestOut), p.now + p.timings.helloInterval);
    EXPECT_TRUE(p.guestOut.sends.empty());
    p.guest.serviceConnected(p.now + p.timings.helloInterval, p.guestOut);
    EXPECT_EQ(onlyMessage(p.guestOut, wireTag::confirm), confirmation);
    // A late copy of the answer is met with the confirmation once more.
    p.guest.answerArrived(answer, false, true, p.now, p.guestOut);
    EXPECT_EQ(onlyMessage(p.guestOut, wireTag::confirm), confirmation);
    p.guest.partnerSpoke();
    EXPECT_EQ(p.guest.serviceConnected(p.now + 10s, p.guestOut), timePoint::max());
    EXPECT_TRUE(p.guestOut.sends.empty());
    EXPECT_EQ(p.host.serviceConnected(p.now, p.hostOut), timePoint::max());  // the host has nothing to repeat
}

TEST(handshake, aNewCodeDropsTheRunsOfTheOldOne) {
    exchangePair p;
    p.guest.startConfirming(p.now, p.guestOut);
    p.host.offerArrived(onlyMessage(p.guestOut, wireTag::offer), p.now, p.hostOut);
    ASSERT_TRUE(p.guest.answerArrived(onlyMessage(p.hostOut, wireTag::answer), true, false, p.now, p.guestOut).channel);
    std::string confirmation = onlyMessage(p.guestOut, wireTag::confirm);
    p.host.codeIssued("ACD233");
    EXPECT_EQ(p.host.code(), "ACD233");
    EXPECT_FALSE(p.host.confirmationArrived(confirmation));
}

}  // namespace
}  // namespace quon::client
