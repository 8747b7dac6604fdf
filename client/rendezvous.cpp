#include "client/rendezvous.h"

#include <algorithm>

#include "client/frame.h"
#include "client/serverReply.h"
#include "common/wireWords.h"

namespace quon::client {
namespace {

constexpr std::string_view serverPingPrefix = "qs";  // our own RPINGs, not the caller's
constexpr std::string_view callerPingPrefix = "q";

}  // namespace

void rendezvous::host(timePoint now, outbox& out) {
    isHost = true;
    request = std::string{hostWord};
    attempt(now, out);
}

void rendezvous::adoptHosted(timePoint now) {
    isHost = true;
    request = std::string{hostWord};
    attemptsMade = 1;
    lastRequestAt = now;
    hostedAt = now;
}

void rendezvous::join(std::string_view code, joinMode mode, std::string guestOffer, timePoint now, outbox& out) {
    isHost = false;
    request = std::string{mode == joinMode::direct ? rjoinWord : joinWord} + " " + std::string{code};
    offer = std::move(guestOffer);
    attempt(now, out);
}

std::chrono::milliseconds rendezvous::requestWait() const {
    // A host request is not sent again while its answer may still be on the
    // way: a second one would tear down the session of the first.
    if (!serverRoundTrip) return timings.requestRetry;
    return std::max(timings.requestRetry, std::chrono::ceil<std::chrono::milliseconds>(3 * *serverRoundTrip));
}

rendezvous::timePoint rendezvous::nextRequestAt() const {
    // Until the server answered an RPING, only the RPING is repeated.
    if (isHost && !serverRoundTrip) return lastProbeAt + timings.requestRetry;
    return lastRequestAt + requestWait();
}

std::optional<rendezvous::timePoint> rendezvous::retry(timePoint now, outbox& out) {
    if (now >= nextRequestAt()) {
        // A refused request is not sent again once its wait is over: had
        // the refusal been forged, the server's real answer would be here.
        // While a host's round trip is unknown only its probe is repeated,
        // and the wait for the host request goes on.
        bool waitOver = !isHost || serverRoundTrip;
        if ((refusalText && waitOver) || attemptsMade >= timings.requestAttempts) return std::nullopt;
        attempt(now, out);
    }
    return nextRequestAt();
}

std::string rendezvous::probe(std::string_view prefix, timePoint now) {
    std::string token = probeToken(prefix);
    if (pingsInFlight.size() >= pingsRemembered) {
        // The oldest goes: tokens are random, so the map's order is no age.
        pingsInFlight.erase(std::min_element(pingsInFlight.begin(), pingsInFlight.end(),
                                             [](const auto& a, const auto& b) { return a.second.at < b.second.at; }));
    }
    pingsInFlight[token] = {now, prefix == serverPingPrefix};
    return std::string{pingWord} + " " + token;
}

void rendezvous::attempt(timePoint now, outbox& out) {
    if (isHost) {
        // Measures the round trip that decides when a resend is safe.
        out.toServer(probe(serverPingPrefix, now));
        lastProbeAt = now;
        if (attemptsMade == 0 || serverRoundTrip) {
            out.toServer(request);
            lastRequestAt = now;
            ++hostRequestsUnanswered;
        }
    } else {
        out.toServer(request);
        // A lost START or OPPADDR cannot be asked for again: the server
        // ignores a repeated join from its live guest. An offer relayed to
        // the partner and answered proves the join just as well.
        if (attemptsMade > 0) out.relay(encodeOffer(offer));
        lastRequestAt = now;
    }
    ++attemptsMade;
}

bool rendezvous::takeCodeReply() {
    if (hostRequestsUnanswered == 0) return false;
    --hostRequestsUnanswered;
    return true;
}

void rendezvous::ping(timePoint now, outbox& out) { out.toServer(probe(callerPingPrefix, now)); }

void rendezvous::pong(const std::string& token, timePoint now, outbox& out) {
    auto it = pingsInFlight.find(token);
    if (it == pingsInFlight.end()) return;
    auto measured = std::chrono::duration_cast<std::chrono::microseconds>(now - it->second.at);
    if (it->second.own) {
        serverRoundTrip = measured;
    } else {
        out.report(pongEvent{measured});
    }
    pingsInFlight.erase(it);
}

}  // namespace quon::client
