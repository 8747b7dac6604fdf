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

// How a channel delivers the messages sent on it.
enum class delivery : std::uint8_t {
    reliableOrdered = 0,      // each exactly once, in the order sent on its channel
    reliableUnordered = 1,    // each exactly once, as soon as it is whole
    unreliableSequenced = 2,  // at most once; one older than a message already delivered on its channel is dropped
    unreliable = 3,           // at most once, as they arrive
};
inline constexpr std::size_t maxChannels = 8;
// The largest message on a reliable channel: sent in fragments, handed over whole.
inline constexpr std::size_t maxMessageSize = std::size_t{1} << 20;
// The largest message on an unreliable channel: one datagram, which, sealed
// and with its headers, fills a 1200-byte UDP payload (crossing ordinary
// paths unfragmented).
inline constexpr std::size_t maxDataSize = 1163;
// Reliable data waiting to be sent or acknowledged, per session: a send
// that would pass it is refused with errorKind::queueFull, and a
// writableEvent follows once there is room again. The partner never needs
// more than this (and one message) for reassembly and ordering.
inline constexpr std::size_t sendBufferLimit = std::size_t{4} << 20;
inline constexpr std::size_t queuedMessageLimit = 16384;

inline bool isReliable(delivery d) { return d == delivery::reliableOrdered || d == delivery::reliableUnordered; }
// Channel 0 reliable ordered, 1 reliable unordered, 2 unreliable sequenced, 3 unreliable.
std::vector<delivery> defaultChannels();
// badInput for a table of no channels or more than maxChannels, one whose
// channel 0 is not reliable ordered, or a kind out of range. peer::open
// refuses such a table; a peerSession given one uses the default table.
std::optional<failure> checkChannels(const std::vector<delivery>& channels);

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
    // Sent from a new socket of that side (a new port), which replaces the
    // old one from then on: the server knows a peer by its address, so a
    // join from a fresh address is one that no earlier join of ours blocks.
    bool freshSocket = false;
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
    // Each side hears the other at least this often on the path in use,
    // so that a path that stops is noticed within a second or so.
    ms keepAliveInterval{250};    // on the relay, while nothing else went
    ms relayKeepAliveWhileDirect{10000};  // keeps the relay as a fallback
    ms probeInterval{250};        // on the direct path, whatever else flows
    ms directSilenceLimit{1000};  // direct path dead: back to the relay
    // Nothing heard on any path: our address may have changed (or the
    // partner's), so join the partner's relay session again, from wherever
    // we are now; a join from an address the server knows changes nothing.
    ms quietLimit{1000};
    // The driver did not call for this long (a paused process, a stalled
    // loop): the paths get a fresh chance rather than being judged by the
    // silence of the pause.
    ms pauseLimit{2000};
    ms partnerSilenceLimit{20000}; // nothing on any path: session is over
    // ... for a guest on the relay alone, which joins again when the relay
    // goes silent: the server takes that join only once the guest's old
    // entry lapsed, 30 s after a third party's join replaced it.
    ms rejoinLimit{45000};
    ms punchInterval{200};
    ms punchDuration{5000};
    ms repunchFirst{1000};        // pause before the first new round of punches
    ms repunchMax{30000};         // ... doubling up to this
    // ... or up to this, once the pair had a direct path: one that comes
    // back after an outage is found within this and a round trip.
    ms repunchAfterOutageMax{2000};

    // The session's channels by number (at most maxChannels; channel 0 is
    // reliable ordered). Each message carries its channel's kind, so the
    // partner delivers it as the sender's table says.
    std::vector<delivery> channels = defaultChannels();
    // Bytes a second on the wire that the transport sends at most; 0: only
    // its congestion control limits it. peerSession::setSendRateLimit changes it.
    std::uint64_t sendRateLimit = 0;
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
// Why the path changed.
enum class pathReason {
    punched,         // direct: the partner answered a punch sent to exactly this address
    directSilent,    // relay: nothing heard on the direct path for directSilenceLimit
    notDelivering,   // relay: the partner acknowledged too little of the data sent on the direct path
    partnerLeft,     // relay: the partner said it left the direct path
};
struct pathEvent {
    pathKind path;
    peerAddress via;  // the partner for a direct path, else the server
    pathReason why = pathReason::punched;
};
struct punchGaveUpEvent {};  // the first round of punching ended without a direct path
struct dataEvent {
    std::string data;
    std::size_t channel = 0;  // the channel it was sent on
};
struct pongEvent {
    std::chrono::microseconds roundTrip;
};
struct partnerLeftEvent {};
struct failedEvent {
    failure why;  // why.kind tells the endings apart, authenticationFailed among them
};
// A send was refused with errorKind::queueFull, and there is room again:
// at most half of sendBufferLimit is queued.
struct writableEvent {};
using peerEvent = std::variant<hostedEvent, connectedEvent, pathEvent, punchGaveUpEvent, dataEvent, pongEvent,
                               partnerLeftEvent, failedEvent, writableEvent>;

// What arrived from the partner, and what was thrown away.
struct deliveryStats {
    std::uint64_t received = 0;    // messages delivered, on every channel
    // Unreliable messages sent by the partner (as its bye counts them, else
    // up to the newest seen) that never arrived; reliable ones are never lost.
    std::uint64_t lost = 0;
    std::uint64_t reordered = 0;   // unreliable messages that arrived after a later one of their channel
    std::uint64_t duplicates = 0;  // fragments of reliable messages that arrived again (resent, or on both paths)
    std::uint64_t unauthenticated = 0;  // peer datagrams that failed authentication: forged, tampered, wrong key
    std::uint64_t replayed = 0;
    // Host: key exchanges it answered that never confirmed (each one guess
    // at the secret); guest: 1 when the answer to its own offer failed.
    std::uint64_t failedExchanges = 0;
};

// The transport's figures for one channel. Rates are over the last second or so.
struct channelStats {
    delivery kind = delivery::reliableOrdered;
    std::uint64_t messagesSent = 0, messagesReceived = 0;
    std::uint64_t bytesSent = 0, bytesReceived = 0;  // application bytes
    double messagesSentPerSecond = 0, messagesReceivedPerSecond = 0;
    double bytesSentPerSecond = 0, bytesReceivedPerSecond = 0;
    std::uint64_t retransmissions = 0;  // fragments of this channel sent again
    std::uint64_t dropped = 0;          // unreliable sequenced: arrived older than one delivered
    std::size_t queuedMessages = 0;     // reliable: not yet acknowledged; unreliable: not yet sent
    std::size_t queuedBytes = 0;
};

// The transport's figures for the session, readable at any time.
struct transportStats {
    std::chrono::microseconds smoothedRoundTrip{0};   // 0 until measured
    std::chrono::microseconds roundTripVariation{0};
    std::chrono::microseconds minRoundTrip{0};
    double lossRate = 0;              // share of the recent packets that were lost (0 to 1)
    std::uint64_t packetsSent = 0, packetsReceived = 0, packetsLost = 0;
    std::uint64_t retransmissions = 0;  // fragments sent again, every channel
    std::uint64_t bytesSent = 0, bytesReceived = 0;  // transport packets, before sealing
    double bytesSentPerSecond = 0, bytesReceivedPerSecond = 0;
    double messagesSentPerSecond = 0, messagesReceivedPerSecond = 0;
    std::uint64_t congestionWindow = 0;  // bytes that may be in flight
    double sendRate = 0;                 // bytes a second the pacer allows now
    std::size_t bytesInFlight = 0;
    std::size_t queuedBytes = 0;     // reliable data not yet acknowledged and unreliable not yet sent
    std::size_t queuedMessages = 0;
    std::size_t sendBufferLimit = quon::client::sendBufferLimit;
    std::vector<channelStats> channels;  // by channel number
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

    // A message on channel 0 (reliable ordered).
    std::optional<failure> send(std::string_view data, timePoint now);
    // A message on a channel of sessionTimings::channels: badInput for an
    // unknown channel or a message over its kind's size (maxMessageSize,
    // or maxDataSize for unreliable ones); queueFull when reliable data
    // would pass sendBufferLimit (wait for writableEvent); badState before
    // the partner is connected.
    std::optional<failure> send(std::size_t channel, std::string_view data, timePoint now);
    void setSendRateLimit(std::uint64_t bytesPerSecond);  // 0: none
    // Reliable messages sent and not yet acknowledged by the partner.
    std::size_t unacknowledgedMessages() const;
    transportStats statistics(timePoint now) const;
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
    // How often it joined the partner's relay session again after every path went quiet.
    std::uint64_t rejoinCount() const { return rejoins; }
    // The relay path runs under the code only the two peers know.
    bool relayMoved() const;

private:
    struct parts;  // the four parts and the session's channel, kept out of the installed headers
    friend struct peerSessionAccess;  // tests only (client/peerSessionAccess.h)

    void fail(std::string text, errorKind kind);
    void failRequest();  // the request's attempts or its wait are over
    // Two different codes answered one host request: ask again.
    void askAgainForACode(timePoint now);
    void showCodeIfDue(timePoint now, timePoint& next);
    static constexpr int maxCodeConflicts = 3;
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
    // Hands the transport's due packets to the path in use.
    void sendMessages(timePoint now);
    // Nothing heard for quietLimit: join the partner's relay session again,
    // from wherever this peer's address is now.
    timePoint joinAgainIfQuiet(timePoint now);
    // Heard again after a quiet spell or a pause: what was in flight goes
    // again, and the direct path is looked for afresh.
    void recoverAfterQuiet(timePoint now, bool viaRelay);
    // Called first by every entry point that passes the time.
    void noticePause(timePoint now);
    // Leaves a direct path whose data the partner does not acknowledge.
    void judgeDirectPath(timePoint now);
    // Each direct path its own tag (the transport has four): what the one
    // before lost is not held against the next.
    std::size_t directTag() const;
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
    bool cutOff = false;        // joined again after every path went quiet, not heard since
    bool serverForgot = false;  // ... and the server no longer knows the code
    std::uint64_t rejoins = 0;
    timePoint lastCallAt{};  // the last time the driver passed
    // Host: the socket on which the partner's relayed frames last arrived,
    // which the host's own relayed frames leave from: only where the
    // partner reaches us does the server know our way back.
    socketSide relaySide = socketSide::first;
    std::string instance;  // in a pool, leads the share code
    std::optional<timePoint> showCodeAt;  // host: the code is shown then, unless another answer came
    int codeConflicts = 0;
    std::vector<std::string> conflictingCodes;  // host: codes of such answers, taken no more
};

}  // namespace quon::client
