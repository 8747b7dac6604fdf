#include "quon/peerSession.h"

#include <algorithm>

#include "client/peerSessionAccess.h"
#include "client/serverReply.h"
#include "client/sessionParts.h"
#include "common/wireWords.h"

namespace quon::client {

peerSession::peerSession(peerAddress server, sessionTimings t)
    : serverAddress(server), timings(t), p(std::make_unique<parts>(server, t)) {}

peerSession::~peerSession() = default;

pathKind peerSession::path() const { return p->paths.path(); }
const std::string& peerSession::matchCode() const { return p->exchange.code(); }
std::optional<peerAddress> peerSession::partnerAddress() const { return p->paths.partner(); }
bool peerSession::relayMoved() const { return p->move.moved(); }

std::string peerSession::shareText() const {
    // Empty too once the exchange is over: the secret is wiped then.
    if (matchCode().empty() || p->exchange.secret().empty()) return "";
    return shareCodeText(instance, matchCode(), p->exchange.secret());
}

void peerSession::offerLocalAddresses(std::vector<peerAddress> addresses) {
    p->paths.offerLocalAddresses(std::move(addresses));
}

void peerSession::handleDatagram(std::string_view bytes, const peerAddress& from, timePoint now, socketSide on) {
    // Idle still takes answers to pings; every other reply checks the phase.
    if (current == sessionPhase::failed || current == sessionPhase::ended) return;
    noticePause(now);
    if (on == socketSide::second) {
        handleOnSecond(bytes, from, now);
        flush(now);
        return;
    }
    char first = bytes.empty() ? '\0' : bytes.front();
    bool sealed = first == static_cast<char>(wireTag::sealed);
    if (sameEndpoint(from, serverAddress)) {
        if (!isPeerTag(first)) {
            handleReply(bytes, now);
        } else if (sealed) {
            if (handleSealed(bytes, from, true, now) && isHost && current == sessionPhase::connected) {
                relaySide = socketSide::first;
            }
        } else {
            handleHandshake(first, bytes.substr(1), now);
        }
    } else if (sealed) {
        // Off the relay only sealed frames count: anything else reaching our
        // port is ignored, and a sealed frame proves itself.
        handleSealed(bytes, from, false, now);
    }
    flush(now);
}

void peerSession::handleOnSecond(std::string_view bytes, const peerAddress& from, timePoint now) {
    // Only the host's join of the private code speaks from here, and only to the server.
    if (!isHost || !hasSecondSocket || current != sessionPhase::connected) return;
    if (!sameEndpoint(from, serverAddress)) return;
    char first = bytes.empty() ? '\0' : bytes.front();
    bool proved = false;
    if (first == static_cast<char>(wireTag::sealed)) {
        // Only the partner's own frames, arriving here, prove the join: a
        // START is a hint that anyone can send with the server's address.
        proved = handleSealed(bytes, from, true, now) && current == sessionPhase::connected;
        if (proved) relaySide = socketSide::second;
    } else if (!isPeerTag(first)) {
        auto parsed = parseServerReply(bytes);
        if (!parsed) return;
        if (std::holds_alternative<unknownCodeReply>(*parsed)) p->move.codeUnknown();
        // Our join again, as an rjoin: a fresh introduction for the direct path.
        if (auto* partner = std::get_if<partnerReply>(&*parsed)) {
            if (mode == joinMode::direct || p->paths.wantsDirectPath()) {
                p->paths.partnerNamed(partner->partner, true, now, p->out);
            }
        }
    }
    // What went to a third party on the share code meanwhile goes again.
    if (proved && p->move.joinProved(now, p->out)) resendAfterFallback(now);
    sendMessages(now);
}

bool peerSession::handleSealed(std::string_view bytes, const peerAddress& from, bool viaRelay, timePoint now) {
    std::optional<sealedChannel::opened> opened;
    if (p->channel) {
        opened = p->channel->open(bytes);
    } else if (isHost && current == sessionPhase::waitingForPartner) {
        if (auto adopted = p->exchange.sealedArrived(bytes, opened)) {
            p->channel.emplace(std::move(*adopted));
            markConnected(now);
        }
    } else {
        p->exchange.countUnauthenticated();
    }
    if (!opened || current != sessionPhase::connected) return false;
    auto f = decodeFrame(opened->plain);
    if (f) handleFrame(*f, opened->counter, from, viaRelay, now);
    return true;
}

void peerSession::handleFrame(const frame& f, std::uint64_t counter, const peerAddress& from, bool viaRelay,
                              timePoint now) {
    p->paths.heard(from, viaRelay, now);
    if (cutOff) recoverAfterQuiet(now, viaRelay);
    p->exchange.partnerSpoke();
    switch (f.kind) {
        case frameKind::transport:
            p->messages.receive(f.body, now);
            while (auto m = p->messages.takeMessage()) p->out.report(dataEvent{std::move(m->data), m->channel});
            sendMessages(now);
            return;
        case frameKind::keepAlive:
            p->back.keepAliveArrived(isHost, readU32(f.body), now);
            return;
        case frameKind::returnCode:
            if (!isHost) p->back.codeNamed(f.body, counter, now);
            return;
        case frameKind::resend:
            p->messages.resendInFlight(now);
            sendMessages(now);
            return;
        case frameKind::punch:
            if (!viaRelay) p->paths.punchArrived(from, counter, now, p->out);
            return;
        case frameKind::punchAck:
            if (!viaRelay) p->paths.punchAnswered(readU64(f.body), from, 0, now, p->out);
            return;
        case frameKind::candidates:
            p->paths.candidatesArrived(f.body, now, p->out);
            return;
        case frameKind::fallback:
            // The partner left the direct path, or heard nothing for a
            // while: what we sent meanwhile may never have arrived.
            if (p->paths.partnerFellBack(now, p->out)) {
                resendAfterFallback(now);
            } else {
                p->messages.resendInFlight(now);
                sendMessages(now);
            }
            return;
        case frameKind::bye:
            p->messages.partnerSentUnreliable(readU32(f.body));
            end(failure{"the partner left", errorKind::partnerLeft});
            p->out.report(partnerLeftEvent{});
            return;
        case frameKind::move:
            if (isHost && hasSecondSocket) {
                p->move.introduceWithJoin(p->paths.wantsDirectPath());
                p->move.moveAsked(f.body, counter, now, p->out);
            }
            return;
        case frameKind::moved:
            // The host joined our private code: this answer reaches its
            // second socket and proves the move there too.
            if (!isHost && p->move.movedArrived(f.body)) p->out.sealedRelay(encodeKeepAlive());
            return;
        case frameKind::moveFailed:
            // None of our codes carried our frames to the host: ask again.
            if (!isHost) p->move.moveFailed(now, p->out);
            return;
    }
}

peerSession::timePoint peerSession::joinAgainIfQuiet(timePoint now) {
    // Every path went quiet. The server knows a peer by its address alone:
    // if ours changed (a new network, a NAT that rebound us), nothing we
    // send is relayed and nothing relayed reaches us. Joining the partner's
    // session again from the address we have now makes it ours again, as
    // the server makes the newest joiner of a code its guest; from an
    // address the server knows it changes nothing. It also takes the relay
    // path back from a third party that joined the share code. The guest
    // joins the share code (which the host keeps alive); the host, once
    // moved, joins the guest's private code from its second socket. The
    // resend frame then asks the partner for what it sent meanwhile.
    timePoint quietAt = p->paths.lastHeardAt() + timings.quietLimit;
    if (now < quietAt) return quietAt;
    cutOff = true;
    if (now < nextRejoinAt) return nextRejoinAt;
    std::string word{mode == joinMode::direct || p->paths.wantsDirectPath() ? rjoinWord : joinWord};
    if (!isHost) {
        p->out.toServer(word + " " + (p->back.guestCode().empty() ? matchCode() : p->back.guestCode()));
    } else if (hasSecondSocket && p->move.moved()) {
        // From a fresh socket: our old one may still be the live guest of
        // that code (when it is the partner that moved, or a third party
        // that joined the code and took our place), which the server
        // would refuse; a fresh address is always taken.
        p->out.toServerPrivately(word + " " + p->move.code(), true);
    } else {
        // Not moved yet: the host hosts the only session, which it cannot join.
        nextRejoinAt = now + timings.requestRetry;
        return nextRejoinAt;
    }
    nextRejoinAt = now + timings.requestRetry;
    ++rejoins;
    return nextRejoinAt;
}

void peerSession::recoverAfterQuiet(timePoint now, bool viaRelay) {
    cutOff = false;
    // The partner may not have noticed: what it sent meanwhile went into
    // the void. Asked on the path it was heard on; the path stays as it is.
    if (!viaRelay && p->paths.path() == pathKind::direct) {
        p->out.sealedDirect(encodeResend());
    } else {
        p->out.sealedRelay(encodeResend());
    }
    p->messages.resendInFlight(now);
    sendMessages(now);
    p->paths.recovered(now, p->out);
}

void peerSession::noticePause(timePoint now) {
    bool paused = lastCallAt != timePoint{} && now - lastCallAt >= timings.pauseLimit;
    lastCallAt = now;
    if (!paused || current != sessionPhase::connected) return;
    // Judged by the pause's silence, every path would look dead and the
    // partner long gone. Instead every path starts afresh, our join goes
    // again at once (in case the network changed meanwhile), and what was
    // in flight goes again once the partner is heard.
    p->paths.resumed(now);
    cutOff = true;
    nextRejoinAt = now;
    p->directWindow = {};
    p->directWindow.startedAt = now;
}

std::size_t peerSession::directTag() const { return 1 + p->paths.directSwitches() % (transport::pathTags - 1); }

void peerSession::judgeDirectPath(timePoint now) {
    if (p->paths.path() != pathKind::direct) return;
    const auto& direct = p->messages.deliveredOn(directTag());
    auto& w = p->directWindow;
    if (w.judgedSwitch != p->paths.directSwitches()) {
        w.judgedSwitch = p->paths.directSwitches();
        w.startedAt = now;
        w.acked = w.previousAcked = direct.acknowledged;
        w.lost = w.previousLost = direct.lost;
        return;
    }
    if (now - w.startedAt >= std::chrono::seconds(1)) {
        w.previousAcked = w.acked;
        w.previousLost = w.lost;
        w.acked = direct.acknowledged;
        w.lost = direct.lost;
        w.startedAt = now;
    }
    // Over the last one to two seconds: most of what carried data was lost.
    // Loss that a real path shows (a third, even) keeps it; a path through
    // someone who passes probes and drops data does not.
    std::uint64_t lost = direct.lost - w.previousLost, acked = direct.acknowledged - w.previousAcked;
    if (lost >= 4 && lost > acked) {
        p->paths.directFailed(now, p->out);
        p->messages.pathChanged(now);
    }
}

void peerSession::resendAfterFallback(timePoint now) {
    // What was in flight on the path that died goes again at once, on the
    // path in use now; the partner takes each message once.
    p->messages.pathChanged(now);
    sendMessages(now);
}

void peerSession::sendMessages(timePoint now) {
    if (current != sessionPhase::connected) return;
    // Bounded per call: the pacing allows a millisecond's worth ahead at most.
    p->messages.sendOnPath(p->paths.path() == pathKind::direct ? directTag() : 0);
    for (int i = 0; i < 1024; ++i) {
        auto packet = p->messages.nextPacket(now);
        if (!packet) break;
        if (p->paths.path() == pathKind::direct) {
            p->out.sealedDirect(std::move(*packet));
        } else {
            p->out.sealedRelay(std::move(*packet));
        }
    }
    if (p->messages.takeWritable()) p->out.report(writableEvent{});
    dueNext = std::min(dueNext, std::max(p->messages.dueAt(), now));
}

deliveryStats peerSession::stats() const {
    deliveryStats s = p->messages.deliveryCounts();
    s.unauthenticated = p->exchange.unauthenticatedCount() + (p->channel ? p->channel->dropped().unauthenticated : 0);
    s.replayed = p->channel ? p->channel->dropped().replayed : 0;
    s.failedExchanges = p->exchange.failedExchanges();
    return s;
}

peerSession::timePoint peerSession::service(timePoint now) {
    timePoint next = timePoint::max();
    switch (current) {
        case sessionPhase::idle:
        case sessionPhase::failed:
        case sessionPhase::ended:
            break;
        case sessionPhase::requesting:
            if (auto due = p->requests.retry(now, p->out)) {
                next = *due;
            } else {
                failRequest();
            }
            break;
        case sessionPhase::waitingForPartner:
            showCodeIfDue(now, next);
            if (now >= p->requests.hostLapsesAt()) {
                fail("no partner joined within " + seconds(timings.hostWaitLimit) + "; the match code " + matchCode() +
                         " has lapsed",
                     errorKind::nobodyJoined);
            } else {
                next = std::min(next, p->requests.hostLapsesAt());
            }
            break;
        case sessionPhase::confirming:
            if (auto due = p->exchange.serviceConfirming(now, p->out)) {
                next = *due;
            } else if (p->exchange.ownAnswerFailed()) {
                failAuthentication();
            } else {
                fail("joined, but the partner did not answer within " + seconds(timings.confirmLimit),
                     errorKind::partnerSilent);
            }
            break;
        case sessionPhase::connected:
            serviceConnected(now, next);
            break;
    }
    flush(now);
    dueNext = next;
    return next;
}

void peerSession::serviceConnected(timePoint now, timePoint& next) {
    // A relay-only guest cut off by a third party's join waits longer: the
    // server takes its join again only once its old entry has lapsed. Once
    // the path is on the private code, no join of the share code can cut it.
    bool mayBeCutOff = !isHost && p->paths.relayOnly() && !p->move.moved();
    auto silenceLimit = mayBeCutOff && !serverForgot ? timings.rejoinLimit : timings.partnerSilenceLimit;
    noticePause(now);
    if (now - p->paths.lastHeardAt() >= silenceLimit) {
        fail("nothing heard from the partner for " + seconds(silenceLimit) +
                 "; the partner or the session is gone",
             errorKind::partnerSilent);
        return;
    }
    next = p->exchange.serviceConnected(now, p->out);
    next = std::min(next, joinAgainIfQuiet(now));
    next = std::min(next, p->move.service(now, p->out));
    next = std::min(next, isHost ? p->back.serviceHost(now, relaySide == socketSide::second, p->out)
                                 : p->back.serviceGuest(now, p->move.moved(), p->out));
    judgeDirectPath(now);
    // A resent confirmation went through the relay: the keep-alives count from it.
    flush(now);
    auto step = p->paths.service(now, p->back.flags(isHost, now), p->out);
    if (step.fellBack) p->messages.pathChanged(now);
    sendMessages(now);
    next = std::min({next, step.next, std::max(p->messages.dueAt(), now)});
}

std::optional<failure> peerSession::send(std::string_view data, timePoint now) { return send(0, data, now); }

std::optional<failure> peerSession::send(std::size_t channel, std::string_view data, timePoint now) {
    if (current == sessionPhase::failed || current == sessionPhase::ended) return failed;
    if (current != sessionPhase::connected) return failure{"not connected to a partner yet", errorKind::badState};
    if (auto refused = p->messages.send(channel, data, now)) return refused;
    sendMessages(now);
    flush(now);
    return std::nullopt;
}

void peerSession::setSendRateLimit(std::uint64_t bytesPerSecond) { p->messages.setRateLimit(bytesPerSecond); }
std::size_t peerSession::unacknowledgedMessages() const { return p->messages.unacknowledgedMessages(); }
transportStats peerSession::statistics(timePoint now) const { return p->messages.statistics(now); }

void peerSession::close(timePoint now) {
    if (current == sessionPhase::connected) {
        std::string bye = encodeBye(static_cast<std::uint32_t>(p->messages.unreliableSent()));
        // On both paths, twice: a lost bye costs the partner its silence limit.
        for (int i = 0; i < 2; ++i) {
            p->out.sealedRelay(bye);
            if (p->paths.path() == pathKind::direct) p->out.sealedDirect(bye);
        }
        flush(now);
    }
    if (current != sessionPhase::failed && current != sessionPhase::ended) {
        end(failure{"the session is closed", errorKind::badState});
    }
}

void peerSession::ping(timePoint now) {
    p->requests.ping(now, p->out);
    flush(now);
}

std::vector<outgoingDatagram> peerSession::takeOutgoing() {
    std::vector<outgoingDatagram> taken;
    taken.swap(outgoing);
    return taken;
}

std::optional<peerEvent> peerSession::nextEvent() {
    if (events.empty()) return std::nullopt;
    peerEvent e = std::move(events.front());
    events.pop_front();
    return e;
}

void peerSession::fail(std::string text, errorKind kind) {
    current = sessionPhase::failed;
    p->exchange.forgetSecret();
    p->paths.stop();
    failed = failure{text, kind};
    p->out.report(failedEvent{failure{std::move(text), kind}});
}

void peerSession::end(failure why) {
    current = sessionPhase::ended;
    p->exchange.forgetSecret();
    p->paths.stop();
    failed = std::move(why);
}

void peerSession::flush(timePoint now) {
    // Counted as sent here: a failed send is a lost datagram, and the
    // retries and silence limits already deal with those.
    auto queue = [this](std::string bytes, const peerAddress& to, socketSide from, bool fresh = false) {
        outgoing.push_back({std::move(bytes), to, from, fresh});
    };
    for (auto& o : p->out.sends) {
        // A host that joined the private code relays from its second socket.
        socketSide relayFrom = hasSecondSocket && isHost ? relaySide : socketSide::first;
        switch (o.via) {
            case route::server:
            case route::relay:
                queue(o.bytes, serverAddress, socketSide::first);
                break;
            case route::sealedRelay:
                queue(p->channel->seal(o.bytes), serverAddress, relayFrom);
                break;
            case route::privateServer:
                if (hasSecondSocket) queue(o.bytes, serverAddress, socketSide::second, o.freshSocket);
                break;
            case route::sealedPrivate:
                if (hasSecondSocket) queue(p->channel->seal(o.bytes), serverAddress, socketSide::second);
                break;
            case route::sealedFirst:
                queue(p->channel->seal(o.bytes), serverAddress, socketSide::first);
                break;
            case route::sealedDirect:
                queue(p->channel->seal(o.bytes), *p->paths.partner(), socketSide::first);
                break;
            case route::sealedTo: {
                std::string sealed = p->channel->seal(o.bytes);
                if (o.bytes.front() == static_cast<char>(frameKind::punch)) {
                    p->paths.punchSent(p->channel->lastSentCounter(), o.to);
                }
                queue(std::move(sealed), o.to, socketSide::first);
                break;
            }
        }
        p->paths.sent(o.via, now);
    }
    p->out.sends.clear();
    for (auto& e : p->out.events) events.push_back(std::move(e));
    p->out.events.clear();
}

sealedChannel* peerSessionAccess::channel(peerSession& s) { return s.p->channel ? &*s.p->channel : nullptr; }
bool peerSessionAccess::moveUnderWay(const peerSession& s) { return s.p->move.underWay(); }
std::size_t peerSessionAccess::unacknowledged(const peerSession& s) { return s.p->messages.unacknowledgedMessages(); }

}  // namespace quon::client
