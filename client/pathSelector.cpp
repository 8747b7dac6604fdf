#include "client/pathSelector.h"

#include <algorithm>

#include "client/frame.h"

namespace quon::client {

pathSelector::pathSelector(peerAddress server, const sessionTimings& t)
    : serverAddress(server), timings(t), repunchDelay(t.repunchFirst) {}

void pathSelector::offerLocalAddresses(std::vector<peerAddress> addresses) {
    if (addresses.size() > maxCandidates) addresses.resize(maxCandidates);
    // A list that changes after it went (a router's mapping that came
    // late) goes again with the next service.
    if (candidatesSent && addresses != localAddresses) candidatesStale = true;
    localAddresses = std::move(addresses);
}

void pathSelector::learnCandidate(const peerAddress& a) {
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

void pathSelector::learnPublicIp(const peerAddress& a) {
    for (const auto& known : partnerPublicIps) {
        if (known.ip == a.ip) return;
    }
    if (partnerPublicIps.size() >= maxCandidates) partnerPublicIps.erase(partnerPublicIps.begin());
    partnerPublicIps.push_back(a);
}

void pathSelector::guessMappedPorts() {
    for (const auto& ip : partnerPublicIps) {
        for (const auto& local : partnerLocal) {
            peerAddress guess = ip;
            guess.port = local.port;
            learnCandidate(guess);
        }
    }
}

void pathSelector::partnerNamed(const peerAddress& a, bool connectedNow, timePoint now, outbox& out) {
    if (!isHost) {
        if (mode != joinMode::direct) return;
        learnCandidate(a);
        learnPublicIp(a);
        guessMappedPorts();
        // A new introduction (after a join again) while connected: punch it now.
        if (connectedNow && activePath != pathKind::direct && !punching) startPunchRound(now, out);
        return;
    }
    // Anyone can send an OPPADDR with the server's address, and a third
    // party's rjoin makes the server send one: it only names the address to
    // try (the newest one) once the guest's sealed frame asks for a direct path.
    serverNamed = a;
    if (!introduced) return;
    learnCandidate(a);
    learnPublicIp(a);
    guessMappedPorts();
    if (connectedNow && activePath != pathKind::direct && !punching) startPunchRound(now, out);
}

void pathSelector::connected(timePoint now, outbox& out) {
    lastHeard = now;
    if (!wantsDirect()) return;
    sendCandidates(out);
    startPunchRound(now, out);
}

void pathSelector::sendCandidates(outbox& out) {
    candidatesSent = true;
    candidatesStale = false;
    out.sealedRelay(encodeCandidatesFrame(localAddresses));
}

void pathSelector::startPunchRound(timePoint now, outbox& out) {
    if (candidates.empty()) return;
    punching = true;
    punchUntil = now + timings.punchDuration;
    punchAll(now, out);
    nextPunchAt = now + timings.punchInterval;
}

bool pathSelector::shunned(const peerAddress& a, timePoint now) const {
    return std::any_of(avoided.begin(), avoided.end(),
                       [&](const avoidance& x) { return now < x.until && sameEndpoint(x.address, a); });
}

void pathSelector::punchAll(timePoint now, outbox& out) {
    for (const auto& c : candidates) {
        if (!shunned(c, now)) out.sealedTo(encodePunch(), c);
    }
}

void pathSelector::punchSent(std::uint64_t counter, const peerAddress& to) {
    if (punchesSent.size() >= punchesRemembered) punchesSent.pop_front();
    punchesSent.push_back({counter, to});
}

bool pathSelector::heard(const peerAddress& from, bool viaRelay, timePoint now) {
    lastHeard = now;
    bool onDirectPath =
        !viaRelay && activePath == pathKind::direct && directAddress && sameEndpoint(from, *directAddress);
    if (onDirectPath) lastHeardDirect = now;
    return onDirectPath;
}

void pathSelector::punchArrived(const peerAddress& from, std::uint64_t counter, timePoint, outbox& out) {
    if (!wantsDirect()) return;  // relay mode means relay, whoever punches
    out.sealedTo(encodePunchAck(counter), from);
    // The partner reached us from here, perhaps through a NAT that gave it
    // another port than the server saw: punch back, and the answer decides.
    learnCandidate(from);
    if (activePath != pathKind::direct) out.sealedTo(encodePunch(), from);
}

void pathSelector::punchAnswered(std::uint64_t echoed, const peerAddress& from, std::uint32_t expected, timePoint now,
                                 outbox& out) {
    // Only an answer to a punch we sent to exactly this address proves the
    // path both ways; a copy sent on from elsewhere does not.
    if (shunned(from, now)) return;
    for (const auto& p : punchesSent) {
        if (p.counter == echoed && sameEndpoint(p.to, from)) {
            switchToDirect(from, expected, now, out);
            return;
        }
    }
}

void pathSelector::candidatesArrived(std::string_view body, timePoint now, outbox& out) {
    if (!isHost && mode == joinMode::relay) return;  // we never asked for a direct path
    if (isHost && !introduced) {
        // The guest's sealed frame is the only request for a direct path;
        // what is punched is the address the server saw it at and those it names.
        introduced = true;
        if (serverNamed) {
            learnCandidate(*serverNamed);
            learnPublicIp(*serverNamed);
        }
    }
    for (const auto& a : decodeCandidates(body)) {
        learnCandidate(a);
        bool known = std::any_of(partnerLocal.begin(), partnerLocal.end(),
                                 [&](const peerAddress& k) { return sameEndpoint(k, a); });
        if (!known) {
            if (partnerLocal.size() >= maxCandidates) partnerLocal.erase(partnerLocal.begin());
            partnerLocal.push_back(a);
        }
    }
    guessMappedPorts();
    if (!candidatesSent) sendCandidates(out);
    if (activePath != pathKind::direct && !punching) startPunchRound(now, out);
}

void pathSelector::switchToDirect(const peerAddress& to, std::uint32_t expected, timePoint now, outbox& out) {
    if (activePath == pathKind::direct) return;
    activePath = pathKind::direct;
    directAddress = to;
    ++switches;
    hadDirect = true;
    switchedAt = now;
    lastHeardDirect = now;
    lastSentDirect = timePoint{};  // probe at once, so the partner hears us here too
    punching = false;
    gaveUpOnce = true;  // "no direct path" is said only of a pair that never had one
    nextRoundAt = timePoint::max();
    repunchDelay = timings.repunchFirst;
    out.report(pathEvent{pathKind::direct, to, pathReason::punched});
    out.sealedDirect(encodeKeepAlive(expected));
    lastSentDirect = now;
}

bool pathSelector::partnerFellBack(timePoint now, outbox& out) {
    if (activePath != pathKind::direct) return false;
    fallBack(now, true, out);
    return true;
}

void pathSelector::fallBack(timePoint now, bool partnerSaidSo, outbox& out, pathReason why) {
    // A path that died soon after it was found (one that passes punches
    // and little else, say) sits out the next rounds like one that did not
    // deliver; one that served a while is punched again at once, so that it
    // comes back soon after an outage.
    if (activePath == pathKind::direct && why != pathReason::notDelivering && now - switchedAt < shortLived) {
        avoid(now);
    }
    activePath = pathKind::relay;
    out.report(pathEvent{pathKind::relay, serverAddress, partnerSaidSo ? pathReason::partnerLeft : why});
    if (!partnerSaidSo) {
        out.sealedRelay(encodeFallback());
        lastSentRelay = now;
    }
    nextRoundAt = now + repunchDelay;
    repunchDelay = std::min(repunchDelay * 2, hadDirect ? timings.repunchAfterOutageMax : timings.repunchMax);
}

void pathSelector::resumed(timePoint now) {
    lastHeard = now;
    lastHeardDirect = now;
    lastSentRelay = timePoint{};
    lastSentDirect = timePoint{};
}

void pathSelector::recovered(timePoint now, outbox& out) {
    if (!wantsDirect()) return;
    sendCandidates(out);
    repunchDelay = timings.repunchFirst;
    if (activePath != pathKind::direct && !punching) startPunchRound(now, out);
}

void pathSelector::directFailed(timePoint now, outbox& out) {
    if (activePath != pathKind::direct) return;
    avoid(now);
    fallBack(now, false, out, pathReason::notDelivering);
}

void pathSelector::avoid(timePoint now) {
    auto known = std::find_if(avoided.begin(), avoided.end(),
                              [&](const avoidance& x) { return sameEndpoint(x.address, *directAddress); });
    if (known == avoided.end()) {
        if (avoided.size() >= candidatesRemembered) avoided.erase(avoided.begin());
        avoided.push_back({*directAddress, now, 0});
        known = avoided.end() - 1;
    }
    ++known->failures;
    auto wait = std::chrono::seconds(10) * (1 << std::min(known->failures - 1, 4));
    known->until = now + std::min<std::chrono::steady_clock::duration>(wait, std::chrono::minutes(2));
}

void pathSelector::sent(route via, timePoint now) {
    if (via == route::relay || via == route::sealedRelay) lastSentRelay = now;
    if (via == route::sealedDirect) lastSentDirect = now;
}

pathSelector::step pathSelector::service(timePoint now, std::uint32_t expected, outbox& out, timePoint acknowledgeBy) {
    step result;
    if (candidatesStale && wantsDirect()) {
        sendCandidates(out);
        if (activePath != pathKind::direct && !punching) startPunchRound(now, out);
    }
    if (activePath == pathKind::direct && now - lastHeardDirect >= timings.directSilenceLimit) {
        fallBack(now, false, out);
        result.fellBack = true;
    }
    bool ackDue = now >= acknowledgeBy;
    if (activePath == pathKind::direct) {
        if (ackDue || now - lastSentDirect >= timings.probeInterval) {
            out.sealedDirect(encodeKeepAlive(expected));
            lastSentDirect = now;
        }
        if (now - lastSentRelay >= timings.relayKeepAliveWhileDirect) {
            out.sealedRelay(encodeKeepAlive(expected));
            lastSentRelay = now;
        }
    } else if (ackDue || now - lastSentRelay >= timings.keepAliveInterval) {
        out.sealedRelay(encodeKeepAlive(expected));
        lastSentRelay = now;
    }
    if (punching) {
        if (now >= punchUntil) {
            punching = false;
            if (!gaveUpOnce) {
                gaveUpOnce = true;
                out.report(punchGaveUpEvent{});
            }
            nextRoundAt = now + repunchDelay;
            repunchDelay = std::min(repunchDelay * 2, hadDirect ? timings.repunchAfterOutageMax : timings.repunchMax);
        } else if (now >= nextPunchAt) {
            punchAll(now, out);
            nextPunchAt = now + timings.punchInterval;
        }
    } else if (activePath == pathKind::relay && wantsDirect() && now >= nextRoundAt) {
        startPunchRound(now, out);
        if (!punching) nextRoundAt = timePoint::max();
    }
    result.next = nextDue();
    // Once sent, the acknowledgement is no longer due: the session says when the next one is.
    if (!ackDue) result.next = std::min(result.next, acknowledgeBy);
    return result;
}

pathSelector::timePoint pathSelector::nextDue() const {
    timePoint next = lastHeard + timings.partnerSilenceLimit;
    auto consider = [&next](timePoint t) { next = std::min(next, t); };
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

}  // namespace quon::client
