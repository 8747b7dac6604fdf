#include "quon/peerSession.h"

#include <algorithm>

#include "quon/matchCode.h"
#include "quon/wireWords.h"

namespace quon::client {
namespace {

constexpr std::size_t pingsRemembered = 64;
constexpr std::size_t exchangesRemembered = 4;
constexpr std::size_t candidatesRemembered = 16;
constexpr std::size_t punchesRemembered = 256;
// Data sent on the direct path and not yet acknowledged, kept for resending
// through the relay after a fallback; beyond this the oldest are given up.
constexpr std::size_t unacknowledgedKept = 8192;
constexpr std::size_t reorderTracked = 65536;
constexpr int ackEvery = 32;  // data frames received directly between acknowledgements
constexpr std::string_view serverPingPrefix = "qs";  // our own RPINGs, not the caller's

std::string seconds(std::chrono::milliseconds d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

std::string withTag(wireTag tag, std::string_view body) {
    std::string out(1, static_cast<char>(tag));
    out.append(body);
    return out;
}

}  // namespace

peerSession::peerSession(datagramSocket& sock, const clockSource& clk, peerAddress server, sessionTimings t)
    : socket(sock), clock(clk), serverAddress(server), timings(t), repunchDelay(t.repunchFirst) {}

std::string peerSession::shareText() const {
    if (code.empty()) return "";
    return shareCode{code, secret}.text();
}

void peerSession::host() {
    if (current != sessionPhase::idle) return;
    isHost = true;
    secret = drawShareSecret();
    request = std::string{hostWord};
    current = sessionPhase::requesting;
    sendRequest(clock.monotonicNow());
}

std::optional<failure> peerSession::join(std::string_view typedCode, joinMode how) {
    if (current != sessionPhase::idle) return failure{"this session was already started", errorKind::badState};
    auto parsed = parseShareCode(typedCode);
    if (!parsed.ok()) return parsed.error();
    code = parsed.value().relayCode;
    secret = parsed.value().secret;
    guestExchange.emplace(keyExchange::role::guest, secret, code);
    mode = how;
    request = std::string{how == joinMode::direct ? rjoinWord : joinWord} + " " + code;
    current = sessionPhase::requesting;
    sendRequest(clock.monotonicNow());
    return std::nullopt;
}

void peerSession::offerLocalAddresses(std::vector<peerAddress> addresses) {
    if (addresses.size() > maxCandidates) addresses.resize(maxCandidates);
    localAddresses = std::move(addresses);
}

std::chrono::milliseconds peerSession::requestWait() const {
    // A host request is not sent again while its answer may still be on the
    // way: a second one would tear down the session of the first.
    if (!serverRoundTrip) return timings.requestRetry;
    return std::max(timings.requestRetry,
                    std::chrono::ceil<std::chrono::milliseconds>(3 * *serverRoundTrip));
}

peerSession::timePoint peerSession::nextRequestAt() const {
    // Until the server answered an RPING, only the RPING is repeated.
    if (isHost && !serverRoundTrip) return lastProbeAt + timings.requestRetry;
    return lastRequestAt + requestWait();
}

void peerSession::sendRequest(timePoint now) {
    if (isHost) {
        // Measures the round trip that decides when a resend is safe.
        std::string token = std::string{serverPingPrefix} + std::to_string(++pingCounter);
        if (pingsInFlight.size() >= pingsRemembered) pingsInFlight.erase(pingsInFlight.begin());
        pingsInFlight[token] = now;
        (void)socket.sendTo(std::string{pingWord} + " " + token, serverAddress);
        lastProbeAt = now;
        if (attemptsMade == 0 || serverRoundTrip) {
            (void)socket.sendTo(request, serverAddress);
            lastRequestAt = now;
        }
    } else {
        (void)socket.sendTo(request, serverAddress);
        // A lost START or OPPADDR cannot be asked for again: the server
        // ignores a repeated join from its live guest. An offer relayed to
        // the partner and answered proves the join just as well.
        if (attemptsMade > 0) sendRelay(withTag(wireTag::offer, guestExchange->offer()), now);
        lastRequestAt = now;
    }
    ++attemptsMade;
}

void peerSession::handleDatagram(std::string_view bytes, const peerAddress& from) {
    // Idle still takes answers to pings; every other reply checks the phase.
    if (current == sessionPhase::failed || current == sessionPhase::ended) return;
    auto now = clock.monotonicNow();
    char first = bytes.empty() ? '\0' : bytes.front();
    bool peerFrame = first == static_cast<char>(wireTag::offer) || first == static_cast<char>(wireTag::answer) ||
                     first == static_cast<char>(wireTag::confirm) || first == static_cast<char>(wireTag::sealed);
    if (sameEndpoint(from, serverAddress)) {
        if (!peerFrame) {
            if (auto reply = parseServerReply(bytes)) handleReply(*reply, now);
        } else if (first == static_cast<char>(wireTag::sealed)) {
            handleSealed(bytes, from, true, now);
        } else {
            handleHandshake(static_cast<wireTag>(first), bytes.substr(1), now);
        }
        return;
    }
    // Off the relay only sealed frames count: anything else reaching our
    // port is ignored, and a sealed frame proves itself.
    if (first == static_cast<char>(wireTag::sealed)) handleSealed(bytes, from, false, now);
}

void peerSession::handleReply(const serverReply& reply, timePoint now) {
    if (auto* pong = std::get_if<pongReply>(&reply)) {
        auto it = pingsInFlight.find(pong->token);
        if (it == pingsInFlight.end()) return;
        auto roundTrip = std::chrono::duration_cast<std::chrono::microseconds>(now - it->second);
        if (pong->token.starts_with(serverPingPrefix)) {
            serverRoundTrip = roundTrip;
        } else {
            events.push_back(pongEvent{roundTrip});
        }
        pingsInFlight.erase(it);
        return;
    }
    if (auto* issued = std::get_if<codeReply>(&reply)) {
        // Of several answers the last is live: each host request tears down
        // the session of the one before.
        if (!isHost || (current != sessionPhase::requesting && current != sessionPhase::waitingForPartner)) return;
        if (issued->code != code) pending.clear();
        code = issued->code;
        current = sessionPhase::waitingForPartner;
        hostedAt = now;
        events.push_back(hostedEvent{shareText()});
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
        startConfirming(now);
        return;
    }
    if (auto* partner = std::get_if<partnerReply>(&reply)) {
        // Only a candidate: a forged notice costs some punches that nobody
        // can answer, and never moves the session anywhere.
        if (!isHost && mode != joinMode::direct) return;
        if (isHost && (current == sessionPhase::requesting || current == sessionPhase::idle)) return;
        learnCandidate(partner->partner);
        if (isHost) {
            introduced = true;
            if (current == sessionPhase::connected && activePath == pathKind::relay && !punching) {
                sendCandidates(now);
                startPunchRound(now);
            }
        } else if (current == sessionPhase::requesting) {
            startConfirming(now);
        }
    }
}

void peerSession::startConfirming(timePoint now) {
    current = sessionPhase::confirming;
    confirmBy = now + timings.confirmLimit;
    sendRelay(withTag(wireTag::offer, guestExchange->offer()), now);
    nextHelloAt = now + timings.helloInterval;
}

void peerSession::handleHandshake(wireTag tag, std::string_view body, timePoint now) {
    if (isHost && tag == wireTag::offer) {
        if (current != sessionPhase::waitingForPartner) return;
        for (auto& p : pending) {
            if (p.offer == body) return sendRelay(withTag(wireTag::answer, p.answer), now);
        }
        keyExchange exchange{keyExchange::role::host, secret, code};
        auto answer = exchange.answer(body);
        if (!answer) {
            ++earlyUnauthenticated;
            return;
        }
        if (pending.size() >= exchangesRemembered) pending.pop_front();
        pending.push_back({std::string{body}, *answer, exchange, sealedChannel{exchange.keys()}});
        sendRelay(withTag(wireTag::answer, *answer), now);
        return;
    }
    if (isHost && tag == wireTag::confirm) {
        if (current != sessionPhase::waitingForPartner) return;
        for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
            if (it->exchange.checkConfirmation(body)) return adopt(*it, now);
        }
        ++earlyUnauthenticated;
        return;
    }
    if (!isHost && tag == wireTag::answer) {
        bool waiting = current == sessionPhase::confirming || current == sessionPhase::requesting;
        if (guestExchange->done()) {
            // A late copy of the answer: the host may still lack our confirmation.
            if (current == sessionPhase::connected) sendRelay(withTag(wireTag::confirm, confirmation), now);
            return;
        }
        if (!waiting) return;
        auto confirmed = guestExchange->confirm(body);
        if (!confirmed) {
            fail("the partner could not prove that it knows the share code's secret; check the code "
                 "(authentication failed)",
                 errorKind::authenticationFailed);
            return;
        }
        confirmation = *confirmed;
        channel.emplace(guestExchange->keys());
        sendRelay(withTag(wireTag::confirm, confirmation), now);
        nextHelloAt = now + timings.helloInterval;
        markConnected(now);
        if (mode == joinMode::direct) {
            sendCandidates(now);
            startPunchRound(now);
        }
    }
}

void peerSession::adopt(pendingExchange& p, timePoint now) {
    channel.emplace(std::move(p.channel));
    pending.clear();
    markConnected(now);
    // Tells the guest that its confirmation arrived.
    sendSealedRelay(frameKind::keepAlive, ackBody(), now);
    if (introduced) {
        sendCandidates(now);
        startPunchRound(now);
    }
}

void peerSession::handleSealed(std::string_view bytes, const peerAddress& from, bool viaRelay, timePoint now) {
    std::optional<sealedChannel::opened> opened;
    if (channel) {
        opened = channel->open(bytes);
    } else if (isHost && current == sessionPhase::waitingForPartner) {
        // A sealed frame under a pending run's key confirms that run as well
        // as the tag would: only the guest that finished it holds the key.
        auto it = pending.rbegin();
        for (; it != pending.rend() && !opened; ++it) opened = it->channel.tryOpen(bytes);
        if (opened) {
            adopt(*std::prev(it), now);
        } else {
            ++earlyUnauthenticated;
        }
    } else {
        ++earlyUnauthenticated;
    }
    if (!opened || current != sessionPhase::connected) return;
    auto f = decodeFrame(opened->plain);
    if (!f) return;
    handleFrame(*f, opened->counter, from, viaRelay, now);
}

void peerSession::handleFrame(const frame& f, std::uint64_t counter, const peerAddress& from, bool viaRelay,
                              timePoint now) {
    lastHeard = now;
    partnerConfirmed = true;
    bool onDirectPath = !viaRelay && activePath == pathKind::direct && directAddress && sameEndpoint(from, *directAddress);
    if (onDirectPath) lastHeardDirect = now;
    switch (f.kind) {
        case frameKind::data:
            receiveData(readU32(f.body), f.body.substr(4));
            if (onDirectPath && ++receivedSinceAck >= ackEvery) sendSealedDirect(frameKind::keepAlive, ackBody(), now);
            return;
        case frameKind::keepAlive: {
            std::uint32_t ack = readU32(f.body);
            while (!unacknowledged.empty() && unacknowledged.front().sequence < ack) unacknowledged.pop_front();
            return;
        }
        case frameKind::punch: {
            if (viaRelay) return;
            std::string echo;
            putU64(echo, counter);
            std::string sealedAck = channel->seal(encodeFrame(frameKind::punchAck, echo));
            (void)socket.sendTo(sealedAck, from);
            // The partner reached us from here, perhaps through a NAT that
            // gave it another port than the server saw: punch back, and the
            // answer decides.
            learnCandidate(from);
            if (activePath != pathKind::direct) sendPunch(from, now);
            return;
        }
        case frameKind::punchAck: {
            if (viaRelay) return;
            std::uint64_t echoed = readU64(f.body);
            // Only an answer to a punch we sent to exactly this address
            // proves the path both ways; a copy sent on from elsewhere does not.
            for (const auto& p : punchesSent) {
                if (p.counter == echoed && sameEndpoint(p.to, from)) {
                    switchToDirect(from, now);
                    return;
                }
            }
            return;
        }
        case frameKind::candidates:
            for (const auto& a : decodeCandidates(f.body)) learnCandidate(a);
            if (isHost) introduced = true;
            if (!candidatesSent) sendCandidates(now);
            if (activePath != pathKind::direct && !punching) startPunchRound(now);
            return;
        case frameKind::fallback:
            if (activePath == pathKind::direct) fallBack(now, true);
            return;
        case frameKind::bye:
            partnerTotal = readU32(f.body);
            end(failure{"the partner left", errorKind::partnerLeft});
            events.push_back(partnerLeftEvent{});
            return;
    }
}

void peerSession::receiveData(std::uint32_t sequence, std::string_view data) {
    if (sequence < contiguous || beyond.count(sequence) != 0) {
        ++counts.duplicates;
        return;
    }
    if (highestSeen && sequence < *highestSeen) ++counts.reordered;
    if (!highestSeen || sequence > *highestSeen) highestSeen = sequence;
    ++counts.received;
    beyond.insert(sequence);
    while (!beyond.empty() && *beyond.begin() == contiguous) {
        beyond.erase(beyond.begin());
        ++contiguous;
    }
    // A gap that never fills is loss: stop tracking it rather than grow.
    while (beyond.size() > reorderTracked) {
        counts.lost += *beyond.begin() - contiguous;
        contiguous = *beyond.begin() + 1;
        beyond.erase(beyond.begin());
    }
    events.push_back(dataEvent{std::string{data}});
}

deliveryStats peerSession::stats() const {
    deliveryStats s = counts;
    std::uint64_t expected = partnerTotal ? *partnerTotal : (highestSeen ? std::uint64_t{*highestSeen} + 1 : 0);
    if (expected > s.received + s.lost) s.lost = expected - s.received;
    s.unauthenticated = earlyUnauthenticated + (channel ? channel->dropped().unauthenticated : 0);
    s.replayed = channel ? channel->dropped().replayed : 0;
    return s;
}

void peerSession::markConnected(timePoint now) {
    if (current == sessionPhase::connected) return;
    current = sessionPhase::connected;
    lastHeard = now;
    events.push_back(connectedEvent{});
}

void peerSession::learnCandidate(const peerAddress& a) {
    if (a.port <= 0 || a.port > 65535 || sameEndpoint(a, serverAddress)) return;
    for (const auto& own : localAddresses) {
        if (sameEndpoint(a, own)) return;
    }
    for (const auto& known : candidates) {
        if (sameEndpoint(a, known)) return;
    }
    if (candidates.size() >= candidatesRemembered) candidates.erase(candidates.begin());
    candidates.push_back(a);
}

void peerSession::sendCandidates(timePoint now) {
    candidatesSent = true;
    sendSealedRelay(frameKind::candidates, encodeCandidates(localAddresses), now);
}

void peerSession::startPunchRound(timePoint now) {
    if (!channel || candidates.empty()) return;
    punching = true;
    punchUntil = now + timings.punchDuration;
    for (const auto& c : candidates) sendPunch(c, now);
    nextPunchAt = now + timings.punchInterval;
}

void peerSession::sendPunch(const peerAddress& to, timePoint) {
    std::string bytes = channel->seal(encodeFrame(frameKind::punch));
    if (punchesSent.size() >= punchesRemembered) punchesSent.pop_front();
    punchesSent.push_back({channel->lastSentCounter(), to});
    (void)socket.sendTo(bytes, to);
}

void peerSession::switchToDirect(const peerAddress& to, timePoint now) {
    if (activePath == pathKind::direct) return;
    activePath = pathKind::direct;
    directAddress = to;
    lastHeardDirect = now;
    lastSentDirect = timePoint{};  // probe at once, so the partner hears us here too
    punching = false;
    gaveUpOnce = true;  // "no direct path" is said only of a pair that never had one
    nextRoundAt = timePoint::max();
    repunchDelay = timings.repunchFirst;
    events.push_back(pathEvent{pathKind::direct, to});
    sendSealedDirect(frameKind::keepAlive, ackBody(), now);
}

void peerSession::fallBack(timePoint now, bool partnerSaidSo) {
    activePath = pathKind::relay;
    events.push_back(pathEvent{pathKind::relay, serverAddress});
    if (!partnerSaidSo) sendSealedRelay(frameKind::fallback, {}, now);
    // What went out on the dead path and was not acknowledged goes again;
    // the partner drops what it already has by its sequence number.
    std::deque<sentData> resend;
    resend.swap(unacknowledged);
    for (const auto& d : resend) {
        std::string body;
        putU32(body, d.sequence);
        body += d.data;
        sendSealedRelay(frameKind::data, body, now);
    }
    nextRoundAt = now + repunchDelay;
    repunchDelay = std::min(repunchDelay * 2, timings.repunchMax);
}

void peerSession::tick() {
    auto now = clock.monotonicNow();
    switch (current) {
        case sessionPhase::idle:
        case sessionPhase::failed:
        case sessionPhase::ended:
            return;
        case sessionPhase::requesting:
            if (now >= nextRequestAt()) {
                if (attemptsMade >= timings.requestAttempts) {
                    fail("no answer from the server at " + serverAddress.text(), errorKind::noServerAnswer);
                    return;
                }
                sendRequest(now);
            }
            return;
        case sessionPhase::waitingForPartner:
            if (now >= hostedAt + timings.hostWaitLimit) {
                fail("no partner joined within " + seconds(timings.hostWaitLimit) + "; the match code " + code +
                         " has lapsed",
                     errorKind::nobodyJoined);
            }
            return;
        case sessionPhase::confirming:
            if (now >= confirmBy) {
                fail("joined, but the partner did not answer within " + seconds(timings.confirmLimit),
                     errorKind::partnerSilent);
                return;
            }
            if (now >= nextHelloAt) {
                sendRelay(withTag(wireTag::offer, guestExchange->offer()), now);
                nextHelloAt = now + timings.helloInterval;
            }
            return;
        case sessionPhase::connected:
            tickConnected(now);
            return;
    }
}

void peerSession::tickConnected(timePoint now) {
    if (now - lastHeard >= timings.partnerSilenceLimit) {
        fail("nothing heard from the partner for " + seconds(timings.partnerSilenceLimit) +
                 "; the partner or the session is gone",
             errorKind::partnerSilent);
        return;
    }
    if (!isHost && !partnerConfirmed && now >= nextHelloAt) {
        sendRelay(withTag(wireTag::confirm, confirmation), now);
        nextHelloAt = now + timings.helloInterval;
    }
    if (activePath == pathKind::direct && now - lastHeardDirect >= timings.directSilenceLimit) fallBack(now, false);
    if (activePath == pathKind::direct) {
        if (now - lastSentDirect >= timings.probeInterval) sendSealedDirect(frameKind::keepAlive, ackBody(), now);
        if (now - lastSentRelay >= timings.relayKeepAliveWhileDirect) {
            sendSealedRelay(frameKind::keepAlive, ackBody(), now);
        }
    } else if (now - lastSentRelay >= timings.keepAliveInterval) {
        sendSealedRelay(frameKind::keepAlive, ackBody(), now);
    }
    if (punching) {
        if (now >= punchUntil) {
            punching = false;
            if (!gaveUpOnce) {
                gaveUpOnce = true;
                events.push_back(punchGaveUpEvent{});
            }
            nextRoundAt = now + repunchDelay;
            repunchDelay = std::min(repunchDelay * 2, timings.repunchMax);
        } else if (now >= nextPunchAt) {
            for (const auto& c : candidates) sendPunch(c, now);
            nextPunchAt = now + timings.punchInterval;
        }
    } else if (activePath == pathKind::relay && wantsDirect() && now >= nextRoundAt) {
        startPunchRound(now);
        if (!punching) nextRoundAt = timePoint::max();
    }
}

bool peerSession::wantsDirect() const { return isHost ? introduced : mode == joinMode::direct; }

std::chrono::steady_clock::time_point peerSession::nextDeadline() const {
    timePoint next = timePoint::max();
    auto consider = [&next](timePoint t) { next = std::min(next, t); };
    switch (current) {
        case sessionPhase::idle:
        case sessionPhase::failed:
        case sessionPhase::ended:
            return next;
        case sessionPhase::requesting:
            consider(nextRequestAt());
            return next;
        case sessionPhase::waitingForPartner:
            consider(hostedAt + timings.hostWaitLimit);
            return next;
        case sessionPhase::confirming:
            consider(confirmBy);
            consider(nextHelloAt);
            return next;
        case sessionPhase::connected:
            consider(lastHeard + timings.partnerSilenceLimit);
            if (!isHost && !partnerConfirmed) consider(nextHelloAt);
            if (activePath == pathKind::direct) {
                consider(lastHeardDirect + timings.directSilenceLimit);
                consider(lastSentDirect + timings.probeInterval);
                consider(lastSentRelay + timings.relayKeepAliveWhileDirect);
            } else {
                consider(lastSentRelay + timings.keepAliveInterval);
                if (!punching && wantsDirect()) consider(nextRoundAt);
            }
            if (punching) {
                consider(nextPunchAt);
                consider(punchUntil);
            }
            return next;
    }
    return next;
}

std::optional<failure> peerSession::send(std::string_view data) {
    if (current == sessionPhase::failed || current == sessionPhase::ended) return failed;
    if (current != sessionPhase::connected) return failure{"not connected to a partner yet", errorKind::badState};
    if (data.size() > maxDataSize) {
        return failure{"datagram of " + std::to_string(data.size()) + " bytes is over the limit of " +
                           std::to_string(maxDataSize),
                       errorKind::badInput};
    }
    auto now = clock.monotonicNow();
    std::uint32_t sequence = nextSequence++;
    std::string body;
    body.reserve(4 + data.size());
    putU32(body, sequence);
    body.append(data);
    if (activePath == pathKind::direct) {
        sendSealedDirect(frameKind::data, body, now);
        if (unacknowledged.size() >= unacknowledgedKept) unacknowledged.pop_front();
        unacknowledged.push_back({sequence, std::string{data}});
    } else {
        sendSealedRelay(frameKind::data, body, now);
    }
    return std::nullopt;
}

void peerSession::close() {
    if (current == sessionPhase::connected) {
        auto now = clock.monotonicNow();
        std::string total;
        putU32(total, nextSequence);
        // On both paths, twice: a lost bye costs the partner its silence limit.
        for (int i = 0; i < 2; ++i) {
            sendSealedRelay(frameKind::bye, total, now);
            if (activePath == pathKind::direct) sendSealedDirect(frameKind::bye, total, now);
        }
    }
    if (current != sessionPhase::failed && current != sessionPhase::ended) {
        end(failure{"the session is closed", errorKind::badState});
    }
}

void peerSession::ping() {
    auto now = clock.monotonicNow();
    std::string token = "q" + std::to_string(++pingCounter);
    if (pingsInFlight.size() >= pingsRemembered) pingsInFlight.erase(pingsInFlight.begin());
    pingsInFlight[token] = now;
    (void)socket.sendTo(std::string{pingWord} + " " + token, serverAddress);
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

void peerSession::end(failure why) {
    current = sessionPhase::ended;
    punching = false;
    failed = std::move(why);
}

std::string peerSession::ackBody() const {
    std::string body;
    putU32(body, contiguous);
    return body;
}

void peerSession::sendRelay(std::string_view bytes, timePoint now) {
    // A failed send is a lost datagram: the retries and silence limits
    // already deal with those.
    (void)socket.sendTo(bytes, serverAddress);
    lastSentRelay = now;
}

void peerSession::sendSealedRelay(frameKind kind, std::string_view body, timePoint now) {
    sendRelay(channel->seal(encodeFrame(kind, body)), now);
}

void peerSession::sendSealedDirect(frameKind kind, std::string_view body, timePoint now) {
    (void)socket.sendTo(channel->seal(encodeFrame(kind, body)), *directAddress);
    lastSentDirect = now;
    if (kind != frameKind::data) receivedSinceAck = 0;
}

}  // namespace quon::client
