#pragma once

#include <bitset>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client/congestionControl.h"
#include "client/transportWire.h"
#include "quon/peerSession.h"
#include "quon/result.h"

namespace quon::client {

// The game transport of a connected session: channels with their kinds of
// delivery, messages split into fragments and put together again,
// selective acknowledgements, retransmission from the measured round trip,
// and congestion control with pacing. It has no I/O and no clock: the
// session hands it what arrived and the time, and asks it for the next
// packet to send (a frame of kind '%', to be sealed) whenever dueAt() has
// come. Packets are numbered and acknowledged, not messages: a fragment
// whose packet was lost goes again in a new packet, so a change of path
// loses nothing reliable and delivers nothing twice.
class transport {
public:
    using timePoint = std::chrono::steady_clock::time_point;
    using micros = std::chrono::microseconds;

    // The largest frame body: a sealed 1200-byte datagram less the seal and the kind byte.
    static constexpr std::size_t maxPacketBody = 1174;
    // Room kept in a packet for an acknowledgement with a few ranges.
    static constexpr std::size_t piggybackAckRanges = 4;
    static constexpr std::size_t fragmentSize = maxPacketBody - transportWire::packetHeaderSize -
                                                transportWire::fragmentHeaderSize -
                                                (transportWire::ackHeaderSize + 4 * transportWire::ackRangeSize);
    static constexpr micros maxAckDelay{5000};
    static constexpr micros minRetransmitTimeout{50000};
    static constexpr micros maxRetransmitTimeout{2000000};
    static constexpr micros pacingQuantum{1000};  // sends may run this far ahead of the pace
    static constexpr std::size_t unreliableQueued = 1024;  // per channel; the oldest go first
    // How far past the congestion window a channel with a single piece waiting may go.
    static constexpr std::size_t lightAllowance = 2 * congestionControl::packetBytes;
    static constexpr std::size_t maxFragments = (maxMessageSize + fragmentSize - 1) / fragmentSize;
    // What the receiving side counts for each fragment of a message it holds, beside its bytes.
    static constexpr std::size_t fragmentBookkeeping = 48;
    // Reassembly and ordering hold at most this, bookkeeping included; the
    // partner's send bound keeps it below (4 MiB of data, and 48 bytes for
    // each of at most 16,384 messages or 3,702 fragments of 4 messages).
    static constexpr std::size_t receiveLimit = sendBufferLimit + maxMessageSize;

    struct message {
        std::size_t channel;
        std::string data;
    };

    explicit transport(std::vector<delivery> channels = defaultChannels());

    std::optional<failure> send(std::size_t channel, std::string_view data, timePoint now);
    // The body of a transport frame from the partner.
    void receive(std::string_view body, timePoint now);
    // The next frame to seal and send, when one is due at now.
    std::optional<std::string> nextPacket(timePoint now);
    // When nextPacket() has something next; max when nothing waits.
    timePoint dueAt() const;
    // The path under the session changed: what was in flight goes again at once.
    void pathChanged(timePoint now);
    // The same path was cut for a while (nothing heard, then heard again):
    // what was in flight goes again at once, and what was measured stays.
    void resendInFlight(timePoint now);
    // The packets taken from now on go by path `tag` (the session's own
    // numbering); what the partner acknowledged or we gave up as lost is
    // counted per tag, so that a path is judged by the data it delivered.
    static constexpr std::size_t pathTags = 4;
    void sendOnPath(std::size_t tag) { currentPath = tag < pathTags ? tag : 0; }
    struct pathDelivery {
        std::uint64_t acknowledged = 0, lost = 0;  // packets that carried something to acknowledge
    };
    const pathDelivery& deliveredOn(std::size_t tag) const { return byPath[tag < pathTags ? tag : 0]; }
    void setRateLimit(std::uint64_t bytesPerSecond) { control.limitRate(bytesPerSecond); }

    std::optional<message> takeMessage();
    // True once after a refused send, when there is room again.
    bool takeWritable();

    std::size_t unacknowledgedMessages() const;
    std::uint64_t unreliableSent() const { return unreliableTotal; }
    void partnerSentUnreliable(std::uint64_t total) { partnerUnreliable = total; }
    transportStats statistics(timePoint now) const;
    // Messages received, unreliable ones lost and reordered, fragments that came twice.
    deliveryStats deliveryCounts() const;
    std::size_t channelCount() const { return outgoing.size(); }

private:
    struct fragmentRef {
        std::uint8_t channel;
        std::uint64_t number;
        std::uint16_t fragment;
    };
    static constexpr std::uint64_t notInFlight = ~std::uint64_t{0};
    struct outMessage {
        std::uint64_t number;
        std::string data;
        std::uint16_t fragments;
        std::uint16_t acked = 0;
        std::vector<std::uint64_t> sentIn;  // per fragment: the packet of its latest sending
        std::vector<bool> ackedFragments;
        bool done() const { return acked == fragments; }
    };
    struct queuedUnreliable {
        std::uint64_t number;
        std::string data;
    };
    struct channelOut {
        delivery kind;
        std::uint64_t nextNumber = 0;
        std::deque<outMessage> reliable;  // numbers contiguous, oldest first
        std::deque<fragmentRef> lost;     // fragments to send again, oldest first
        std::deque<fragmentRef> fresh;    // fragments not yet sent once
        std::deque<queuedUnreliable> unreliable;
        std::uint64_t scheduled = 0;      // bytes put in packets, for a fair share
        channelStats counts;
    };
    struct inMessage {
        std::uint16_t fragments = 1;
        std::uint16_t have = 0;
        std::vector<std::string> pieces;
        std::vector<bool> got;
        std::size_t bytes = 0;
        bool complete() const { return have == fragments; }
    };
    struct channelIn {
        bool ordered = true;      // as the partner's pieces say
        std::uint64_t floor = 0;  // reliable: every message below was delivered
        std::map<std::uint64_t, inMessage> pending;
        std::set<std::uint64_t> doneAbove;  // reliable unordered: delivered above floor
        std::optional<std::uint64_t> highest;  // unreliable: newest number seen
        std::uint64_t unreliableReceived = 0;
        std::uint64_t reordered = 0;
        std::uint64_t dropped = 0;
        std::uint64_t messages = 0, bytes = 0;
    };
    struct sentPacket {
        std::uint64_t number;
        timePoint sentAt;
        std::uint32_t size;
        bool ackEliciting = false;
        bool settled = false;  // acknowledged, or given up as lost
        std::vector<fragmentRef> fragments;
        std::uint64_t delivered = 0;
        timePoint deliveredAt{};
        timePoint firstSentAt{};
        bool appLimited = false;
        std::uint8_t path = 0;
    };
    struct snapshot {
        timePoint at;
        std::uint64_t bytesSent, bytesReceived, messagesSent, messagesReceived;
        std::vector<std::uint64_t> channelBytesSent, channelBytesReceived, channelMessagesSent,
            channelMessagesReceived;
    };

    outMessage* findMessage(const fragmentRef& f);
    bool takePiece(const transportWire::messagePiece& piece, std::size_t& extraBytes);
    void deliverReady(std::size_t channel);
    void recordReceived(std::uint64_t number, bool ackEliciting, timePoint now);
    void handleAck(const transportWire::acknowledgement& ack, timePoint now);
    void packetAcked(sentPacket& p, timePoint now);
    // counted: by the network (not a change of path), so a late acknowledgement can show it was not.
    void packetLost(sentPacket& p, timePoint now, bool counted = true);
    void fragmentsAcked(const std::vector<fragmentRef>& fragments);
    void noticeLateAcknowledgements(const std::vector<transportWire::packetRange>& ranges);
    void recordOutcome(bool lost);
    void detectLosses(timePoint now);
    void releaseMessages();
    void forgetSettled();
    void measureRoundTrip(micros sample, micros ackDelay);
    micros retransmitTimeout() const;
    timePoint retransmitAt() const;
    micros lossDelay() const;
    static bool idle(const channelOut& c);
    static bool light(const channelOut& c);
    void wake(channelOut& c);
    bool hasDataToSend() const;
    bool lightWaiting() const;
    std::optional<std::size_t> pickChannel(bool lightOnly) const;
    template <class Fits>
    bool addPiece(std::string& body, const fragmentRef& f, bool retransmission, sentPacket& record, Fits& fits);
    void takeSnapshot(timePoint now);
    std::size_t reliableQueued() const { return reliableBytes; }

    // Sending.
    std::vector<channelOut> outgoing;
    std::deque<sentPacket> sentPackets;  // numbers contiguous, oldest first
    std::uint64_t virtualTime = 0;  // the fair share's clock: where the last channel served stood
    // Packets called lost lately, until an acknowledgement shows one was
    // only overtaken: then the thresholds of loss detection grow.
    struct lostPacket {
        std::uint64_t number;
        std::uint64_t largestAckedThen;
        std::vector<fragmentRef> fragments;
        std::uint64_t outcome;  // its place among the outcomes recorded
        std::uint8_t path;
    };
    std::deque<lostPacket> recentlyLost;
    std::uint64_t packetThreshold = 3;  // later packets acknowledged past one before it counts lost
    int reorderEighths = 1;             // ... or this many eighths of a round trip over one
    // Lost (true) or acknowledged, for the last packets settled: the loss rate.
    std::bitset<256> recentOutcomes;
    std::uint64_t outcomesRecorded = 0;
    std::size_t recentLosses = 0;
    std::uint64_t nextNumber = 0;
    std::size_t bytesInFlight = 0;
    std::size_t reliableBytes = 0;  // reliable data not yet acknowledged (ordered: not yet released)
    std::size_t reliableMessages = 0;
    std::size_t unreliableBytes = 0;
    bool refusedSend = false;
    bool writableDue = false;
    std::uint64_t unreliableTotal = 0;
    congestionControl control;
    timePoint nextSendAt{};
    timePoint lastAckElicitingAt{};
    int backoff = 0;
    std::optional<std::uint64_t> largestAcked;
    std::uint64_t delivered = 0;
    timePoint deliveredAt{};
    timePoint firstSentAt{};
    std::uint64_t appLimitedUntil = 0;

    // Round trip.
    bool measured = false;
    micros smoothed{congestionControl::initialRoundTrip};
    micros variation{congestionControl::initialRoundTrip / 2};
    micros latest{0};
    micros minimum{0};

    // Receiving.
    std::vector<channelIn> incoming;
    std::deque<message> ready;
    std::size_t heldBytes = 0;
    std::vector<transportWire::packetRange> receivedRanges;  // largest first
    std::optional<std::uint64_t> largestReceived;
    timePoint largestReceivedAt{};
    bool ackNew = false;      // something arrived that no acknowledgement has named yet
    int ackElicitingSinceAck = 0;
    bool ackNow = false;
    bool completedReliable = false;  // the packet being taken completed a reliable message
    timePoint ackBy = timePoint::max();
    std::uint64_t partnerUnreliable = 0;
    std::uint64_t duplicateFragments = 0;

    // Counts.
    std::uint64_t packetsSent = 0, packetsReceived = 0, packetsLost = 0, packetsAcked = 0;
    std::uint64_t retransmitted = 0;
    std::uint64_t bytesSent = 0, bytesReceived = 0;
    std::uint64_t messagesSent = 0, messagesReceived = 0;
    mutable std::deque<snapshot> snapshots;
    std::size_t currentPath = 0;
    std::array<pathDelivery, pathTags> byPath{};
};

}  // namespace quon::client
