#include "client/handshake.h"

#include <sodium.h>

#include "client/frame.h"

namespace quon::client {

void handshake::startGuest(std::string code, std::string_view secret) {
    relayCode = std::move(code);
    shareSecret = secretBytes{secret};
    guestExchange.emplace(keyExchange::role::guest, shareSecret, relayCode);
}

void handshake::codeIssued(const std::string& code) {
    // Runs under another code can never confirm.
    if (code != relayCode) pending.clear();
    relayCode = code;
}

void handshake::startConfirming(timePoint now, outbox& out) {
    confirmBy = now + timings.confirmLimit;
    out.relay(encodeOffer(guestExchange->offer()));
    nextHelloAt = now + timings.helloInterval;
}

std::optional<handshake::timePoint> handshake::serviceConfirming(timePoint now, outbox& out) {
    if (now >= confirmBy) return std::nullopt;
    if (now >= nextHelloAt) {
        out.relay(encodeOffer(guestExchange->offer()));
        nextHelloAt = now + timings.helloInterval;
    }
    return std::min(confirmBy, nextHelloAt);
}

handshake::timePoint handshake::serviceConnected(timePoint now, outbox& out) {
    if (guestExchange == std::nullopt || partnerConfirmed) return timePoint::max();
    if (now >= nextHelloAt) {
        out.relay(encodeConfirm(confirmation));
        nextHelloAt = now + timings.helloInterval;
    }
    return nextHelloAt;
}

handshake::offerOutcome handshake::offerArrived(std::string_view body, timePoint now, outbox& out) {
    for (auto& p : pending) {
        if (p.offer == body) {
            out.relay(encodeAnswer(p.answer));
            return offerOutcome::answered;
        }
    }
    if (shareSecret.empty()) return offerOutcome::ignored;
    if (answersGiven >= exchangeBound) return offerOutcome::boundReached;
    if (answersGiven >= answeredAtOnce && now < nextAnswerAt) return offerOutcome::paced;
    keyExchange exchange{keyExchange::role::host, shareSecret, relayCode};
    auto answer = exchange.answer(body);
    if (!answer) {
        ++unauthenticated;
        return offerOutcome::ignored;
    }
    ++answersGiven;
    nextAnswerAt = now + answerSpacing;
    sealedChannel channel{exchange.keys()};
    pending.push_back({std::string{body}, *answer, std::move(exchange), std::move(channel)});
    out.relay(encodeAnswer(*answer));
    return offerOutcome::answered;
}

void handshake::forgetSecret() { shareSecret.wipe(); }

template <class Proves>
std::optional<sealedChannel> handshake::adoptFirstThat(Proves proves) {
    // Newest first: the real guest's exchange is usually the latest.
    for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
        if (proves(*it)) {
            sealedChannel chosen = std::move(it->channel);
            pending.clear();
            adopted = true;
            return chosen;
        }
    }
    ++unauthenticated;
    return std::nullopt;
}

std::optional<sealedChannel> handshake::confirmationArrived(std::string_view body) {
    return adoptFirstThat([&](pendingExchange& p) { return p.exchange.checkConfirmation(body); });
}

std::optional<sealedChannel> handshake::sealedArrived(std::string_view bytes,
                                                      std::optional<sealedChannel::opened>& opened) {
    return adoptFirstThat([&](pendingExchange& p) { return (opened = p.channel.tryOpen(bytes)).has_value(); });
}

handshake::answerOutcome handshake::answerArrived(std::string_view body, bool waiting, bool connected, timePoint now,
                                                  outbox& out) {
    if (guestExchange->done()) {
        // A late copy of the answer: the host may still lack our confirmation.
        if (connected) out.relay(encodeConfirm(confirmation));
        return {};
    }
    if (!waiting) return {};
    if (!guestExchange->answersOwnOffer(body)) {
        // Someone else's run (a third party's offer, answered and relayed
        // to us) or noise: only an answer to our own offer can fail ours.
        ++unauthenticated;
        return {};
    }
    auto confirmed = guestExchange->confirm(body);
    if (!confirmed) {
        // Whoever saw our offer can send this: counted, and the run stays
        // open for the real answer (a failed check leaves no state behind).
        // A wrong secret fails every answer, and the confirm limit says so.
        ++unauthenticated;
        ownFailed = true;
        return {true, std::nullopt};
    }
    confirmation = *confirmed;
    answerOutcome outcome{false, sealedChannel{guestExchange->keys()}};
    out.relay(encodeConfirm(confirmation));
    nextHelloAt = now + timings.helloInterval;
    return outcome;
}

}  // namespace quon::client
