#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quon/clockSource.h"
#include "quon/datagramSocket.h"
#include "quon/frame.h"
#include "quon/peerAddress.h"
#include "quon/result.h"
#include "quon/serverReply.h"

namespace quon::client {

// The peer library's names for the types it shares with the server.
using quon::datagramSocket;
using quon::peerAddress;

enum class pathKind { relay, direct };
enum class joinMode { relay, direct };  // join, or rjoin and hole punching
enum class sessionPhase { idle, requesting, waitingForPartner, confirming, connected, failed };

// Defaults fit a server that drops a session after 30 s without a forwarded
// datagram and a fresh match code after 120 s.
struct sessionTimings {
    using ms = std::chrono::milliseconds;
    ms requestRetry{1000};        // resend host/join/rjoin when no answer came
    int requestAttempts = 5;
    ms helloInterval{500};        // guest's hellos until the partner answers
    ms confirmLimit{10000};       // ... and how long it waits for that answer
    ms hostWaitLimit{120000};     // the server forgets an unjoined code then
    ms keepAliveInterval{5000};   // on the path in use, while idle
    ms relayKeepAliveWhileDirect{10000};  // keeps the relay as a fallback
    ms directSilenceLimit{12000};  // direct path dead: back to the relay
    ms partnerSilenceLimit{20000}; // nothing on any path: session is over
    ms punchInterval{200};
    ms punchDuration{5000};
};

struct hostedEvent {  // the server issued (or, after a resent request, replaced) the code
    std::string code;
};
struct connectedEvent {};
struct pathEvent {
    pathKind path;
    peerAddress via;  // the partner for a direct path, else the server
};
struct punchGaveUpEvent {};  // punching ended without a direct path
struct dataEvent {
    std::string data;
};
struct pongEvent {
    std::chrono::microseconds roundTrip;
};
struct failedEvent {
    failure why;
};
using peerEvent =
    std::variant<hostedEvent, connectedEvent, pathEvent, punchGaveUpEvent, dataEvent, pongEvent, failedEvent>;

// One peer's side of a session, without any I/O of its own: feed it every
// datagram the socket receives and call tick() at nextDeadline() (or later);
// it sends through the socket and reports through nextEvent().
class peerSession {
public:
    peerSession(datagramSocket& socket, const clockSource& clock, peerAddress server, sessionTimings timings = {});

    void host();
    std::optional<failure> join(std::string_view typedCode, joinMode mode);

    void handleDatagram(std::string_view bytes, const peerAddress& from);
    void tick();
    std::chrono::steady_clock::time_point nextDeadline() const;

    std::optional<failure> send(std::string_view data);
    void ping();  // the answer arrives as a pongEvent

    std::optional<peerEvent> nextEvent();

    sessionPhase phase() const { return current; }
    pathKind path() const { return activePath; }
    const std::string& matchCode() const { return code; }
    const peerAddress& server() const { return serverAddress; }
    std::optional<peerAddress> partnerAddress() const { return partnerDirect; }
    const std::optional<failure>& lastFailure() const { return failed; }

private:
    using timePoint = std::chrono::steady_clock::time_point;

    void sendRequest();
    void handleReply(const serverReply& reply, timePoint now);
    void handleRelayedFrame(const frame& f, timePoint now);
    void handleDirectFrame(const frame& f, timePoint now);
    void learnPartner(const partnerReply& reply, timePoint now);
    void markConnected(timePoint now);
    void switchPath(pathKind path, timePoint now);
    void tickConnected(timePoint now);
    void fail(std::string text, errorKind kind);
    void sendRelay(frameKind kind, std::string_view body, timePoint now);
    void sendDirect(frameKind kind, std::string_view body, timePoint now);

    datagramSocket& socket;
    const clockSource& clock;
    peerAddress serverAddress;
    sessionTimings timings;

    sessionPhase current = sessionPhase::idle;
    bool isHost = false;
    joinMode mode = joinMode::relay;
    std::string code;
    std::string request;
    int attemptsMade = 0;
    timePoint nextRetryAt{};
    timePoint hostedAt{};
    timePoint confirmBy{};
    timePoint nextHelloAt{};

    std::optional<peerAddress> partnerDirect;
    std::string sessionId;
    bool punching = false;
    timePoint punchUntil{};
    timePoint nextPunchAt{};

    pathKind activePath = pathKind::relay;
    timePoint lastHeard{};
    timePoint lastHeardDirect{};
    timePoint lastSentRelay{};
    timePoint lastSentDirect{};

    std::uint64_t pingCounter = 0;
    std::map<std::string, timePoint> pingsInFlight;

    std::optional<failure> failed;
    std::deque<peerEvent> events;
};

}  // namespace quon::client
