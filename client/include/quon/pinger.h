#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quon/clockSource.h"
#include "quon/datagramSocket.h"
#include "quon/peerAddress.h"
#include "quon/relayPool.h"
#include "quon/result.h"

namespace quon::client {

struct pingSummary {
    int sent = 0;
    int received = 0;
    double lossPercent = 0;
    // Milliseconds; all zero when nothing came back.
    double minMs = 0, avgMs = 0, maxMs = 0, mdevMs = 0;
};

// The usual summary of ping: mdev is the standard deviation of the round
// trips, sqrt(mean(x^2) - mean(x)^2).
pingSummary summarizePings(int sent, const std::vector<std::chrono::microseconds>& roundTrips);

struct pingReplyEvent {
    int sequence;
    std::chrono::microseconds roundTrip;
};

// Sends count RPING requests, interval apart, and waits up to timeout for
// each answer; an answer after its timeout counts as lost, as with ping -W.
class pinger {
public:
    pinger(datagramSocket& socket, const clockSource& clock, peerAddress server, int count,
           std::chrono::milliseconds interval, std::chrono::milliseconds timeout);

    void start();
    void handleDatagram(std::string_view bytes, const peerAddress& from);
    void tick();
    bool done() const;
    std::chrono::steady_clock::time_point nextDeadline() const;
    std::optional<pingReplyEvent> nextReply();
    pingSummary summary() const { return summarizePings(sent, roundTrips); }

private:
    using timePoint = std::chrono::steady_clock::time_point;
    void sendNext(timePoint now);

    datagramSocket& socket;
    const clockSource& clock;
    peerAddress server;
    int count;
    std::chrono::milliseconds interval;
    std::chrono::milliseconds timeout;
    std::string nonce;

    int sent = 0;
    timePoint firstSentAt{};
    std::vector<timePoint> sentAt;
    std::vector<bool> answered;
    std::vector<std::chrono::microseconds> roundTrips;
    std::deque<pingReplyEvent> replies;
};

// How every instance of a pool is pinged.
struct poolPingOptions {
    int count = 1;  // requests to each instance, interval apart
    std::chrono::milliseconds interval{1000};
    std::chrono::milliseconds timeout{2000};  // for each answer
    // Requests, one at a time, to an instance none of whose count requests
    // was answered, before it counts as down: one lost datagram (the
    // request, or an answer the receive buffer had no room for) is no
    // dead instance.
    int asksAgain = 2;
    // Requests waiting for their answer at once, over all instances: the
    // answers that can arrive together, which the receive buffer must hold.
    std::size_t inFlight = 64;
};

// What pinging one instance came to.
struct instancePing {
    std::optional<failure> unreachable;  // nothing could be sent to it: why
    int askedAgain = 0;                  // requests after the first count went unanswered
    pingSummary summary;                 // every request, the asks again included
    bool answered() const { return summary.received > 0; }
};

// Pings every instance of a pool, paced: at most inFlight requests wait
// for an answer at once, so that a thousand instances answering together
// cannot overflow the receive buffer. Each request carries a token of its
// own with 64 random bits. Like pinger it takes the time from the clock
// and sends through the socket it is given, so tests drive it step by step.
class poolPinger {
public:
    // targets[i]: instance i's address, or why it has none.
    poolPinger(datagramSocket& socket, const clockSource& clock, std::vector<result<peerAddress>> targets,
               poolPingOptions options);

    void handleDatagram(std::string_view bytes, const peerAddress& from);
    // Lets requests whose timeout passed go, then sends what is due while
    // the window has room. The first call starts the run.
    void tick();
    bool done() const { return finished == instances.size(); }
    // When tick() must run even if no answer comes; max() once done.
    std::chrono::steady_clock::time_point nextDeadline() const;
    std::vector<instancePing> results() const;

private:
    using timePoint = std::chrono::steady_clock::time_point;
    struct instanceState {
        std::optional<peerAddress> address;
        std::optional<failure> unreachable;
        int sent = 0;
        int planned = 0;  // count, plus the asks again decided so far
        int waiting = 0;  // requests sent and neither answered nor timed out
        int sendFailures = 0;
        bool queued = false;
        bool finished = false;
        std::vector<std::chrono::microseconds> roundTrips;
    };
    struct outstanding {
        std::size_t instance;
        timePoint sentAt;
    };
    struct dueRequest {
        timePoint at;
        std::size_t instance;
        bool operator>(const dueRequest& o) const { return at != o.at ? at > o.at : instance > o.instance; }
    };

    void send(std::size_t instance, timePoint now);
    void settle(std::size_t instance, timePoint now);

    datagramSocket& socket;
    const clockSource& clock;
    poolPingOptions options;
    std::vector<instanceState> instances;
    std::size_t finished = 0;
    std::size_t inFlight = 0;
    std::priority_queue<dueRequest, std::vector<dueRequest>, std::greater<>> due;
    // In the order sent, which is the order their timeouts end; the map
    // drops a token once answered.
    std::deque<std::pair<std::string, timePoint>> expiries;
    std::unordered_map<std::string, outstanding> byToken;
    bool started = false;
};

// Requests in flight that a receive buffer of this many bytes (as the
// system counts them) holds the answers of, with room to spare.
std::size_t poolPingWindow(std::size_t receiveBufferBytes);

// The health check of a whole pool, blocking: its own socket with as large
// a receive buffer as the system grants (options.inFlight follows from
// it), the system clock. Results in map order. Fails only when the check
// cannot run (no socket), or with errorKind::interrupted when a signal's
// handler ran while it waited.
result<std::vector<instancePing>> pingPool(const relayPool& pool, poolPingOptions options);

}  // namespace quon::client
