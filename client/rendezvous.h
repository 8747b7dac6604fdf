#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "client/outbox.h"
#include "quon/peerSession.h"

namespace quon::client {

// The session's side of the talk with the server: the request (host, join or
// rjoin) and its retries, the round-trip probe that decides when a host
// request may be resent, the caller's pings, and how long a host waits.
class rendezvous {
public:
    using timePoint = std::chrono::steady_clock::time_point;
    static constexpr std::size_t pingsRemembered = 64;

    explicit rendezvous(const sessionTimings& t) : timings(t) {}

    void host(timePoint now, outbox& out);
    // A pool's instance already answered our host request with a code.
    void adoptHosted(timePoint now);
    // offer: the guest's key exchange message, sent along with each resent
    // join (see attempt()).
    void join(std::string_view code, joinMode mode, std::string offer, timePoint now, outbox& out);

    // Sends the request again when it is due. The next time it is due, or
    // nullopt once every attempt went unanswered, or once the wait for the
    // answer to a refused request is over (refusal() tells which).
    std::optional<timePoint> retry(timePoint now, outbox& out);

    // MAXCN to a host request, NOKEY to a join: noted, not believed at once.
    // Anyone who knows the server's address can send one, and the server's
    // real answer (a code, START, OPPADDR) may still be on its way. It
    // stands when the wait for the request's answer ends: when the request
    // would be sent again.
    void refused(std::string reply) { refusalText = std::move(reply); }
    const std::optional<std::string>& refusal() const { return refusalText; }

    // The server issued a code: from now on the host's wait counts.
    void hosted(timePoint now) { hostedAt = now; }
    timePoint hostLapsesAt() const { return hostedAt + timings.hostWaitLimit; }

    void ping(timePoint now, outbox& out);  // the caller's; its answer is a pongEvent
    // An RPONG: measures our own probe, or reports the caller's ping.
    void pong(const std::string& token, timePoint now, outbox& out);

    bool hosting() const { return isHost; }
    // A code reply may be taken: a host request of ours is still unanswered.
    bool takeCodeReply();
    std::optional<std::chrono::microseconds> roundTrip() const { return serverRoundTrip; }

private:
    std::chrono::milliseconds requestWait() const;
    timePoint nextRequestAt() const;
    void attempt(timePoint now, outbox& out);
    std::string probe(std::string_view prefix, timePoint now);

    sessionTimings timings;
    bool isHost = false;
    std::string request;
    std::string offer;
    int attemptsMade = 0;
    int hostRequestsUnanswered = 0;
    timePoint lastRequestAt{};  // the last request itself (host, join, rjoin)
    timePoint lastProbeAt{};    // the host's last RPING
    std::optional<std::chrono::microseconds> serverRoundTrip;
    timePoint hostedAt{};
    std::optional<std::string> refusalText;
    struct pingSent {
        timePoint at;
        bool own;  // our round-trip probe, not the caller's
    };
    std::map<std::string, pingSent> pingsInFlight;  // by token: random, so a forged pong matches none
};

}  // namespace quon::client
