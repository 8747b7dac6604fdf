#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quon/clockSource.h"
#include "quon/datagramSocket.h"
#include "quon/frame.h"
#include "quon/keyExchange.h"
#include "quon/peerAddress.h"
#include "quon/sealedChannel.h"
#include "quon/serverReply.h"
#include "quon/shareCode.h"
#include "quon/result.h"

namespace quon::client {

// The peer library's names for the types it shares with the server.
using quon::datagramSocket;
using quon::peerAddress;

enum class pathKind { relay, direct };
enum class joinMode { relay, direct };  // join, or rjoin and hole punching
enum class sessionPhase { idle, requesting, waitingForPartner, confirming, connected, ended, failed };

// Defaults fit a server that drops a session after 30 s without a forwarded
// datagram and a fresh match code after 120 s.
struct sessionTimings {
    using ms = std::chrono::milliseconds;
    ms requestRetry{1000};        // resend host/join/rjoin when no answer came
    int requestAttempts = 5;
    ms helloInterval{500};        // guest's key exchange messages until answered
    ms confirmLimit{10000};       // ... and how long it waits for the answer
    ms hostWaitLimit{120000};     // the server forgets an unjoined code then
    ms keepAliveInterval{5000};   // on the relay, while idle
    ms relayKeepAliveWhileDirect{10000};  // keeps the relay as a fallback
    ms probeInterval{1000};       // on the direct path, whatever else flows
    ms directSilenceLimit{3000};  // direct path dead: back to the relay
    ms partnerSilenceLimit{20000}; // nothing on any path: session is over
    ms punchInterval{200};
    ms punchDuration{5000};
    ms repunchFirst{1000};        // pause before the first new round of punches
    ms repunchMax{30000};         // ... doubling up to this
};

struct hostedEvent {  // the server issued (or, after a resent request, replaced) the code
    std::string code;  // the share code: the server's part, a dash, the secret
};
struct connectedEvent {};  // the partner proved the key
struct pathEvent {
    pathKind path;
    peerAddress via;  // the partner for a direct path, else the server
};
struct punchGaveUpEvent {};  // the first round of punching ended without a direct path
struct dataEvent {
    std::string data;
};
struct pongEvent {
    std::chrono::microseconds roundTrip;
};
struct partnerLeftEvent {};
struct failedEvent {
    failure why;  // why.kind tells the endings apart, authenticationFailed among them
};
using peerEvent = std::variant<hostedEvent, connectedEvent, pathEvent, punchGaveUpEvent, dataEvent, pongEvent,
                               partnerLeftEvent, failedEvent>;

// What arrived from the partner, and what was thrown away.
struct deliveryStats {
    std::uint64_t received = 0;    // distinct data frames
    std::uint64_t lost = 0;        // sent by the partner (as its bye counts them, else up to the newest seen) but never here
    std::uint64_t reordered = 0;   // arrived after a later one
    std::uint64_t duplicates = 0;  // the same data frame again (resent after a fallback)
    std::uint64_t unauthenticated = 0;  // peer datagrams that failed authentication: forged, tampered, wrong key
    std::uint64_t replayed = 0;
};

// One peer's side of a session, without any I/O of its own: feed it every
// datagram the socket receives and call tick() at nextDeadline() (or later);
// it sends through the socket and reports through nextEvent().
class peerSession {
public:
    peerSession(datagramSocket& socket, const clockSource& clock, peerAddress server, sessionTimings timings = {});

    void host();
    // typedCode is the whole share code; a malformed one fails here.
    std::optional<failure> join(std::string_view typedCode, joinMode mode);
    // This peer's own addresses (interface address, our port): offered to the
    // partner inside the sealed channel, and never taken as the partner's.
    void offerLocalAddresses(std::vector<peerAddress> addresses);

    void handleDatagram(std::string_view bytes, const peerAddress& from);
    void tick();
    std::chrono::steady_clock::time_point nextDeadline() const;

    std::optional<failure> send(std::string_view data);
    void ping();  // the answer arrives as a pongEvent
    // Says bye to the partner; the session ends.
    void close();

    std::optional<peerEvent> nextEvent();

    sessionPhase phase() const { return current; }
    pathKind path() const { return activePath; }
    const std::string& matchCode() const { return code; }  // the server's six characters
    std::string shareText() const;                           // what the host shows
    const peerAddress& server() const { return serverAddress; }
    std::optional<peerAddress> partnerAddress() const { return directAddress; }
    // Why the session is over (failed or ended): partnerLeft after the
    // partner's bye, badState after close().
    const std::optional<failure>& lastFailure() const { return failed; }
    deliveryStats stats() const;

private:
    using timePoint = std::chrono::steady_clock::time_point;
    struct pendingExchange {
        std::string offer;
        std::string answer;
        keyExchange exchange;
        sealedChannel channel;
    };
    struct sentData {
        std::uint32_t sequence;
        std::string data;
    };
    struct sentPunch {
        std::uint64_t counter;
        peerAddress to;
    };

    void sendRequest(timePoint now);
    std::chrono::milliseconds requestWait() const;
    timePoint nextRequestAt() const;
    void handleReply(const serverReply& reply, timePoint now);
    void handleHandshake(wireTag tag, std::string_view body, timePoint now);
    void handleSealed(std::string_view bytes, const peerAddress& from, bool viaRelay, timePoint now);
    void handleFrame(const frame& f, std::uint64_t counter, const peerAddress& from, bool viaRelay, timePoint now);
    void receiveData(std::uint32_t sequence, std::string_view data);
    void adopt(pendingExchange& p, timePoint now);
    void startConfirming(timePoint now);
    void markConnected(timePoint now);
    void learnCandidate(const peerAddress& a);
    void startPunchRound(timePoint now);
    void sendPunch(const peerAddress& to, timePoint now);
    void switchToDirect(const peerAddress& to, timePoint now);
    void fallBack(timePoint now, bool partnerSaidSo);
    void sendCandidates(timePoint now);
    void tickConnected(timePoint now);
    void fail(std::string text, errorKind kind);
    void end(failure why);
    void sendRelay(std::string_view bytes, timePoint now);
    void sendSealedRelay(frameKind kind, std::string_view body, timePoint now);
    void sendSealedDirect(frameKind kind, std::string_view body, timePoint now);
    std::string ackBody() const;
    bool wantsDirect() const;

    datagramSocket& socket;
    const clockSource& clock;
    peerAddress serverAddress;
    sessionTimings timings;

    sessionPhase current = sessionPhase::idle;
    bool isHost = false;
    joinMode mode = joinMode::relay;
    std::string code;
    std::string secret;
    std::string request;
    int attemptsMade = 0;
    timePoint lastRequestAt{};  // the last request itself (host, join, rjoin)
    timePoint lastProbeAt{};    // the host's last RPING
    std::optional<std::chrono::microseconds> serverRoundTrip;
    timePoint hostedAt{};
    timePoint confirmBy{};
    timePoint nextHelloAt{};

    // Key exchange: the guest's one run, the host's runs still waiting for
    // a confirmation (a guest with a wrong secret never confirms).
    std::optional<keyExchange> guestExchange;
    std::string confirmation;
    bool partnerConfirmed = false;
    std::deque<pendingExchange> pending;
    std::optional<sealedChannel> channel;
    std::uint64_t earlyUnauthenticated = 0;

    std::vector<peerAddress> localAddresses;
    std::vector<peerAddress> candidates;
    bool introduced = false;  // host: the server sent OPPADDR, so the guest wants a direct path
    bool candidatesSent = false;
    bool punching = false;
    bool gaveUpOnce = false;
    timePoint punchUntil{};
    timePoint nextPunchAt{};
    timePoint nextRoundAt = timePoint::max();
    std::chrono::milliseconds repunchDelay{};
    std::deque<sentPunch> punchesSent;

    pathKind activePath = pathKind::relay;
    std::optional<peerAddress> directAddress;
    timePoint lastHeard{};
    timePoint lastHeardDirect{};
    timePoint lastSentRelay{};
    timePoint lastSentDirect{};

    // Data: our numbering and what may need resending after a fallback;
    // the partner's numbering as seen here.
    std::uint32_t nextSequence = 0;
    std::deque<sentData> unacknowledged;
    std::uint32_t contiguous = 0;         // every sequence below has arrived
    std::set<std::uint32_t> beyond;       // arrived above contiguous
    std::optional<std::uint32_t> highestSeen;
    std::optional<std::uint32_t> partnerTotal;
    int receivedSinceAck = 0;
    deliveryStats counts;

    std::uint64_t pingCounter = 0;
    std::map<std::string, timePoint> pingsInFlight;

    std::optional<failure> failed;
    std::deque<peerEvent> events;
};

}  // namespace quon::client
