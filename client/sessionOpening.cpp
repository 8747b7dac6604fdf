// peerSession's way to a connected session: the requests to the server, its
// answers and the key exchange, up to the moment the partner proved the key.
#include "quon/peerSession.h"

#include <algorithm>

#include <sodium.h>

#include "client/serverReply.h"
#include "client/sessionParts.h"
#include "common/wireWords.h"

namespace quon::client {
namespace {

// The drawn secret is copied into the handshake's own wiped buffer.
void startHosting(handshake& exchange) {
    std::string secret = drawShareSecret();
    exchange.startHost(secret);
    wipeText(secret);
}

}  // namespace

void peerSession::host(timePoint now) {
    if (current != sessionPhase::idle) return;
    isHost = true;
    startHosting(p->exchange);
    p->paths.start(true, mode);
    current = sessionPhase::requesting;
    p->requests.host(now, p->out);
    flush(now);
    dueNext = now;
}

void peerSession::hostIssued(std::string relayCode, timePoint now) {
    if (current != sessionPhase::idle) return;
    isHost = true;
    startHosting(p->exchange);
    p->paths.start(true, mode);
    p->requests.adoptHosted(now);
    p->exchange.codeIssued(relayCode);
    current = sessionPhase::waitingForPartner;
    p->out.report(hostedEvent{shareText()});
    flush(now);
    dueNext = now;
}

std::optional<failure> peerSession::join(std::string_view typedCode, joinMode how, timePoint now) {
    if (current != sessionPhase::idle) return failure{"this session was already started", errorKind::badState};
    auto parsed = parseShareCode(typedCode);
    if (!parsed.ok()) return parsed.error();
    mode = how;
    p->exchange.startGuest(parsed.value().relayCode, parsed.value().secret);
    sodium_memzero(parsed.value().secret.data(), parsed.value().secret.size());
    p->paths.start(false, how);
    current = sessionPhase::requesting;
    p->requests.join(matchCode(), how, p->exchange.offer(), now, p->out);
    flush(now);
    dueNext = now;
    return std::nullopt;
}

void peerSession::handleReply(std::string_view bytes, timePoint now) {
    auto parsed = parseServerReply(bytes);
    if (!parsed) return;
    const serverReply& reply = *parsed;
    if (auto* pong = std::get_if<pongReply>(&reply)) {
        p->requests.pong(pong->token, now, p->out);
        p->move.pong(pong->token, now, p->out);
        return;
    }
    if (auto* issued = std::get_if<codeReply>(&reply)) {
        // The host's code asked for again from its first socket: the
        // guest's way back, named to it sealed.
        if (isHost && current == sessionPhase::connected) {
            if (p->back.codeIssued(issued->code, now)) dueNext = now;
            return;
        }
        // A guest hosts only its private code, once connected.
        if (!isHost) {
            if (current == sessionPhase::connected) (void)p->move.codeIssued(issued->code, now, p->out);
            return;
        }
        // Of several answers the last is live: each host request tears down
        // the session of the one before.
        if (!isHost || (current != sessionPhase::requesting && current != sessionPhase::waitingForPartner)) return;
        // Only while a host request is outstanding: one forged with the
        // server's address at any other time would replace the code.
        // A code of an earlier conflict (a forger's burst, or the real one,
        // torn down by our new request) answers nothing any more.
        if (std::find(conflictingCodes.begin(), conflictingCodes.end(), issued->code) != conflictingCodes.end()) {
            return;
        }
        if (!p->requests.takeCodeReply()) {
            // One more answer than requests, and another code, before ours
            // was shown: one of them is forged, and nothing tells which.
            if (showCodeAt && issued->code != matchCode()) {
                conflictingCodes.push_back(matchCode());
                conflictingCodes.push_back(issued->code);
                askAgainForACode(now);
            }
            return;
        }
        p->exchange.codeIssued(issued->code);
        current = sessionPhase::waitingForPartner;
        p->requests.hosted(now);
        // Shown once a second answer to the same request would have come:
        // someone who forges the server's reply races the real one.
        auto settle = std::chrono::milliseconds(10);
        if (auto rtt = p->requests.roundTrip()) settle += std::chrono::ceil<std::chrono::milliseconds>(2 * *rtt);
        showCodeAt = now + std::min<std::chrono::milliseconds>(settle, timings.requestRetry);
        dueNext = std::min(dueNext, *showCodeAt);
        return;
    }
    // MAXCN and NOKEY end the attempt only when no better answer came by
    // the end of the request's wait (service): they are easy to forge.
    if (auto* full = std::get_if<serverFullReply>(&reply)) {
        // No room for the private code: the share code's path stays.
        if (!isHost && current == sessionPhase::connected) p->move.refusedByServer(full->text);
        if (isHost && current == sessionPhase::requesting) p->requests.refused(full->text);
        return;
    }
    if (std::holds_alternative<unknownCodeReply>(reply)) {
        // Joining again found no session: waiting longer is of no use.
        if (!isHost && current == sessionPhase::connected && cutOff) serverForgot = true;
        if (!isHost && current == sessionPhase::requesting) p->requests.refused(std::string{unknownCodeWord});
        return;
    }
    if (std::holds_alternative<startReply>(reply)) {
        if (isHost || mode != joinMode::relay || current != sessionPhase::requesting) return;
        startConfirming(now);
        return;
    }
    if (auto* partner = std::get_if<partnerReply>(&reply)) {
        if (!isHost && mode != joinMode::direct) return;
        if (isHost && (current == sessionPhase::requesting || current == sessionPhase::idle)) return;
        p->paths.partnerNamed(partner->partner, current == sessionPhase::connected, now, p->out);
        if (!isHost && current == sessionPhase::requesting) startConfirming(now);
    }
}

void peerSession::askAgainForACode(timePoint now) {
    showCodeAt.reset();
    if (++codeConflicts > maxCodeConflicts) {
        fail("the server's answer to the host request came twice with different codes, " +
                 std::to_string(codeConflicts) + " times: someone is forging the server's replies",
             errorKind::noServerAnswer);
        return;
    }
    // A new request tears down whichever session the server made for the
    // last one, and its one answer is the code.
    current = sessionPhase::requesting;
    p->requests = rendezvous{timings};
    p->requests.host(now, p->out);
}

void peerSession::showCodeIfDue(timePoint now, timePoint& next) {
    if (!showCodeAt) return;
    if (now < *showCodeAt) {
        next = std::min(next, *showCodeAt);
        return;
    }
    showCodeAt.reset();
    p->out.report(hostedEvent{shareText()});
}

void peerSession::failRequest() {
    if (const auto& refusal = p->requests.refusal()) {
        if (isHost) {
            fail("the server is full (" + *refusal + "); try again later", errorKind::serverFull);
        } else {
            fail("no session has the match code " + matchCode() + " (NOKEY)" +
                     (instance.empty() ? "" : ": the code expired, or the two sides use different pool maps"),
                 errorKind::unknownCode);
        }
    } else if (p->exchange.ownAnswerFailed()) {
        // START was lost, but the partner answered our resent offer.
        failAuthentication();
    } else {
        fail("no answer from the server at " + serverAddress.text(), errorKind::noServerAnswer);
    }
}

void peerSession::failAuthentication() {
    fail("the partner could not prove that it knows the share code's secret; check the code "
         "(authentication failed)",
         errorKind::authenticationFailed);
}

void peerSession::startConfirming(timePoint now) {
    current = sessionPhase::confirming;
    p->exchange.startConfirming(now, p->out);
}

void peerSession::handleHandshake(char tag, std::string_view body, timePoint now) {
    auto kind = static_cast<wireTag>(tag);
    if (isHost && kind == wireTag::offer) {
        if (current != sessionPhase::waitingForPartner) return;
        if (p->exchange.offerArrived(body, now, p->out) == handshake::offerOutcome::boundReached) {
            fail("answered " + std::to_string(handshake::exchangeBound) +
                     " key exchanges that never confirmed; someone may be guessing the code; host again for a new "
                     "code",
                 errorKind::guessingSuspected);
        }
        return;
    }
    if (isHost && kind == wireTag::confirm) {
        if (current != sessionPhase::waitingForPartner) return;
        if (auto adopted = p->exchange.confirmationArrived(body)) {
            p->channel.emplace(std::move(*adopted));
            markConnected(now);
        }
        return;
    }
    if (!isHost && kind == wireTag::answer) {
        bool waiting = current == sessionPhase::confirming || current == sessionPhase::requesting;
        // An answer whose tag does not verify is counted and ignored: whoever
        // saw our offer can send one. Only the confirm limit ends the wait.
        auto outcome = p->exchange.answerArrived(body, waiting, current == sessionPhase::connected, now, p->out);
        if (!outcome.channel) return;
        p->channel.emplace(std::move(*outcome.channel));
        markConnected(now);
    }
}

void peerSession::markConnected(timePoint now) {
    current = sessionPhase::connected;
    p->exchange.forgetSecret();
    p->out.report(connectedEvent{});
    // Tells the guest that its confirmation arrived.
    if (isHost) p->out.sealedRelay(encodeKeepAlive());
    p->paths.connected(now, p->out);
    if (!isHost) p->move.startGuest(now, p->out);
}

}  // namespace quon::client
