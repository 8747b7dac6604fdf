#include "quon/peerSession.h"

#include <algorithm>

#include "quon/matchCode.h"

namespace quon::client {
namespace {

constexpr std::size_t pingsRemembered = 64;

std::string seconds(std::chrono::milliseconds d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

}  // namespace

peerSession::peerSession(datagramSocket& sock, const clockSource& clk, peerAddress server, sessionTimings t)
    : socket(sock), clock(clk), serverAddress(server), timings(t) {}

void peerSession::host() {
    if (current != sessionPhase::idle) return;
    isHost = true;
    request = "host";
    current = sessionPhase::requesting;
    sendRequest();
}

std::optional<failure> peerSession::join(std::string_view typedCode, joinMode how) {
    if (current != sessionPhase::idle) return failure{"this session was already started", errorKind::badState};
    auto normalized = normalizeMatchCode(typedCode);
    if (!normalized.ok()) return normalized.error();
    code = normalized.value();
    mode = how;
    request = (how == joinMode::direct ? "rjoin " : "join ") + code;
    current = sessionPhase::requesting;
    sendRequest();
    return std::nullopt;
}

void peerSession::sendRequest() {
    auto now = clock.monotonicNow();
    (void)socket.sendTo(request, serverAddress);
    // A lost START or OPPADDR cannot be asked for again: the server ignores a
    // repeated join from its live guest. A hello relayed to the partner and
    // answered proves the join just as well.
    if (!isHost && attemptsMade > 0) sendRelay(frameKind::hello, {}, now);
    ++attemptsMade;
    nextRetryAt = now + timings.requestRetry;
}

void peerSession::handleDatagram(std::string_view bytes, const peerAddress& from) {
    // Idle still takes answers to pings; every other reply checks the phase.
    if (current == sessionPhase::failed) return;
    auto now = clock.monotonicNow();
    if (sameEndpoint(from, serverAddress)) {
        if (auto f = decodeFrame(bytes)) {
            handleRelayedFrame(*f, now);
        } else if (auto reply = parseServerReply(bytes)) {
            handleReply(*reply, now);
        }
        return;
    }
    // Only the address the server named may use the direct path; anything
    // else reaching our port is ignored.
    if (partnerDirect && sameEndpoint(from, *partnerDirect)) {
        if (auto f = decodeFrame(bytes)) handleDirectFrame(*f, now);
    }
}

void peerSession::handleReply(const serverReply& reply, timePoint now) {
    if (auto* pong = std::get_if<pongReply>(&reply)) {
        auto it = pingsInFlight.find(pong->token);
        if (it == pingsInFlight.end()) return;
        events.push_back(pongEvent{std::chrono::duration_cast<std::chrono::microseconds>(now - it->second)});
        pingsInFlight.erase(it);
        return;
    }
    if (auto* issued = std::get_if<codeReply>(&reply)) {
        // After a resent host request the server has dropped the session of
        // the first reply, so a later code always replaces an earlier one.
        if (!isHost || (current != sessionPhase::requesting && current != sessionPhase::waitingForPartner)) return;
        code = issued->code;
        current = sessionPhase::waitingForPartner;
        hostedAt = now;
        events.push_back(hostedEvent{code});
        return;
    }
    if (auto* full = std::get_if<serverFullReply>(&reply)) {
        if (isHost && current == sessionPhase::requesting) {
            fail("the server is full (" + full->text + "); try again later", errorKind::serverFull);
        }
        return;
    }
    if (std::holds_alternative<unknownCodeReply>(reply)) {
        if (!isHost && current == sessionPhase::requesting) {
            fail("no session has the match code " + code + " (NOKEY)", errorKind::unknownCode);
        }
        return;
    }
    if (std::holds_alternative<startReply>(reply)) {
        if (isHost || mode != joinMode::relay || current != sessionPhase::requesting) return;
        current = sessionPhase::confirming;
        confirmBy = now + timings.confirmLimit;
        sendRelay(frameKind::hello, {}, now);
        nextHelloAt = now + timings.helloInterval;
        return;
    }
    if (auto* partner = std::get_if<partnerReply>(&reply)) {
        if (!isHost && mode != joinMode::direct) return;
        if (isHost && current == sessionPhase::requesting) return;
        learnPartner(*partner, now);
        if (!isHost && current == sessionPhase::requesting) {
            current = sessionPhase::confirming;
            confirmBy = now + timings.confirmLimit;
            sendRelay(frameKind::hello, {}, now);
            nextHelloAt = now + timings.helloInterval;
        }
    }
}

void peerSession::learnPartner(const partnerReply& reply, timePoint now) {
    // One introduction per session: a stray or late second notice must not
    // redirect an established direct path.
    if (partnerDirect) return;
    partnerDirect = reply.partner;
    sessionId = reply.sessionId;
    punching = true;
    punchUntil = now + timings.punchDuration;
    sendDirect(frameKind::punch, sessionId, now);
    nextPunchAt = now + timings.punchInterval;
}

void peerSession::handleRelayedFrame(const frame& f, timePoint now) {
    bool expectingPartner = current == sessionPhase::waitingForPartner || current == sessionPhase::confirming ||
                            current == sessionPhase::connected ||
                            (!isHost && current == sessionPhase::requesting);
    if (!expectingPartner) return;
    if (f.kind == frameKind::punch || f.kind == frameKind::punchAck) return;  // only meaningful directly
    markConnected(now);
    lastHeard = now;
    if (f.kind == frameKind::hello) sendRelay(frameKind::helloAck, {}, now);
    if (f.kind == frameKind::data) events.push_back(dataEvent{std::string{f.body}});
}

void peerSession::handleDirectFrame(const frame& f, timePoint now) {
    switch (f.kind) {
        case frameKind::punch:
            if (f.body != sessionId) return;
            sendDirect(frameKind::punchAck, sessionId, now);
            break;
        case frameKind::punchAck:
            if (f.body != sessionId) return;
            break;
        case frameKind::data:
        case frameKind::keepAlive:
            break;
        case frameKind::hello:
        case frameKind::helloAck:
            return;
    }
    markConnected(now);
    lastHeard = now;
    lastHeardDirect = now;
    if (f.kind == frameKind::punch || f.kind == frameKind::punchAck) switchPath(pathKind::direct, now);
    if (f.kind == frameKind::data) events.push_back(dataEvent{std::string{f.body}});
}

void peerSession::markConnected(timePoint now) {
    if (current == sessionPhase::connected) return;
    current = sessionPhase::connected;
    lastHeard = now;
    events.push_back(connectedEvent{});
}

void peerSession::switchPath(pathKind path, timePoint now) {
    if (activePath == path) return;
    activePath = path;
    if (path == pathKind::direct) {
        lastHeardDirect = now;
        events.push_back(pathEvent{path, *partnerDirect});
    } else {
        events.push_back(pathEvent{path, serverAddress});
    }
}

void peerSession::tick() {
    auto now = clock.monotonicNow();
    switch (current) {
        case sessionPhase::idle:
        case sessionPhase::failed:
            return;
        case sessionPhase::requesting:
            if (now >= nextRetryAt) {
                if (attemptsMade >= timings.requestAttempts) {
                    fail("no answer from the server at " + serverAddress.text(), errorKind::noServerAnswer);
                    return;
                }
                sendRequest();
            }
            break;
        case sessionPhase::waitingForPartner:
            if (now >= hostedAt + timings.hostWaitLimit) {
                fail("no partner joined within " + seconds(timings.hostWaitLimit) + "; the match code " + code +
                     " has lapsed",
                     errorKind::nobodyJoined);
                return;
            }
            break;
        case sessionPhase::confirming:
            if (now >= confirmBy) {
                fail("joined, but the partner did not answer within " + seconds(timings.confirmLimit), errorKind::partnerSilent);
                return;
            }
            if (now >= nextHelloAt) {
                sendRelay(frameKind::hello, {}, now);
                nextHelloAt = now + timings.helloInterval;
            }
            break;
        case sessionPhase::connected:
            tickConnected(now);
            if (current == sessionPhase::failed) return;
            break;
    }
    if (punching) {
        if (now >= punchUntil) {
            punching = false;
            if (activePath != pathKind::direct) events.push_back(punchGaveUpEvent{});
        } else if (now >= nextPunchAt) {
            sendDirect(frameKind::punch, sessionId, now);
            nextPunchAt = now + timings.punchInterval;
        }
    }
}

void peerSession::tickConnected(timePoint now) {
    if (now - lastHeard >= timings.partnerSilenceLimit) {
        fail("nothing heard from the partner for " + seconds(timings.partnerSilenceLimit) +
             "; the partner or the session is gone",
             errorKind::partnerSilent);
        return;
    }
    if (activePath == pathKind::direct && now - lastHeardDirect >= timings.directSilenceLimit) {
        switchPath(pathKind::relay, now);
    }
    if (activePath == pathKind::direct) {
        if (now - lastSentDirect >= timings.keepAliveInterval) sendDirect(frameKind::keepAlive, {}, now);
        if (now - lastSentRelay >= timings.relayKeepAliveWhileDirect) sendRelay(frameKind::keepAlive, {}, now);
    } else if (now - lastSentRelay >= timings.keepAliveInterval) {
        sendRelay(frameKind::keepAlive, {}, now);
    }
}

std::chrono::steady_clock::time_point peerSession::nextDeadline() const {
    timePoint next = timePoint::max();
    auto consider = [&next](timePoint t) { next = std::min(next, t); };
    switch (current) {
        case sessionPhase::idle:
        case sessionPhase::failed:
            return next;
        case sessionPhase::requesting:
            consider(nextRetryAt);
            break;
        case sessionPhase::waitingForPartner:
            consider(hostedAt + timings.hostWaitLimit);
            break;
        case sessionPhase::confirming:
            consider(confirmBy);
            consider(nextHelloAt);
            break;
        case sessionPhase::connected:
            consider(lastHeard + timings.partnerSilenceLimit);
            if (activePath == pathKind::direct) {
                consider(lastHeardDirect + timings.directSilenceLimit);
                consider(lastSentDirect + timings.keepAliveInterval);
                consider(lastSentRelay + timings.relayKeepAliveWhileDirect);
            } else {
                consider(lastSentRelay + timings.keepAliveInterval);
            }
            break;
    }
    if (punching) {
        consider(nextPunchAt);
        consider(punchUntil);
    }
    return next;
}

std::optional<failure> peerSession::send(std::string_view data) {
    if (current == sessionPhase::failed) return failed;
    if (current != sessionPhase::connected) return failure{"not connected to a partner yet", errorKind::badState};
    if (data.size() > maxDataSize) {
        return failure{"datagram of " + std::to_string(data.size()) + " bytes is over the limit of " +
                       std::to_string(maxDataSize),
                       errorKind::badInput};
    }
    auto now = clock.monotonicNow();
    if (activePath == pathKind::direct) {
        sendDirect(frameKind::data, data, now);
    } else {
        sendRelay(frameKind::data, data, now);
    }
    return std::nullopt;
}

void peerSession::ping() {
    auto now = clock.monotonicNow();
    std::string token = "q" + std::to_string(++pingCounter);
    if (pingsInFlight.size() >= pingsRemembered) pingsInFlight.erase(pingsInFlight.begin());
    pingsInFlight[token] = now;
    (void)socket.sendTo("RPING " + token, serverAddress);
}

std::optional<peerEvent> peerSession::nextEvent() {
    if (events.empty()) return std::nullopt;
    peerEvent e = std::move(events.front());
    events.pop_front();
    return e;
}

void peerSession::fail(std::string text, errorKind kind) {
    current = sessionPhase::failed;
    punching = false;
    failed = failure{text, kind};
    events.push_back(failedEvent{failure{std::move(text), kind}});
}

void peerSession::sendRelay(frameKind kind, std::string_view body, timePoint now) {
    // A failed send is a lost datagram: the retries and silence limits
    // already deal with those.
    (void)socket.sendTo(encodeFrame(kind, body), serverAddress);
    lastSentRelay = now;
}

void peerSession::sendDirect(frameKind kind, std::string_view body, timePoint now) {
    (void)socket.sendTo(encodeFrame(kind, body), *partnerDirect);
    lastSentDirect = now;
}

}  // namespace quon::client
