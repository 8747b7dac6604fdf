#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "client/outbox.h"
#include "client/keyExchange.h"
#include "client/secretBytes.h"
#include "quon/peerSession.h"
#include "client/sealedChannel.h"

namespace quon::client {

// The key exchange over the relay: the guest's one run and its resent
// messages, the host's runs still waiting for a confirmation, and the
// confirmation itself. Its product is the session's sealed channel.
class handshake {
public:
    using timePoint = std::chrono::steady_clock::time_point;
    // Each exchange the host answers is one guess at the secret for whoever
    // made the offer. Over a share code's life it answers at most this many
    // that never confirm, the first few at once and then no faster than one
    // per answerSpacing: 10 guesses at 26^8 secrets succeed with a chance of
    // 10 / 2.09e11 = 4.8e-11. All of them stay pending, so stray offers
    // under the bound never push the real guest's run out.
    static constexpr std::size_t exchangeBound = 10;
    static constexpr std::size_t answeredAtOnce = 3;
    static constexpr std::chrono::milliseconds answerSpacing{1500};

    explicit handshake(const sessionTimings& t) : timings(t) {}
    handshake(const handshake&) = delete;  // holds the secret and pending keys
    handshake& operator=(const handshake&) = delete;
    ~handshake() { forgetSecret(); }

    // The secret is copied into a buffer that wipes itself; the caller wipes its own.
    void startHost(std::string_view secret) { shareSecret = secretBytes{secret}; }
    void startGuest(std::string code, std::string_view secret);
    // Host: the server issued a code (perhaps a new one for a resent request).
    void codeIssued(const std::string& code);

    const std::string& code() const { return relayCode; }
    std::string_view secret() const { return shareSecret.view(); }
    std::string offer() const { return guestExchange->offer(); }  // guest only

    // Guest, joined: offers until answered or the confirm limit.
    void startConfirming(timePoint now, outbox& out);
    // Resends the offer when due; the next deadline, or nullopt once the
    // host had its whole confirm limit to answer.
    std::optional<timePoint> serviceConfirming(timePoint now, outbox& out);
    // Guest, connected: resends its confirmation until anything sealed
    // arrives. The next deadline, or max.
    timePoint serviceConnected(timePoint now, outbox& out);
    void partnerSpoke() { partnerConfirmed = true; }

    // Host: answers an offer, the same answer for a repeated one. A new
    // offer waits (is dropped; the guest resends) while answers are paced,
    // and past the bound it is refused: the host must give up the code.
    enum class offerOutcome { answered, paced, ignored, boundReached };
    offerOutcome offerArrived(std::string_view body, timePoint now, outbox& out);
    // Host: the channel of the run this confirmation finishes.
    std::optional<sealedChannel> confirmationArrived(std::string_view body);
    // Host: a sealed frame under a pending run's key confirms that run as
    // well as the tag would: only the guest that finished it holds the key.
    std::optional<sealedChannel> sealedArrived(std::string_view bytes, std::optional<sealedChannel::opened>& opened);

    // Guest: what the host's answer came to. An answer to another offer
    // (a third party's) or one that is not even well formed is ignored.
    struct answerOutcome {
        bool failed = false;                  // an answer to our own offer did not prove the secret (ignored)
        std::optional<sealedChannel> channel;  // it did: the session's channel
    };
    // waiting: the guest is still requesting or confirming.
    answerOutcome answerArrived(std::string_view body, bool waiting, bool connected, timePoint now, outbox& out);
    // Guest: an answer to our own offer failed, and none proved the secret
    // yet: at the confirm limit that is a wrong secret, not silence.
    bool ownAnswerFailed() const { return ownFailed && guestExchange && !guestExchange->done(); }

    void countUnauthenticated() { ++unauthenticated; }
    std::uint64_t unauthenticatedCount() const { return unauthenticated; }
    // Host: runs answered that did not confirm; guest: 1 while an answer to
    // its own offer failed and none succeeded (a forged one is no failed run).
    std::uint64_t failedExchanges() const { return answersGiven - (adopted ? 1 : 0) + (ownAnswerFailed() ? 1 : 0); }
    // The exchange is over (connected or failed): the secret is wiped.
    void forgetSecret();

private:
    struct pendingExchange {
        std::string offer;
        std::string answer;
        keyExchange exchange;
        sealedChannel channel;
    };
    // The channel of the newest pending run that proves itself; counts a miss.
    template <class Proves>
    std::optional<sealedChannel> adoptFirstThat(Proves proves);

    sessionTimings timings;
    std::string relayCode;
    secretBytes shareSecret;
    // The guest's one run; the host's runs still waiting for a
    // confirmation (a guest with a wrong secret never confirms).
    std::optional<keyExchange> guestExchange;
    std::string confirmation;
    bool partnerConfirmed = false;
    std::deque<pendingExchange> pending;
    timePoint confirmBy{};
    timePoint nextHelloAt{};
    std::uint64_t unauthenticated = 0;  // before there was a channel to count them
    std::uint64_t answersGiven = 0;     // distinct offers answered over the code's life
    timePoint nextAnswerAt{};
    bool adopted = false;
    bool ownFailed = false;
};

}  // namespace quon::client
