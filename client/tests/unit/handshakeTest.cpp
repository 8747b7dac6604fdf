/*
 * Plays both ends of the key exchange in memory, carrying messages from one side's outbox to the
 * other by hand. The guest's startConfirming puts out an offer, the host's offerArrived an answer,
 * and the guest's answerArrived yields a channel and a confirmation, with which the host gets its
 * own channel. Time is passed in as an argument, so intervals and limits are tested without
 * waiting. Outboxes collect what is sent until a test empties them, so each must be drained before
 * the next message is looked for. Around this path the tests place wrong secrets, forged answers,
 * repeats and floods of offers.
 */
#include "client/handshake.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "client/cpace.h"
#include "client/frame.h"
#include "client/keyExchange.h"
#include "client/matchCode.h"
#include "quon/peer.h"
#include "quon/shareCode.h"

namespace quon::client {
namespace {

using namespace std::chrono_literals;
using timePoint = std::chrono::steady_clock::time_point;

// The one clear message in an outbox, without its tag; fails unless there is exactly one.
std::string onlyMessage(outbox& out, wireTag tag) {
    // EXPECT records the failure but carries on, so the size is tested again to keep front() off
    // an empty vector.
    EXPECT_EQ(out.sends.size(), 1u);
    if (out.sends.size() != 1) return "";
    // Taken out before the clear, which leaves the outbox empty for the next step of the exchange.
    auto o = std::move(out.sends.front());
    out.sends.clear();
    EXPECT_EQ(o.via, route::relay);
    EXPECT_EQ(o.bytes.front(), static_cast<char>(tag));
    return o.bytes.substr(1);
}

// A host and a guest on the same code, ready to exchange messages. Members are initialised in the
// order they are declared, so timings has to stay above the two handshakes built from it.
struct exchangePair {
    sessionTimings timings;
    handshake host{timings}, guest{timings};
    outbox hostOut, guestOut;
    timePoint now{};
    // The default matches the host's secret; a test passes another one to get a guest that guesses
    // wrong.
    exchangePair(const std::string& guestSecret = "ACDEFGHJ") {
        // libsodium must be initialised before its functions are used, so this comes before either
        // side starts.
        EXPECT_TRUE(sodiumReady());
        host.startHost("ACDEFGHJ");
        // The host starts with its secret alone and learns the code afterwards, while the guest
        // knows both from the start.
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

    // These two flags go with a guest still waiting for its channel. The test of a late answer
    // passes them the other way round, once the guest is connected.
    auto outcome = p.guest.answerArrived(answer, true, false, p.now, p.guestOut);
    ASSERT_FALSE(outcome.failed);
    ASSERT_TRUE(outcome.channel);
    std::string confirmation = onlyMessage(p.guestOut, wireTag::confirm);
    auto hostChannel = p.host.confirmationArrived(confirmation);
    ASSERT_TRUE(hostChannel);
    // Sealed by one side and opened by the other: this works only if both derived matching keys.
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
    // A frame that does not open is counted and leaves the run pending, so the real frame below
    // can still be adopted.
    EXPECT_FALSE(p.host.sealedArrived("*" + std::string(40, 'x'), opened));
    EXPECT_EQ(p.host.unauthenticatedCount(), 1u);
    // One call returns the channel and fills opened with the text of the very frame that proved
    // the key, so the first message is not lost.
    auto adopted = p.host.sealedArrived(outcome.channel->seal("first"), opened);
    ASSERT_TRUE(adopted);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->plain, "first");
    // The run is the session's now: nothing is pending any more.
    EXPECT_FALSE(p.host.confirmationArrived(onlyMessage(p.guestOut, wireTag::confirm)));
}

TEST(handshake, wrongSecretFailsTheGuestAndNeverConfirmsAtTheHost) {
    // Differs from the host's secret in the last letter only.
    exchangePair p{"ACDEFGHK"};
    p.guest.startConfirming(p.now, p.guestOut);
    p.host.offerArrived(onlyMessage(p.guestOut, wireTag::offer), p.now, p.hostOut);
    // The guest is the first to notice the mismatch, when it checks the answer, and so it sends no
    // confirmation.
    auto outcome = p.guest.answerArrived(onlyMessage(p.hostOut, wireTag::answer), true, false, p.now, p.guestOut);
    EXPECT_TRUE(outcome.failed);
    EXPECT_FALSE(outcome.channel);
    EXPECT_TRUE(p.guestOut.sends.empty());
    // The host has a run pending from its answer, but a made-up confirmation does not complete it
    // and is counted instead.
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
    // Drops the offer startConfirming has just sent, so the count below covers only the repeats.
    p.guestOut.sends.clear();
    int offers = 0;
    std::optional<timePoint> due = p.now;
    auto t = p.now;
    // Each pass jumps to the time the last call asked for. The cap of 1000 ends the test should
    // serviceConfirming never report that it is done.
    for (int i = 0; i < 1000 && due; ++i) {
        t = *due;
        due = p.guest.serviceConfirming(t, p.guestOut);
        offers += static_cast<int>(p.guestOut.sends.size());
        p.guestOut.sends.clear();
    }
    EXPECT_FALSE(due);
    EXPECT_EQ(t, p.now + p.timings.confirmLimit);
    // One offer at each interval short of the limit, and none at the limit itself. With a limit of
    // 10 s and an interval of 500 ms, for example, that would be 20 - 1 = 19.
    EXPECT_EQ(offers, p.timings.confirmLimit / p.timings.helloInterval - 1);
}

TEST(handshake, guestRepeatsItsConfirmationUntilThePartnerSpeaks) {
    exchangePair p;
    p.guest.startConfirming(p.now, p.guestOut);
    p.host.offerArrived(onlyMessage(p.guestOut, wireTag::offer), p.now, p.hostOut);
    std::string answer = onlyMessage(p.hostOut, wireTag::answer);
    ASSERT_TRUE(p.guest.answerArrived(answer, true, false, p.now, p.guestOut).channel);
    std::string confirmation = onlyMessage(p.guestOut, wireTag::confirm);
    // Called too early, it sends nothing and returns when the repeat is due, counted from the
    // moment the answer arrived.
    EXPECT_EQ(p.guest.serviceConnected(p.now + 100ms, p.guestOut), p.now + p.timings.helloInterval);
    EXPECT_TRUE(p.guestOut.sends.empty());
    // Once the interval is over the confirmation goes out again, byte for byte the same.
    p.guest.serviceConnected(p.now + p.timings.helloInterval, p.guestOut);
    EXPECT_EQ(onlyMessage(p.guestOut, wireTag::confirm), confirmation);
    // A late copy of the answer is met with the confirmation once more.
    p.guest.answerArrived(answer, false, true, p.now, p.guestOut);
    EXPECT_EQ(onlyMessage(p.guestOut, wireTag::confirm), confirmation);
    p.guest.partnerSpoke();
    // timePoint::max() means nothing is scheduled: word from the partner shows that the
    // confirmation is no longer needed.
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
    // The confirmation belongs to a run made under the first code. Issuing a new code discards
    // that run, so there is nothing left for it to complete.
    p.host.codeIssued("ACD233");
    EXPECT_EQ(p.host.code(), "ACD233");
    EXPECT_FALSE(p.host.confirmationArrived(confirmation));
}

// A copy of any of these would seal with the same key and counter, or hold
// a second copy of a scalar or the secret.
static_assert(!std::is_copy_constructible_v<cpace::party> && !std::is_copy_assignable_v<cpace::party>);
static_assert(!std::is_copy_constructible_v<keyExchange> && !std::is_copy_assignable_v<keyExchange>);
static_assert(!std::is_copy_constructible_v<sealedChannel> && !std::is_copy_assignable_v<sealedChannel>);
static_assert(!std::is_copy_constructible_v<handshake> && !std::is_copy_assignable_v<handshake>);
static_assert(!std::is_copy_constructible_v<peerSession> && !std::is_copy_assignable_v<peerSession>);
static_assert(!std::is_copy_constructible_v<peer> && !std::is_copy_assignable_v<peer>);
// Returning by value would need a copy or a move of the session; both overloads must refer to the
// one the peer holds.
static_assert(std::is_reference_v<decltype(std::declval<peer&>().session())>);
static_assert(std::is_reference_v<decltype(std::declval<const peer&>().session())>);

TEST(handshake, thePasswordStringAndTheSecretAreWipedWhenNoLongerNeeded) {
    cpace::party party{keyExchange::inputsFor("ACDEFGHJ", "ACD232"), "guest0123456789abcdef", true};
    // The password is already gone when the constructor returns, with no further call needed.
    EXPECT_FALSE(party.holdsPassword());
    exchangePair p;
    EXPECT_EQ(p.guest.secret(), "ACDEFGHJ");
    p.guest.forgetSecret();
    EXPECT_EQ(p.guest.secret(), "");
    // A host without its secret answers nothing.
    p.host.forgetSecret();
    // The stranger has the right secret and code, so the refusal can only come from the host
    // having forgotten its own secret.
    keyExchange stranger{keyExchange::role::guest, "ACDEFGHJ", "ACD232"};
    EXPECT_EQ(p.host.offerArrived(stranger.offer(), p.now, p.hostOut), handshake::offerOutcome::ignored);
    EXPECT_TRUE(p.hostOut.sends.empty());
}

TEST(handshake, hostAnswersABoundedNumberOfExchangesPacedAfterTheFirstFew) {
    exchangePair p;
    std::vector<keyExchange> guessers;
    for (std::size_t i = 0; i < handshake::exchangeBound + 2; ++i) {
        // A wrong secret, so none of these runs can ever be confirmed. keyExchange cannot be
        // copied, which is why each one is built in place.
        guessers.emplace_back(keyExchange::role::guest, "ACDEFGHK", "ACD232");
    }
    using outcome = handshake::offerOutcome;
    struct step {
        std::chrono::milliseconds at;
        std::size_t guesser;
        outcome expected;
    } steps[] = {
        {0ms, 0, outcome::answered},     {0ms, 1, outcome::answered},    {0ms, 2, outcome::answered},
        {0ms, 3, outcome::paced},        {1499ms, 3, outcome::paced},    {1500ms, 3, outcome::answered},
        {1500ms, 0, outcome::answered},  // a repeated offer is answered again, at once
        {2000ms, 4, outcome::paced},     {3000ms, 4, outcome::answered}, {4500ms, 5, outcome::answered},
        {6000ms, 6, outcome::answered},  {7500ms, 7, outcome::answered}, {9000ms, 8, outcome::answered},
        {10500ms, 9, outcome::answered}, {12000ms, 10, outcome::boundReached},
        {60000ms, 11, outcome::boundReached},
        {60000ms, 9, outcome::answered},  // still the same answer for a run already answered
    };
    // Three offers are answered at once, then one per 1500 ms: guesser 4 is turned away at 2000
    // ms, only 500 ms after guesser 3 was answered, and gets its answer at 3000 ms. The repeat
    // from guesser 0 in between neither waits nor delays the next one. After ten different
    // guessers the bound holds, however long a new one waits.
    for (const auto& s : steps) {
        SCOPED_TRACE(std::to_string(s.at.count()) + " ms, guesser " + std::to_string(s.guesser));
        EXPECT_EQ(p.host.offerArrived(guessers[s.guesser].offer(), p.now + s.at, p.hostOut), s.expected);
        // Only an answered offer puts a message in the outbox; paced and refused ones are dropped
        // silently.
        EXPECT_EQ(p.hostOut.sends.size(), s.expected == outcome::answered ? 1u : 0u);
        p.hostOut.sends.clear();
    }
    // Twelve answers went out but ten runs count, since repeating an answer opens no new run.
    EXPECT_EQ(p.host.failedExchanges(), handshake::exchangeBound);
    // 26^8 secrets against the bound: under one in ten billion per code.
    double secrets = 1;
    for (std::size_t i = 0; i < shareSecretLength; ++i) secrets *= static_cast<double>(matchCodeAlphabet.size());
    // 26^8 is about 2.09e11, so ten tries succeed with a chance of about 4.8e-11.
    EXPECT_LT(static_cast<double>(handshake::exchangeBound) / secrets, 1e-10);
}

TEST(handshake, strayOffersUnderTheBoundDoNotPushTheRealRunOut) {
    exchangePair p;
    std::vector<keyExchange> strays;
    for (int i = 0; i < 6; ++i) strays.emplace_back(keyExchange::role::guest, "ACDEFGHK", "ACD232");
    auto t = p.now;
    // Leaves t one spacing after the third stray, so the real offer that follows is not held back
    // by pacing.
    for (int i = 0; i < 3; ++i, t += handshake::answerSpacing) p.host.offerArrived(strays[i].offer(), t, p.hostOut);
    p.guest.startConfirming(t, p.guestOut);
    p.host.offerArrived(onlyMessage(p.guestOut, wireTag::offer), t, p.hostOut);
    p.hostOut.sends.erase(p.hostOut.sends.begin(), p.hostOut.sends.begin() + 3);  // the strays' answers
    std::string answer = onlyMessage(p.hostOut, wireTag::answer);
    // Three more runs open after the real one, seven in all, and the real one must still be
    // pending at the end.
    for (int i = 3; i < 6; ++i) {
        t += handshake::answerSpacing;
        EXPECT_EQ(p.host.offerArrived(strays[i].offer(), t, p.hostOut), handshake::offerOutcome::answered);
    }
    // The strays' answers reach the guest too (the relay sends the host's
    // answers to its newest guest): they answer other offers and change nothing.
    for (auto& o : p.hostOut.sends) {
        auto ignored = p.guest.answerArrived(o.bytes.substr(1), true, false, t, p.guestOut);
        EXPECT_FALSE(ignored.failed);
        EXPECT_FALSE(ignored.channel);
    }
    // One for each of the three stray answers; none of them ended the guest's run.
    EXPECT_EQ(p.guest.unauthenticatedCount(), 3u);
    auto outcome = p.guest.answerArrived(answer, true, false, t, p.guestOut);
    ASSERT_FALSE(outcome.failed);
    ASSERT_TRUE(outcome.channel);
    ASSERT_TRUE(p.host.confirmationArrived(onlyMessage(p.guestOut, wireTag::confirm)));
    // The six strays stay unconfirmed and count as failed, while the confirmed run does not.
    EXPECT_EQ(p.host.failedExchanges(), 6u);
    EXPECT_EQ(p.guest.failedExchanges(), 0u);
}

TEST(handshake, guestFailsOnlyOnAnAnswerToItsOwnOffer) {
    exchangePair p;
    p.guest.startConfirming(p.now, p.guestOut);
    std::string offer = onlyMessage(p.guestOut, wireTag::offer);
    p.host.offerArrived(offer, p.now, p.hostOut);
    std::string answer = onlyMessage(p.hostOut, wireTag::answer);
    // Answers that do not name our offer: truncated, the hash changed, noise.
    std::string otherHash = answer;
    // The hash of the offer ends the answer, so changing the last byte makes it name another
    // offer.
    otherHash.back() ^= 1;
    for (const std::string& bad : {answer.substr(0, answer.size() - keyExchange::offerHashSize), otherHash,
                                   std::string(answer.size(), 'x'), std::string{}}) {
        auto outcome = p.guest.answerArrived(bad, true, false, p.now, p.guestOut);
        EXPECT_FALSE(outcome.failed);
        EXPECT_FALSE(outcome.channel);
    }
    // One naming our offer with a broken tag fails (it is counted; the
    // session waits on for its confirm limit).
    std::string badTag = answer;
    // This position lies behind the nonce and before the hash at the end. The answer therefore
    // still names our offer, and it is the tag check that fails.
    badTag[cpace::pointSize + 4 + keyExchange::nonceSize] ^= 1;
    EXPECT_TRUE(p.guest.answerArrived(badTag, true, false, p.now, p.guestOut).failed);
    EXPECT_EQ(p.guest.failedExchanges(), 1u);
}

// Whoever saw the offer can answer it first with a tag that does not
// verify: the failed check leaves the run as it was, and the real answer
// after it still makes the channel.
TEST(handshake, aFailedAnswerLeavesTheRunOpenForTheRealOne) {
    exchangePair p;
    p.guest.startConfirming(p.now, p.guestOut);
    std::string offer = onlyMessage(p.guestOut, wireTag::offer);
    p.host.offerArrived(offer, p.now, p.hostOut);
    std::string answer = onlyMessage(p.hostOut, wireTag::answer);
    // Plays a host that saw the offer but does not know the secret: its answer names the right
    // offer and carries a tag made from the wrong key.
    keyExchange forger{keyExchange::role::host, "ACDEFGHK", "ACD232"};
    auto forged = forger.answer(offer);
    ASSERT_TRUE(forged);
    std::string flipped = answer;
    flipped[cpace::pointSize + 4 + keyExchange::nonceSize] ^= 1;
    for (const std::string& bad : {*forged, flipped}) {
        auto outcome = p.guest.answerArrived(bad, true, false, p.now, p.guestOut);
        EXPECT_TRUE(outcome.failed);
        EXPECT_FALSE(outcome.channel);
    }
    // No confirmation may leave the guest for an answer that failed its check.
    EXPECT_TRUE(p.guestOut.sends.empty());
    EXPECT_EQ(p.guest.unauthenticatedCount(), 2u);

    auto outcome = p.guest.answerArrived(answer, true, false, p.now, p.guestOut);
    ASSERT_TRUE(outcome.channel);
    EXPECT_EQ(p.guest.failedExchanges(), 0u);  // forged answers are no failed run
    auto hostChannel = p.host.confirmationArrived(onlyMessage(p.guestOut, wireTag::confirm));
    ASSERT_TRUE(hostChannel);
    // Opening a message across the two channels shows that the forgeries did not disturb the keys
    // either.
    auto opened = hostChannel->open(outcome.channel->seal("after the forgeries"));
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->plain, "after the forgeries");
}

}  // namespace
}  // namespace quon::client
