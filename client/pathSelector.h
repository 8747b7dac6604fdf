#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "client/outbox.h"
#include "quon/peerAddress.h"
#include "quon/peerSession.h"

namespace quon::client {

// Which way frames go once the key is agreed: the candidates to punch, the
// rounds of punches and their backing off, the switch to a direct path that
// answered, the fallback to the relay when it dies, and the keep-alives that
// keep both paths (and the server's session) alive.
class pathSelector {
public:
    using timePoint = std::chrono::steady_clock::time_point;
    static constexpr std::size_t candidatesRemembered = 16;
    static constexpr std::size_t punchesRemembered = 256;

    pathSelector(peerAddress server, const sessionTimings& t);

    void start(bool host, joinMode how) {
        isHost = host;
        mode = how;
    }
    // This peer's own addresses: offered to the partner, never taken as its.
    void offerLocalAddresses(std::vector<peerAddress> addresses);

    pathKind path() const { return activePath; }
    const std::optional<peerAddress>& partner() const { return directAddress; }
    const std::vector<peerAddress>& candidateList() const { return candidates; }
    bool punchingNow() const { return punching; }

    // The server named the partner (OPPADDR). Only a candidate, and for a
    // host only once the guest's sealed frame asked for a direct path: a
    // forged notice moves nothing and starts no punching.
    void partnerNamed(const peerAddress& a, bool connected, timePoint now, outbox& out);
    // The key is agreed: offer our addresses and punch, if a direct path is wanted.
    void connected(timePoint now, outbox& out);

    // Something authentic arrived; true when it came on the direct path.
    bool heard(const peerAddress& from, bool viaRelay, timePoint now);
    void punchArrived(const peerAddress& from, std::uint64_t counter, timePoint now, outbox& out);
    // expected: what our keep-alives acknowledge.
    void punchAnswered(std::uint64_t echoed, const peerAddress& from, std::uint32_t expected, timePoint now,
                       outbox& out);
    void candidatesArrived(std::string_view body, timePoint now, outbox& out);
    // The partner left the direct path; true when we were on it (resend then).
    bool partnerFellBack(timePoint now, outbox& out);

    // The session sent something: keep-alives count from here.
    void sent(route via, timePoint now);
    // The sealed counter of a punch sent, so that its answer proves the path.
    void punchSent(std::uint64_t counter, const peerAddress& to);

    // Neither side asked for a direct path: the relay is the only one.
    bool relayOnly() const { return !wantsDirect(); }
    bool wantsDirectPath() const { return wantsDirect(); }
    timePoint lastHeardAt() const { return lastHeard; }
    bool partnerSilent(timePoint now) const { return now - lastHeard >= timings.partnerSilenceLimit; }
    struct step {
        timePoint next;         // when service is due again
        bool fellBack = false;  // the direct path died: resend what it did not deliver
    };
    // Keep-alives, the direct path's silence, rounds of punches. A keep-alive
    // goes out on the path in use at acknowledgeBy too, whatever else flows.
    step service(timePoint now, std::uint32_t expected, outbox& out, timePoint acknowledgeBy = timePoint::max());
    void stop() { punching = false; }

    // The driver stopped calling for a while (a paused process): every path
    // is given a fresh start instead of being judged by the pause's silence.
    void resumed(timePoint now);
    // The partner is heard again after a quiet spell, in which either
    // side's address may have changed: our addresses go to it again and a
    // round of punches starts at once.
    void recovered(timePoint now, outbox& out);
    // The direct path carried data that the partner did not acknowledge
    // while punches and probes passed (a third address in between that
    // drops data, say): back to the relay, and that address is left out of
    // the next round of punches.
    void directFailed(timePoint now, outbox& out);
    // Counts the switches to a direct path, so that a caller can tell one
    // direct path from the next.
    std::uint64_t directSwitches() const { return switches; }

private:
    bool wantsDirect() const { return isHost ? introduced : mode == joinMode::direct; }
    void learnCandidate(const peerAddress& a);
    // The partner's public IP address (from the server) with the ports of
    // its own addresses: where a NAT that keeps ports maps it.
    void learnPublicIp(const peerAddress& a);
    void guessMappedPorts();
    bool shunned(const peerAddress& a, timePoint now) const;
    void sendCandidates(outbox& out);
    void startPunchRound(timePoint now, outbox& out);
    void punchAll(timePoint now, outbox& out);
    void switchToDirect(const peerAddress& to, std::uint32_t expected, timePoint now, outbox& out);
    void fallBack(timePoint now, bool partnerSaidSo, outbox& out, pathReason why = pathReason::directSilent);
    timePoint nextDue() const;

    peerAddress serverAddress;
    sessionTimings timings;
    bool isHost = false;
    joinMode mode = joinMode::relay;

    std::vector<peerAddress> localAddresses;
    std::vector<peerAddress> candidates;
    std::vector<peerAddress> partnerLocal;      // what the partner's candidates frames named
    std::vector<peerAddress> partnerPublicIps;  // the addresses the server named, port aside
    // Addresses whose direct path failed to deliver, left out of the punches
    // for a while that doubles with each failure: someone in between who
    // passes punches and drops data does not win back the path round after round.
    struct avoidance {
        peerAddress address;
        timePoint until;
        int failures = 0;
    };
    std::vector<avoidance> avoided;
    std::uint64_t switches = 0;
    bool hadDirect = false;
    timePoint switchedAt{};
    static constexpr std::chrono::seconds shortLived{10};
    void avoid(timePoint now);
    bool introduced = false;  // host: the guest's sealed candidates frame asked for a direct path
    std::optional<peerAddress> serverNamed;  // host: the newest OPPADDR, tried only once introduced
    bool candidatesSent = false;
    bool candidatesStale = false;
    bool punching = false;
    bool gaveUpOnce = false;
    timePoint punchUntil{};
    timePoint nextPunchAt{};
    timePoint nextRoundAt = timePoint::max();
    std::chrono::milliseconds repunchDelay{};
    struct sentPunch {
        std::uint64_t counter;
        peerAddress to;
    };
    std::deque<sentPunch> punchesSent;

    pathKind activePath = pathKind::relay;
    std::optional<peerAddress> directAddress;
    timePoint lastHeard{};
    timePoint lastHeardDirect{};
    timePoint lastSentRelay{};
    timePoint lastSentDirect{};
};

}  // namespace quon::client
