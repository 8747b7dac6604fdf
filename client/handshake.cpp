#include "client/handshake.h"

#include "quon/frame.h"

namespace quon::client {

void handshake::startGuest(std::string code, std::string secret) {
    relayCode = std::move(code);
    shareSecret = std::move(secret);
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

void handshake::offerArrived(std::string_view body, timePoint, outbox& out) {
    for (auto& p : pending) {
        if (p.offer == body) return out.relay(encodeAnswer(p.answer));
    }
    keyExchange exchange{keyExchange::role::host, shareSecret, relayCode};
    auto answer = exchange.answer(body);
    if (!answer) {
        ++unauthenticated;
        return;
    }
    if (pending.size() >= exchangesRemembered) pending.pop_front();
    pending.push_back({std::string{body}, *answer, exchange, sealedChannel{exchange.keys()}});
    out.relay(encodeAnswer(*answer));
}

std::optional<sealedChannel> handshake::confirmationArrived(std::string_view body) {
    for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
        if (it->exchange.checkConfirmation(body)) {
            sealedChannel adopted = std::move(it->channel);
            pending.clear();
            return adopted;
        }
    }
    ++unauthenticated;
    return std::nullopt;
}

std::optional<sealedChannel> handshake::sealedArrived(std::string_view bytes,
                                                      std::optional<sealedChannel::opened>& opened) {
    for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
        opened = it->channel.tryOpen(bytes);
        if (opened) {
            sealedChannel adopted = std::move(it->channel);
            pending.clear();
            return adopted;
        }
    }
    ++unauthenticated;
    return std::nullopt;
}

handshake::answerOutcome handshake::answerArrived(std::string_view body, bool waiting, bool connected, timePoint now,
                                                  outbox& out) {
    if (guestExchange->done()) {
        // A late copy of the answer: the host may still lack our confirmation.
        if (connected) out.relay(encodeConfirm(confirmation));
        return {};
    }
    if (!waiting) return {};
    auto confirmed = guestExchange->confirm(body);
    if (!confirmed) return {true, std::nullopt};
    confirmation = *confirmed;
    answerOutcome outcome{false, sealedChannel{guestExchange->keys()}};
    out.relay(encodeConfirm(confirmation));
    nextHelloAt = now + timings.helloInterval;
    return outcome;
}

}  // namespace quon::client
