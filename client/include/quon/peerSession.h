#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quon/peerAddress.h"
#include "quon/result.h"
#include "quon/shareCode.h"

namespace quon::client {

struct frame;

// The largest datagram a peer sends or receives: sealed, with its headers,
// it fills a 1200-byte UDP payload, which crosses ordinary paths unfragmented.
inline constexpr std::size_t maxDataSize = 1170;

// The peer library's name for the type it shares with the server.
using quon::peerAddress;

enum class pathKind { relay, direct };
enum class joinMode { relay, direct };  // join, or rjoin and hole punching
enum class sessionPhase { idle, requesting, waitingForPartner, confirming, connected, ended, failed };
enum class socketSide { first, second };  // which of the peer's sockets a datagram came in on, or leaves by

// A datagram the session wants sent: the driver sends it from the socket
// named, and a failed send is a lost datagram like any other.
struct outgoingDatagram {
    std::string bytes;
    peerAddress to;
    socketSide from = socketSide::first;
};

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
    // ... for a guest on the relay alone, which joins again when the relay
    // goes silent: the server takes that join only once the guest's old
    // entry lapsed, 30 s after a third party's join replaced it.
    ms rejoinLimit{45000};
    ms punchInterval{200};
    ms punchDuration{5000};
    ms repunchFirst{1000};        // pause before the first new round of punches
    ms repunchMax{30000};         // ... doubling up to this
};

// The server issued (or, after a resent request, replaced) the code. The
// event wipes its code when it is moved from or destroyed, so the copies in
// the library's queues go with it; a copy the caller takes is the caller's
// to wipe (wipeText).
struct hostedEvent {
    std::string code;  // the share code: the server's part, a dash, the secret

    hostedEvent() = default;
    explicit hostedEvent(std::string shown) : code(std::move(shown)) { wipeText(shown); }
    hostedEvent(const hostedEvent&) = default;
    hostedEvent(hostedEvent&& from) noexcept : code(std::move(from.code)) { wipeText(from.code); }
    hostedEvent& operator=(const hostedEvent& from) {
        if (this != &from) {
            wipeText(code);
            code = from.code;
        }
        return *this;
    }
    hostedEvent& operator=(hostedEvent&& from) noexcept {
        if (this != &from) {
            wipeText(code);
            code = std::move(from.code);
            wipeText(from.code);
        }
        return *this;
    }
    ~hostedEvent() { wipeText(code); }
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
    // Host: key exchanges it answered that never confirmed (each one guess
    // at the secret); guest: 1 when the answer to its own offer failed.
    std::uint64_t failedExchanges = 0;
};

// One peer's side of a session, without any I/O of its own: it neither
// reads a clock nor touches a socket. The driver passes the time to every
// call, feeds it every datagram its sockets receive, calls service() when the
// deadline it last returned has come (or later), sends what takeOutgoing()
// hands back and drains nextEvent(). It coordinates four parts: the talk with
// the server, the key exchange, the choice of path and the delivery of data.
class peerSession {
public:
    using timePoint = std::chrono::steady_clock::time_point;

    explicit peerSession(peerAddress server, sessionTimings timings = {});
    ~peerSession();
    // Its channel holds keys and counters: a copy would reuse nonces.
    peerSession(const peerSession&) = delete;
    peerSession& operator=(const peerSession&) = delete;

    void host(timePoint now);
    // In a pool: the instance at server() already issued relayCode to a host
    // request from the first socket. The session waits for a partner from here.
    void hostIssued(std::string relayCode, timePoint now);
    // In a pool: the characters that name this session's instance; they lead
    // the share code the host shows. Call before host() or join().
    void nameInstance(std::string instanceCode) { instance = std::move(instanceCode); }
    // typedCode is the whole share code; a malformed one fails here.
    std::optional<failure> join(std::string_view typedCode, joinMode mode, timePoint now);
    // This peer's own addresses (interface address, our port): offered to the
    // partner inside the sealed channel, and never taken as the partner's.
    void offerLocalAddresses(std::vector<peerAddress> addresses);
    // The driver has a second socket. Once the key is agreed the guest hosts
    // a code only the two know and a host joins it from the second socket, so
    // that the relay path no longer hangs on the share code, which a third
    // party may hold. The direct path stays on the first socket. Without one
    // a host keeps its relay path on the share code. Call before host().
    void useSecondSocket() { hasSecondSocket = true; }

    void handleDatagram(std::string_view bytes, const peerAddress& from, timePoint now,
                        socketSide on = socketSide::first);
    // Does whatever is due at now (resends, keep-alives, punches, time limits)
    // and returns when it should be called next; max when nothing is pending.
    timePoint service(timePoint now);
    // What the last service() returned; max while idle, and due at once
    // after host() or join(), which start the clocks.
    timePoint dueAt() const { return dueNext; }

    std::optional<failure> send(std::string_view data, timePoint now);
    void ping(timePoint now);  // the answer arrives as a pongEvent
    // Says bye to the partner; the session ends.
    void close(timePoint now);

    // What the calls since the last take want sent, in order. The session
    // counts each as sent when it queued it.
    std::vector<outgoingDatagram> takeOutgoing();
    std::optional<peerEvent> nextEvent();

    sessionPhase phase() const { return current; }
    pathKind path() const;
    const std::string& matchCode() const;  // the server's six characters
    // What the host shows; empty once the exchange is over (wiped). The
    // copy returned is the caller's: wipe it (wipeText) when it is shown.
    std::string shareText() const;
    const peerAddress& server() const { return serverAddress; }
    std::optional<peerAddress> partnerAddress() const;
    // Why the session is over (failed or ended): partnerLeft after the
    // partner's bye, badState after close().
    const std::optional<failure>& lastFailure() const { return failed; }
    deliveryStats stats() const;
    // Guest, relay only: how often it joined again after the relay path went silent.
    std::uint64_t rejoinCount() const { return rejoins; }
    // The relay path runs under the code only the two peers know.
    bool relayMoved() const;

private:
    struct parts;  // the four parts and the session's channel, kept out of the installed headers
    friend struct peerSessionAccess;  // tests only (client/peerSessionAccess.h)

    void fail(std::string text, errorKind kind);
    void failRequest();  // the request's attempts or its wait are over
    void failAuthentication();
    void end(failure why);
    void startConfirming(timePoint now);
    void markConnected(timePoint now);
    void handleReply(std::string_view bytes, timePoint now);
    void handleHandshake(char tag, std::string_view body, timePoint now);
    void handleOnSecond(std::string_view bytes, const peerAddress& from, timePoint now);
    // True when the datagram opened under the session's key.
    bool handleSealed(std::string_view bytes, const peerAddress& from, bool viaRelay, timePoint now);
    void handleFrame(const frame& f, std::uint64_t counter, const peerAddress& from, bool viaRelay, timePoint now);
    void serviceConnected(timePoint now, timePoint& next);
    void resendAfterFallback(timePoint now);
    timePoint rejoinIfCutOff(timePoint now);
    // Seals what the parts asked for into outgoing datagrams, and queues their events.
    void flush(timePoint now);

    bool hasSecondSocket = false;
    std::vector<outgoingDatagram> outgoing;
    peerAddress serverAddress;
    sessionTimings timings;
    sessionPhase current = sessionPhase::idle;
    bool isHost = false;
    joinMode mode = joinMode::relay;
    std::unique_ptr<parts> p;
    timePoint dueNext = timePoint::max();
    std::optional<failure> failed;
    std::deque<peerEvent> events;
    timePoint nextRejoinAt{};
    bool cutOff = false;        // guest: joined again after the relay went silent, not heard since
    bool serverForgot = false;  // ... and the server no longer knows the code
    std::uint64_t rejoins = 0;
    std::string instance;  // in a pool, leads the share code
};

}  // namespace quon::client
