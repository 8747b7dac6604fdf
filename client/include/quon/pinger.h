#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quon/clockSource.h"
#include "quon/datagramSocket.h"
#include "quon/peerAddress.h"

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

}  // namespace quon::client
