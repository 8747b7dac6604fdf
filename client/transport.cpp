/*
 * Carries messages of several delivery kinds over packets that may be lost, repeated or reordered.
 * send queues a message, cut into fragments where needed; nextPacket fills one packet with waiting
 * pieces and an acknowledgement and remembers it in sentPackets. receive settles those records
 * from the partner's acknowledgements and puts finished messages where takeMessage finds them.
 * Reliable fragments of a lost packet go back to their channel and leave again under a new packet
 * number. There is no clock or socket here: the caller passes the time in, sends what nextPacket
 * returns and learns from dueAt when to ask again.
 */
#include "client/transport.h"

#include <algorithm>

#include "client/frame.h"

namespace quon::client {
namespace {

using namespace std::chrono_literals;
namespace wire = transportWire;

// Six snapshots at least 250 ms apart span 1250 ms or more, so under steady traffic statistics
// finds one close to a second old.
constexpr std::chrono::milliseconds snapshotSpacing{250};
constexpr std::size_t snapshotsKept = 6;  // a little over a second of history
constexpr std::size_t rangesKept = 64;
// How far the largest acknowledged number must be ahead of a packet before that packet counts as
// lost. Late acknowledgements raise it, up to the limit below, and pathChanged sets it back.
constexpr std::uint64_t firstPacketThreshold = 3;
constexpr std::uint64_t mostPacketThreshold = 32;
// Bounds the losses that can still be taken back when their acknowledgement turns up late; the
// oldest are forgotten first.
constexpr std::size_t lostRemembered = 128;

// 500 bytes over 250 ms give 2000 per second. A zero or negative span gives 0 instead of a
// division by zero.
double perSecond(std::uint64_t delta, std::chrono::steady_clock::duration over) {
    double seconds = std::chrono::duration<double>(over).count();
    return seconds > 0 ? static_cast<double>(delta) / seconds : 0.0;
}

}  // namespace

std::vector<delivery> defaultChannels() {
    return {delivery::reliableOrdered, delivery::reliableUnordered, delivery::unreliableSequenced,
            delivery::unreliable};
}

// The position in the list is the channel's number. Returns nullopt for a usable list, so a result
// that tests true means refusal.
std::optional<failure> checkChannels(const std::vector<delivery>& channels) {
    if (channels.empty() || channels.size() > maxChannels) {
        return failure{"a session has 1 to " + std::to_string(maxChannels) + " channels, not " +
                           std::to_string(channels.size()),
                       errorKind::badInput};
    }
    if (channels.front() != delivery::reliableOrdered) {
        return failure{"channel 0 is reliable ordered", errorKind::badInput};
    }
    for (auto kind : channels) {
        // The numeric test catches values cast from outside the enumeration. It relies on
        // unreliable having the highest value: a kind added after it would be refused.
        if (static_cast<std::uint8_t>(kind) > static_cast<std::uint8_t>(delivery::unreliable)) {
            return failure{"no kind of delivery " + std::to_string(static_cast<int>(kind)), errorKind::badInput};
        }
    }
    return std::nullopt;
}

transport::transport(std::vector<delivery> channels) {
    // A constructor has no failure to return, so a bad list is replaced by the default one without
    // notice. A caller that needs to know runs checkChannels first.
    if (checkChannels(channels)) channels = defaultChannels();
    incoming.resize(channels.size());
    for (auto kind : channels) {
        channelOut c;
        c.kind = kind;
        c.counts.kind = kind;
        outgoing.push_back(std::move(c));
    }
}

// ---- sending ----------------------------------------------------------------

std::optional<failure> transport::send(std::size_t channel, std::string_view data, timePoint now) {
    if (channel >= outgoing.size()) {
        return failure{"no channel " + std::to_string(channel) + ": the session has " +
                           std::to_string(outgoing.size()) + " (0 to " + std::to_string(outgoing.size() - 1) + ")",
                       errorKind::badInput};
    }
    channelOut& c = outgoing[channel];
    // Must be read before anything is queued, since the channel is no longer idle afterwards and
    // wake would be missed.
    bool wasIdle = idle(c);
    if (!isReliable(c.kind)) {
        if (data.size() > maxDataSize) {
            return failure{"message of " + std::to_string(data.size()) + " bytes is over the limit of " +
                               std::to_string(maxDataSize) + " for an unreliable channel",
                           errorKind::badInput};
        }
        // A full queue drops its oldest message instead of refusing the new one. The dropped
        // message has already used a number, so the partner can count the gap as a loss.
        if (c.unreliable.size() >= unreliableQueued) {
            unreliableBytes -= c.unreliable.front().data.size();
            c.unreliable.pop_front();
        }
        c.unreliable.push_back({c.nextNumber++, std::string{data}});
        unreliableBytes += data.size();
        ++unreliableTotal;
    } else {
        if (data.size() > maxMessageSize) {
            return failure{"message of " + std::to_string(data.size()) + " bytes is over the limit of " +
                               std::to_string(maxMessageSize),
                           errorKind::badInput};
        }
        // Both limits cover messages until they are released after acknowledgement, not just until
        // they are sent. A refusal happens before a number is taken, so it leaves no gap, and
        // refusedSend makes releaseMessages report when there is room again.
        if (reliableBytes + data.size() > sendBufferLimit || reliableMessages >= queuedMessageLimit) {
            refusedSend = true;
            return failure{"the send queue is full (" + std::to_string(reliableBytes) + " bytes in " +
                               std::to_string(reliableMessages) + " reliable messages not yet acknowledged; at most " +
                               std::to_string(sendBufferLimit) + " bytes or " + std::to_string(queuedMessageLimit) +
                               " messages); wait for the writable event",
                           errorKind::queueFull};
        }
        outMessage m;
        m.number = c.nextNumber++;
        m.data = std::string{data};
        // An unfragmented piece has a different header, so it may exceed fragmentSize by the
        // difference of the two header sizes. Beyond that the division rounds up: 2 * fragmentSize
        // + 1 bytes make 3 fragments. An empty message still makes one.
        m.fragments = static_cast<std::uint16_t>(
            data.size() <= fragmentSize + wire::fragmentHeaderSize - wire::messageHeaderSize
                ? 1
                : (data.size() + fragmentSize - 1) / fragmentSize);
        m.sentIn.assign(m.fragments, notInFlight);
        m.ackedFragments.assign(m.fragments, false);
        // The queue holds references only; the bytes stay in the message and are cut out when a
        // packet is built.
        for (std::uint16_t i = 0; i < m.fragments; ++i) {
            c.fresh.push_back({static_cast<std::uint8_t>(channel), m.number, i});
        }
        c.reliable.push_back(std::move(m));
        reliableBytes += data.size();
        ++reliableMessages;
    }
    if (wasIdle) wake(c);
    ++c.counts.messagesSent;
    c.counts.bytesSent += data.size();
    ++messagesSent;
    takeSnapshot(now);
    return std::nullopt;
}

// Numbers in the list are consecutive, because messages are added at the back and removed at the
// front only. With 10 at the front, number 12 is at index 2. A null result means that the message
// has been released, which callers treat as nothing left to do.
transport::outMessage* transport::findMessage(const fragmentRef& f) {
    auto& list = outgoing[f.channel].reliable;
    if (list.empty() || f.number < list.front().number) return nullptr;
    std::uint64_t index = f.number - list.front().number;
    if (index >= list.size()) return nullptr;
    return &list[index];
}

// Looks at what waits to be sent, not at what is in flight: a channel whose fragments are all
// under way is idle.
bool transport::idle(const channelOut& c) { return c.lost.empty() && c.fresh.empty() && c.unreliable.empty(); }

// A channel with at most one piece waiting: a game's small message, not a transfer.
bool transport::light(const channelOut& c) { return c.lost.size() + c.fresh.size() + c.unreliable.size() == 1; }

// With virtualTime at 5000, a channel left at 1200 moves up to 5000, while one already at 6000
// stays there, so pausing briefly gains it nothing.
void transport::wake(channelOut& c) {
    // Fair queuing by start times: a channel that had nothing to send joins
    // where the service is now, neither owed the bytes it did not send while
    // idle nor behind the busy ones.
    c.scheduled = std::max(c.scheduled, virtualTime);
}

bool transport::hasDataToSend() const {
    return std::any_of(outgoing.begin(), outgoing.end(), [](const channelOut& c) { return !idle(c); });
}

bool transport::lightWaiting() const {
    return std::any_of(outgoing.begin(), outgoing.end(), [](const channelOut& c) { return light(c); });
}

// The smallest start time wins, and on a tie the lower channel number. With lightOnly, channels
// that have more than one piece waiting are passed over.
std::optional<std::size_t> transport::pickChannel(bool lightOnly) const {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < outgoing.size(); ++i) {
        const auto& c = outgoing[i];
        if (idle(c) || (lightOnly && !light(c))) continue;
        if (!best || c.scheduled < outgoing[*best].scheduled) best = i;
    }
    return best;
}

// Returns false only when the piece does not fit, and then changes neither the body nor the
// message. True also covers a piece that is no longer needed, so the caller removes the reference
// in either case.
template <class Fits>
bool transport::addPiece(std::string& body, const fragmentRef& f, bool retransmission, sentPacket& record,
                         Fits& fits) {
    outMessage* m = findMessage(f);
    if (m == nullptr || m->ackedFragments[f.fragment]) return true;  // nothing left to send for it
    channelOut& c = outgoing[f.channel];
    wire::messagePiece piece;
    piece.channel = f.channel;
    piece.kind = c.kind;
    // The wire carries 32 bits of the number; the receiver widens it again relative to its own
    // floor.
    piece.number = static_cast<std::uint32_t>(m->number);
    piece.fragmented = m->fragments > 1;
    piece.fragment = f.fragment;
    piece.fragments = m->fragments;
    // Fragment 2 starts at 2 * fragmentSize, and substr cuts the last one short at the end of the
    // data. An unfragmented message takes everything, as it may be longer than fragmentSize.
    std::size_t offset = std::size_t{f.fragment} * fragmentSize;
    piece.bytes = std::string_view{m->data}.substr(offset, piece.fragmented ? fragmentSize : std::string::npos);
    if (!fits(wire::pieceSize(piece))) return false;
    wire::putPiece(body, piece);
    // From now on this packet answers for the fragment: packetLost queues it again only if the
    // lost packet is the one named here.
    m->sentIn[f.fragment] = record.number;
    record.fragments.push_back(f);
    record.ackEliciting = true;
    // Turns are charged by payload bytes, not by pieces, so a channel with large pieces gets its
    // next turn later than one with small pieces.
    c.scheduled += piece.bytes.size();
    if (retransmission) {
        ++retransmitted;
        ++c.counts.retransmissions;
    }
    return true;
}

// Returns one packet at most, or nullopt when neither an acknowledgement nor data may go now.
// Losses are settled first because they free window space and refill the queues that the later
// decisions look at.
std::optional<std::string> transport::nextPacket(timePoint now) {
    detectLosses(now);
    if (retransmitAt() <= now) {
        // Nothing came back in time: the tail of what is in flight is given up and goes again.
        for (auto& p : sentPackets) {
            if (!p.settled && p.ackEliciting) packetLost(p, now);
        }
        forgetSettled();
        control.timedOut();
        // Doubles the next timeout; retransmitTimeout uses at most 6 steps of it, a factor of 64.
        // A new acknowledgement sets it back to 0.
        backoff = std::min(backoff + 1, 16);
    }
    bool ackDue = ackNew && (ackNow || now >= ackBy);
    // After a quiet spell the first window goes at once, as a burst: a
    // message of a few datagrams leaves within the send call itself.
    std::size_t inFlightBefore = bytesInFlight;
    // The credit is the time the initial window takes at the pacing rate: 12000 bytes at 120000
    // bytes per second would be 100 ms. Moving nextSendAt up to that point caps it, so a longer
    // silence earns no larger burst.
    if (inFlightBefore == 0) {
        auto credit = std::chrono::duration_cast<timePoint::duration>(std::chrono::duration<double>(
            static_cast<double>(congestionControl::initialWindow) / control.pacingRate()));
        if (nextSendAt < now - credit) nextSendAt = now - credit;
    }
    // A small message may go a little past a window that a transfer filled,
    // rather than wait a round trip behind it.
    bool roomForAll = bytesInFlight == 0 || bytesInFlight + congestionControl::packetBytes <= control.window();
    bool lightOnly = !roomForAll && bytesInFlight + congestionControl::packetBytes <= control.window() + lightAllowance &&
                     lightWaiting();
    // Data needs something waiting, room in the window and its turn in the pacing. An
    // acknowledgement that is due needs none of these.
    bool dataAllowed = hasDataToSend() && (roomForAll || lightOnly) && nextSendAt <= now + pacingQuantum;
    if (!ackDue && !dataAllowed) return std::nullopt;

    sentPacket record;
    record.number = nextNumber++;
    record.sentAt = now;
    std::string body;
    body.reserve(1 + maxPacketBody);
    // The kind byte is not part of the packet's size, which is why the later sums use body.size()
    // - 1.
    body.push_back(static_cast<char>(frameKind::transport));
    putU32(body, static_cast<std::uint32_t>(record.number));
    // Messages first, leaving room for an acknowledgement with a few ranges;
    // a piece that needs that room takes it, and the acknowledgement waits
    // for the next packet.
    std::size_t ackRoom = ackNew ? wire::ackHeaderSize + piggybackAckRanges * wire::ackRangeSize : 0;
    std::size_t limit = maxPacketBody - ackRoom;
    // Suppose 40 of 1000 bytes are held back for the acknowledgement. A first piece that brings
    // the body to 990 is accepted by lifting the limit; a second piece that would do so is
    // refused. Without the exception, a piece that needs the held-back room would never leave
    // while acknowledgements are pending.
    auto fits = [&](std::size_t pieceBytes) {
        if (body.size() - 1 + pieceBytes <= limit) return true;
        if (record.fragments.empty() && !record.ackEliciting && body.size() - 1 + pieceBytes <= maxPacketBody) {
            limit = maxPacketBody;  // alone in its packet
            return true;
        }
        return false;
    };
    if (dataAllowed) {
        // The channels in fair turns, each its lost fragments first: a bulk
        // transfer's losses do not go before a small message's.
        for (;;) {
            auto pick = pickChannel(lightOnly);
            if (!pick) break;
            channelOut& c = outgoing[*pick];
            // Virtual time follows the start time of the channel being served and does not go
            // back, which gives wake its reference point.
            virtualTime = std::max(virtualTime, c.scheduled);
            if (!c.lost.empty()) {
                // The reference is removed only after addPiece took it, so a piece that does not
                // fit stays first in line for the next packet.
                if (!addPiece(body, c.lost.front(), true, record, fits)) break;
                c.lost.pop_front();
            } else if (!c.fresh.empty()) {
                if (!addPiece(body, c.fresh.front(), false, record, fits)) break;
                c.fresh.pop_front();
            } else {
                // Nothing about this piece goes into record.fragments, so if the packet is lost
                // the message is not sent again. The piece only views u.data, so the message must
                // stay queued until putPiece has copied it.
                auto& u = c.unreliable.front();
                wire::messagePiece piece;
                piece.channel = *pick;
                piece.kind = c.kind;
                piece.number = static_cast<std::uint32_t>(u.number);
                piece.bytes = u.data;
                if (!fits(wire::pieceSize(piece))) break;
                wire::putPiece(body, piece);
                record.ackEliciting = true;
                c.scheduled += u.data.size();
                unreliableBytes -= u.data.size();
                c.unreliable.pop_front();
            }
        }
    }
    bool withAck = false;
    std::size_t room = maxPacketBody - (body.size() - 1);
    // An acknowledgement that is not yet due still travels along with data, which saves a packet
    // of its own.
    if (ackNew && (ackDue || record.ackEliciting) && room >= wire::ackHeaderSize) {
        std::size_t most = std::min((room - wire::ackHeaderSize) / wire::ackRangeSize, wire::maxAckRanges);
        // The ranges are stored largest first, so when room is short the oldest ones are left out.
        std::vector<wire::packetRange> ranges(
            receivedRanges.begin(),
            receivedRanges.begin() + static_cast<std::ptrdiff_t>(std::min(receivedRanges.size(), most + 1)));
        auto delay = std::chrono::duration_cast<micros>(now - largestReceivedAt);
        wire::putAck(body, *largestReceived, delay, ranges);
        withAck = true;
        // The flags are cleared but the ranges are kept: if this packet is lost, the next
        // acknowledgement repeats what it said.
        ackNew = false;
        ackNow = false;
        ackElicitingSinceAck = 0;
        ackBy = timePoint::max();
    }
    if (!withAck && !record.ackEliciting) {
        // Reached when the queued fragments turned out to be acknowledged already. The number is
        // given back because handleAck finds records by their distance from the front, which
        // requires consecutive numbers in sentPackets.
        --nextNumber;  // nothing fitted after all
        return std::nullopt;
    }
    record.size = static_cast<std::uint32_t>(body.size() - 1);
    if (record.ackEliciting) {
        // With nothing in flight the delivery clock restarts, so the silence before this packet
        // does not lower the measured rate.
        if (bytesInFlight == 0) {
            firstSentAt = now;
            deliveredAt = now;
        }
        // The state at sending is stored with the packet; packetAcked takes the difference to the
        // state then to get a delivery rate.
        record.delivered = delivered;
        record.deliveredAt = deliveredAt;
        record.firstSentAt = firstSentAt;
        record.appLimited = appLimitedUntil > delivered;
        bytesInFlight += record.size;
        lastAckElicitingAt = now;
        // Pacing: each packet takes its share of the rate; a short burst may run ahead.
        double rate = control.pacingRate();
        // While data is in flight, a late call may catch up by one pacing quantum at most;
        // otherwise a delayed caller would send a long burst.
        if (inFlightBefore > 0 && nextSendAt < now - pacingQuantum) nextSendAt = now - pacingQuantum;
        // 1000 bytes at 100000 bytes per second move the next sending time by 10 ms.
        nextSendAt += std::chrono::duration_cast<timePoint::duration>(
            std::chrono::duration<double>(static_cast<double>(record.size) / rate));
        // The queue ran dry before the window was full, so rates measured now show the
        // application's pace, not the path's. With 5000 bytes delivered and 3000 in flight,
        // packets are marked until 8000 are delivered.
        if (!hasDataToSend() && bytesInFlight < control.window()) appLimitedUntil = delivered + bytesInFlight;
    }
    ++packetsSent;
    bytesSent += record.size;
    // Stored because the current path may change before the outcome is known, and the outcome is
    // counted for the path that was used.
    record.path = static_cast<std::uint8_t>(currentPath);
    sentPackets.push_back(std::move(record));
    forgetSettled();
    takeSnapshot(now);
    return body;
}

// Repeats the conditions of nextPacket and must change with them: a time too early wakes the
// caller for nothing, one too late holds packets back. timePoint::max() means that nothing is
// waiting for a time.
transport::timePoint transport::dueAt() const {
    timePoint due = timePoint::max();
    // An acknowledgement wanted at once gets the arrival time of the largest packet, which is not
    // in the future.
    if (ackNew) due = ackNow ? largestReceivedAt : ackBy;
    bool room = bytesInFlight == 0 || bytesInFlight + congestionControl::packetBytes <= control.window() ||
                (bytesInFlight + congestionControl::packetBytes <= control.window() + lightAllowance && lightWaiting());
    if (hasDataToSend() && room) due = std::min(due, nextSendAt - pacingQuantum);
    due = std::min(due, retransmitAt());
    // The time threshold of loss detection for the oldest packet below the largest acknowledged.
    if (largestAcked) {
        // Records are in sending order and share one delay, so the first open one is the first to
        // expire and the search can stop there.
        for (const auto& p : sentPackets) {
            if (p.number >= *largestAcked) break;
            if (!p.settled && p.ackEliciting) {
                due = std::min(due, p.sentAt + lossDelay());
                break;
            }
        }
    }
    return due;
}

// Queues the reliable fragments in flight again without counting losses. Unlike pathChanged, it
// keeps the round trip, the congestion state and the reordering limits.
void transport::resendInFlight(timePoint now) {
    for (auto& p : sentPackets) {
        if (!p.settled) packetLost(p, now, false);
    }
    forgetSettled();
    backoff = 0;
    nextSendAt = now;
}

void transport::pathChanged(timePoint now) {
    for (auto& p : sentPackets) {
        if (!p.settled) {
            // Not counted as loss: the path, not the network, took them.
            packetLost(p, now, false);
        }
    }
    forgetSettled();
    // Late acknowledgements of packets sent earlier must not raise the thresholds that are reset
    // here.
    recentlyLost.clear();
    packetThreshold = firstPacketThreshold;
    reorderEighths = 1;
    control.reset();
    // The next sample replaces the smoothed value and the variation instead of being averaged in;
    // until then the timers go on using the old ones.
    measured = false;
    backoff = 0;
    nextSendAt = now;
    appLimitedUntil = 0;
}

// ---- acknowledgements and loss --------------------------------------------

void transport::handleAck(const wire::acknowledgement& ack, timePoint now) {
    // Nothing was sent, so there is nothing to acknowledge, and nextNumber - 1 below would wrap
    // around.
    if (nextNumber == 0) return;
    std::uint64_t largest = wire::widen(ack.largest, nextNumber - 1);
    if (largest >= nextNumber) return;  // names a packet never sent
    bool newlyAckedLargest = false;
    bool anyNew = false;
    auto ranges = wire::rangesOf(ack, largest);
    // Runs before detectLosses, so a threshold raised here already protects the packets that are
    // about to be judged.
    noticeLateAcknowledgements(ranges);
    for (const auto& r : ranges) {
        if (sentPackets.empty()) break;
        std::uint64_t front = sentPackets.front().number;
        if (r.largest < front) continue;
        // Numbers become positions in sentPackets. With 100 at the front and ten records, a range
        // of 95 to 104 covers positions 0 to 4.
        std::uint64_t from = std::max(r.smallest, front) - front;
        std::uint64_t to = std::min<std::uint64_t>(r.largest - front, sentPackets.size() - 1);
        for (std::uint64_t i = from; i <= to; ++i) {
            sentPacket& p = sentPackets[i];
            // Acknowledgements repeat old ranges, so settled records must be passed over or their
            // bytes would be counted twice.
            if (p.settled) continue;
            if (p.number == largest) newlyAckedLargest = true;
            anyNew = anyNew || p.ackEliciting;
            packetAcked(p, now);
        }
    }
    if (!largestAcked || largest > *largestAcked) largestAcked = largest;
    // Only the largest packet gives a sample, and only the first time: the reported delay belongs
    // to that packet, and a repeated acknowledgement would measure too long. Its record is still
    // present because forgetSettled runs at the end.
    if (newlyAckedLargest) {
        const sentPacket& p = sentPackets[largest - sentPackets.front().number];
        if (p.ackEliciting) {
            measureRoundTrip(std::chrono::duration_cast<micros>(now - p.sentAt), ack.delay);
            control.roundTripMeasured(now, latest);
        }
    }
    if (anyNew) backoff = 0;
    // Comes after largestAcked is updated, since a higher value can push older packets over the
    // threshold.
    detectLosses(now);
    releaseMessages();
    forgetSettled();
}

void transport::packetAcked(sentPacket& p, timePoint now) {
    p.settled = true;
    ++packetsAcked;
    if (!p.ackEliciting) return;
    ++byPath[p.path].acknowledged;
    // The min keeps the unsigned counter from wrapping below zero.
    bytesInFlight -= std::min<std::size_t>(bytesInFlight, p.size);
    delivered += p.size;
    deliveredAt = now;
    firstSentAt = p.sentAt;
    auto sendElapsed = p.sentAt - p.firstSentAt;
    auto ackElapsed = now - p.deliveredAt;
    // Taking the longer span keeps bunched acknowledgements from inflating the rate: 10000 bytes
    // sent over 50 ms but acknowledged within 10 ms count as 200000 bytes per second, not a
    // million.
    auto interval = std::max(sendElapsed, ackElapsed);
    if (interval > timePoint::duration::zero()) {
        congestionControl::sample s;
        s.bytesPerSecond = perSecond(delivered - p.delivered, interval);
        s.appLimited = p.appLimited;
        s.deliveredAtSend = p.delivered;
        control.acknowledged(now, s, delivered, bytesInFlight);
    }
    recordOutcome(false);
    fragmentsAcked(p.fragments);
}

void transport::fragmentsAcked(const std::vector<fragmentRef>& fragments) {
    for (const auto& f : fragments) {
        outMessage* m = findMessage(f);
        // A fragment can be acknowledged through more than one packet; counting it once keeps
        // m->acked in step with the flags.
        if (m == nullptr || m->ackedFragments[f.fragment]) continue;
        m->ackedFragments[f.fragment] = true;
        ++m->acked;
        // An unordered message is the partner's as soon as it is whole: its bytes are free.
        if (m->done() && outgoing[f.channel].kind == delivery::reliableUnordered) {
            reliableBytes -= m->data.size();
            // Swapping with a new string gives the memory back, which clear() need not do. The
            // emptied message stays in the list so that numbers remain consecutive, and
            // releaseMessages then subtracts 0 bytes for it.
            std::string().swap(m->data);
        }
    }
}

// recentOutcomes is a ring, and recentLosses equals the number of true entries in it. The entry
// about to be overwritten is therefore taken out of the count first.
void transport::recordOutcome(bool lost) {
    std::size_t at = outcomesRecorded % recentOutcomes.size();
    if (recentOutcomes[at]) --recentLosses;
    recentOutcomes[at] = lost;
    if (lost) ++recentLosses;
    ++outcomesRecorded;
}

// An acknowledgement for a packet already declared lost shows that the verdict came too early. The
// verdict is undone in the counters, and the limits for the next one are relaxed.
void transport::noticeLateAcknowledgements(const std::vector<wire::packetRange>& ranges) {
    if (recentlyLost.empty() || ranges.empty()) return;
    std::uint64_t lowest = ranges.back().smallest, highest = ranges.front().largest;
    for (auto it = recentlyLost.begin(); it != recentlyLost.end();) {
        bool acked = it->number >= lowest && it->number <= highest &&
                     std::any_of(ranges.begin(), ranges.end(), [&](const wire::packetRange& r) {
                         return it->number >= r.smallest && it->number <= r.largest;
                     });
        if (!acked) {
            ++it;
            continue;
        }
        // It was overtaken, not lost: wait longer before calling the next one lost.
        packetThreshold = std::clamp(it->largestAckedThen - it->number + 1, packetThreshold, mostPacketThreshold);
        // The extra waiting time in lossDelay grows from 1/8 of the round trip over 2/8 and 4/8 to
        // the whole of it.
        reorderEighths = std::min(8, reorderEighths * 2);
        --packetsLost;
        ++packetsAcked;
        auto& onPath = byPath[it->path];
        onPath.lost -= std::min<std::uint64_t>(onPath.lost, 1);
        ++onPath.acknowledged;
        // ... and its loss leaves the loss rate, while the record of it is still there.
        if (outcomesRecorded - it->outcome <= recentOutcomes.size()) {
            std::size_t at = it->outcome % recentOutcomes.size();
            if (recentOutcomes[at]) {
                recentOutcomes[at] = false;
                --recentLosses;
            }
        }
        // Copies already queued for sending again are not searched for; addPiece skips them when
        // their turn comes.
        fragmentsAcked(it->fragments);
        it = recentlyLost.erase(it);
    }
}

// Settles the packet and queues its reliable fragments again; unreliable messages in it are gone.
// With counted false the statistics and the loss rate stay as they were. The record is left in the
// list, so callers can loop over sentPackets, and forgetSettled removes it later.
void transport::packetLost(sentPacket& p, timePoint, bool counted) {
    p.settled = true;
    if (!p.ackEliciting) return;
    if (counted) {
        ++packetsLost;
        ++byPath[p.path].lost;
        // Stores outcomesRecorded before recordOutcome raises it, so the value is the index of
        // this packet's own entry in the ring.
        recentlyLost.push_back({p.number, largestAcked.value_or(0), p.fragments, outcomesRecorded, p.path});
        recordOutcome(true);
        if (recentlyLost.size() > lostRemembered) recentlyLost.pop_front();
    }
    bytesInFlight -= std::min<std::size_t>(bytesInFlight, p.size);
    for (const auto& f : p.fragments) {
        outMessage* m = findMessage(f);
        // Only when this packet carried the fragment's latest sending.
        if (m == nullptr || m->ackedFragments[f.fragment] || m->sentIn[f.fragment] != p.number) continue;
        m->sentIn[f.fragment] = notInFlight;
        channelOut& c = outgoing[f.channel];
        // Must precede the push, while the channel can still be seen to be idle.
        if (idle(c)) wake(c);
        c.lost.push_back(f);
    }
}

// With a round trip of 40 ms and one eighth of slack this is 45 ms; with all eight eighths, 80 ms.
// The floor of 1 ms keeps very short round trips from turning small jitter into loss.
transport::micros transport::lossDelay() const {
    auto base = std::max(smoothed, latest);
    return std::max(micros{1000}, base + base * reorderEighths / 8);
}

// Only packets older than the largest acknowledged one are judged, by distance or by age. With a
// threshold of 3 and 10 acknowledged, 7 and below are lost at once, while 8 and 9 wait for
// lossDelay.
void transport::detectLosses(timePoint now) {
    if (!largestAcked) return;
    for (auto& p : sentPackets) {
        if (p.number >= *largestAcked) break;
        if (p.settled) continue;
        if (*largestAcked - p.number >= packetThreshold || now - p.sentAt >= lossDelay()) packetLost(p, now);
    }
}

transport::micros transport::retransmitTimeout() const {
    // maxAckDelay is added because the partner may hold its acknowledgement back that long. A
    // round trip of 40 ms with a variation of 5 ms gives 60 ms plus that delay.
    micros base = smoothed + std::max(4 * variation, micros{1000}) + maxAckDelay;
    base = std::max(base, minRetransmitTimeout);
    micros backedOff = base * (1 << std::min(backoff, 6));
    // The ceiling limits the doubling but not the base: on a path slower than the ceiling, the
    // timeout stays at the base instead of firing too early.
    return std::min(backedOff, std::max(maxRetransmitTimeout, base));
}

transport::timePoint transport::retransmitAt() const {
    if (bytesInFlight == 0) return timePoint::max();
    // Counted from the last sending that expects an answer, so each further one moves the deadline
    // back.
    return lastAckElicitingAt + retransmitTimeout();
}

void transport::measureRoundTrip(micros sample, micros ackDelay) {
    // Zero marks an unset minimum and tells readers of the statistics that nothing was measured,
    // so a real sample is at least 1.
    if (sample <= micros{0}) sample = micros{1};
    if (minimum == micros{0} || sample < minimum) minimum = sample;
    // The partner's own delay before acknowledging is not the path's.
    if (sample - ackDelay >= minimum) sample -= std::min(ackDelay, maxAckDelay);
    latest = sample;
    if (!measured) {
        measured = true;
        smoothed = sample;
        variation = sample / 2;
        return;
    }
    micros deviation = smoothed > sample ? smoothed - sample : sample - smoothed;
    // The variation uses the smoothed value from before this sample, so it is updated first. From
    // 40 ms and variation 8, a sample of 56 gives (24 + 16) / 4 = 10 and then (280 + 56) / 8 = 42.
    variation = (3 * variation + deviation) / 4;
    smoothed = (7 * smoothed + sample) / 8;
}

void transport::releaseMessages() {
    for (auto& c : outgoing) {
        // An ordered message may wait at the partner behind an earlier one:
        // it counts until those are done too.
        while (!c.reliable.empty() && c.reliable.front().done()) {
            reliableBytes -= c.reliable.front().data.size();
            --reliableMessages;
            c.reliable.pop_front();
        }
    }
    // Waiting until both limits are half free keeps a sender at the limit from being woken for
    // every single message released.
    if (refusedSend && reliableBytes <= sendBufferLimit / 2 && reliableMessages <= queuedMessageLimit / 2) {
        refusedSend = false;
        writableDue = true;
    }
}

// Only the front is removed. Records settled in the middle stay until the earlier ones are settled
// too, because positions are computed from consecutive numbers.
void transport::forgetSettled() {
    while (!sentPackets.empty() && sentPackets.front().settled) sentPackets.pop_front();
}

// ---- receiving --------------------------------------------------------------

void transport::receive(std::string_view body, timePoint now) {
    auto decoded = wire::decode(body);
    if (!decoded) return;
    std::uint64_t number = wire::widen(decoded->number, largestReceived ? *largestReceived + 1 : 0);
    for (const auto& r : receivedRanges) {
        if (number >= r.smallest && number <= r.largest) return;  // a copy: it was taken once
        // The ranges run from largest to smallest, so a number above this range's end cannot be in
        // a later one.
        if (number > r.largest) break;
    }
    // Done before the pieces, so the acknowledgement counts even if a piece is refused. When the
    // pieces come again, settled records are skipped.
    if (decoded->ack) handleAck(*decoded->ack, now);
    std::size_t extra = 0;
    bool taken = true;
    for (const auto& piece : decoded->pieces) {
        if (!takePiece(piece, extra)) {
            taken = false;  // over a bound: not acknowledged, so it comes again
            break;
        }
    }
    // Pieces taken before the refused one stay taken; if their fragments arrive again, they are
    // counted as duplicates.
    if (!taken) return;
    ++packetsReceived;
    bytesReceived += body.size();
    recordReceived(number, !decoded->pieces.empty(), now);
    // A reliable message that became whole is acknowledged at once: its
    // sender frees it a round trip sooner, even when nothing else follows.
    if (completedReliable && ackNew) ackNow = true;
    // deliverReady sets this flag. A packet refused above leaves it set, and the next packet taken
    // acts on it.
    completedReliable = false;
    takeSnapshot(now);
}

void transport::recordReceived(std::uint64_t number, bool ackEliciting, timePoint now) {
    // Compared before largestReceived moves on, otherwise the test would look at the packet
    // itself.
    bool inOrder = !largestReceived || number == *largestReceived + 1;
    if (!largestReceived || number > *largestReceived) {
        largestReceived = number;
        largestReceivedAt = now;
    }
    // Insert into the ranges, largest first, merging neighbours.
    auto it = receivedRanges.begin();
    while (it != receivedRanges.end() && it->smallest > number + 1) ++it;
    // Adjacent numbers count as touching. With ranges 10-12 and 5-8, number 9 extends the first to
    // 9-12, and the step below then joins both to 5-12.
    if (it != receivedRanges.end() && number + 1 >= it->smallest && number <= it->largest + 1) {
        it->smallest = std::min(it->smallest, number);
        it->largest = std::max(it->largest, number);
        auto next = it + 1;
        if (next != receivedRanges.end() && next->largest + 1 >= it->smallest) {
            it->smallest = std::min(it->smallest, next->smallest);
            receivedRanges.erase(next);
        }
        if (it != receivedRanges.begin()) {
            auto before = it - 1;
            if (it->largest + 1 >= before->smallest) {
                before->smallest = std::min(before->smallest, it->smallest);
                receivedRanges.erase(it);
            }
        }
    } else {
        receivedRanges.insert(it, {number, number});
    }
    // The range with the lowest numbers is dropped, as the partner has most likely settled those
    // packets long ago.
    if (receivedRanges.size() > rangesKept) receivedRanges.pop_back();
    ackNew = true;
    // A packet without messages is recorded but makes no acknowledgement due, or the two sides
    // would acknowledge each other's acknowledgements without end. Its number rides along with the
    // next one sent.
    if (!ackEliciting) return;
    ++ackElicitingSinceAck;
    // At once after two packets, or when one came out of order (a gap the sender should hear of).
    if (ackElicitingSinceAck >= 2 || !inOrder) {
        ackNow = true;
    } else if (ackBy == timePoint::max()) {
        ackBy = now + maxAckDelay;
    }
}

// False means only that there is no room, and the packet then goes unacknowledged so that its
// content is sent again. Unusable or repeated pieces return true, because sending them again would
// not help.
bool transport::takePiece(const wire::messagePiece& piece, std::size_t& extra) {
    if (piece.channel >= incoming.size()) {
        // The partner's table has more channels than ours: the channel is taken as it says.
        incoming.resize(piece.channel + 1);
    }
    channelIn& c = incoming[piece.channel];
    if (!isReliable(piece.kind)) {
        std::uint64_t number = wire::widen(piece.number, c.highest ? *c.highest + 1 : 0);
        ++c.unreliableReceived;
        bool older = c.highest && number < *c.highest;
        if (older) ++c.reordered;
        // After 5 and 7, a late 6 is dropped on a sequenced channel but delivered on a plain
        // unreliable one; both count it as reordered.
        if (piece.kind == delivery::unreliableSequenced && c.highest && number <= *c.highest) {
            ++c.dropped;
            return true;
        }
        if (!c.highest || number > *c.highest) c.highest = number;
        ++c.messages;
        c.bytes += piece.bytes.size();
        ++messagesReceived;
        ready.push_back({piece.channel, std::string{piece.bytes}});
        return true;
    }
    // No sender cuts a message into more fragments, or larger ones, than
    // these; what would is ignored rather than given room.
    if (piece.fragments > maxFragments || (piece.fragmented && piece.bytes.size() > fragmentSize) ||
        (!piece.fragmented && piece.bytes.size() > fragmentSize + wire::fragmentHeaderSize - wire::messageHeaderSize)) {
        return true;
    }
    // Taken from the piece, so the sender's table decides how the channel delivers.
    c.ordered = piece.kind == delivery::reliableOrdered;
    std::uint64_t number = wire::widen(piece.number, c.floor);
    // Everything below the floor was delivered; doneAbove holds the finished messages above it on
    // an unordered channel. Either way this is a repeat.
    if (number < c.floor || c.doneAbove.count(number) != 0) {
        ++duplicateFragments;
        return true;
    }
    // A piece of a message already begun passes even at the limit; refusing it would keep that
    // message from completing and freeing its place.
    if (c.pending.size() + c.doneAbove.size() >= queuedMessageLimit + 1 && c.pending.count(number) == 0) return false;
    // A message's bookkeeping counts against the bound as well as its bytes.
    std::size_t bookkeeping = c.pending.count(number) == 0 ? piece.fragments * fragmentBookkeeping : 0;
    if (heldBytes + extra + bookkeeping + piece.bytes.size() > receiveLimit) return false;
    // The entry is created only after the bounds were checked, so a refused piece leaves nothing
    // behind.
    auto [at, inserted] = c.pending.try_emplace(number);
    inMessage& m = at->second;
    if (inserted) {
        m.fragments = piece.fragments;
        m.pieces.resize(piece.fragments);
        m.got.assign(piece.fragments, false);
        heldBytes += bookkeeping;
    }
    if (piece.fragments != m.fragments || piece.fragment >= m.fragments) return true;  // inconsistent: dropped
    if (m.got[piece.fragment]) {
        ++duplicateFragments;
        return true;
    }
    m.pieces[piece.fragment] = std::string{piece.bytes};
    m.got[piece.fragment] = true;
    ++m.have;
    m.bytes += piece.bytes.size();
    heldBytes += piece.bytes.size();
    if (m.complete()) deliverReady(piece.channel);
    return true;
}

void transport::deliverReady(std::size_t channel) {
    channelIn& c = incoming[channel];
    auto hand = [&](std::map<std::uint64_t, inMessage>::iterator it) {
        std::string whole;
        whole.reserve(it->second.bytes);
        for (auto& piece : it->second.pieces) whole += piece;
        // Gives back exactly what takePiece added: the bytes of the pieces and the bookkeeping for
        // each fragment.
        heldBytes -= it->second.bytes + it->second.fragments * fragmentBookkeeping;
        completedReliable = true;
        ++c.messages;
        c.bytes += whole.size();
        ++messagesReceived;
        ready.push_back({channel, std::move(whole)});
    };
    // Ordered: from the floor up, as far as whole messages go. Unordered:
    // every whole one at once, remembered above the floor.
    for (auto it = c.pending.begin(); it != c.pending.end();) {
        if (!it->second.complete()) {
            ++it;
            continue;
        }
        bool ordered = c.ordered;
        // With the floor at 5, a whole 6 waits while 5 is incomplete or absent. Once 5 is whole,
        // both are handed over in turn and the floor becomes 7.
        if (ordered && it->first != c.floor) break;
        hand(it);
        // Remembering the number lets takePiece recognize later copies. The loop at the end keeps
        // the set small: with 4 and 5 done, finishing 3 moves the floor to 6 and removes all
        // three.
        if (!ordered) c.doneAbove.insert(it->first);
        if (ordered) ++c.floor;
        it = c.pending.erase(it);
    }
    while (c.doneAbove.count(c.floor) != 0) c.doneAbove.erase(c.floor++);
}

std::optional<transport::message> transport::takeMessage() {
    if (ready.empty()) return std::nullopt;
    message m = std::move(ready.front());
    ready.pop_front();
    return m;
}

// Reading clears the flag, so each time the queue opens again is reported once.
bool transport::takeWritable() {
    bool due = writableDue;
    writableDue = false;
    return due;
}

// ---- figures ----------------------------------------------------------------

std::size_t transport::unacknowledgedMessages() const {
    std::size_t n = 0;
    for (const auto& c : outgoing) {
        // An acknowledged message that is still held behind an earlier one is not counted here,
        // although it occupies the send queue.
        for (const auto& m : c.reliable) n += m.done() ? 0 : 1;
    }
    return n;
}

void transport::takeSnapshot(timePoint now) {
    // Snapshots are taken as a side effect of sending and receiving, so none are added while the
    // session is quiet.
    if (!snapshots.empty() && now - snapshots.back().at < snapshotSpacing) return;
    snapshot s{now, bytesSent, bytesReceived, messagesSent, messagesReceived, {}, {}, {}, {}};
    for (std::size_t i = 0; i < outgoing.size(); ++i) {
        s.channelBytesSent.push_back(outgoing[i].counts.bytesSent);
        s.channelMessagesSent.push_back(outgoing[i].counts.messagesSent);
        s.channelBytesReceived.push_back(i < incoming.size() ? incoming[i].bytes : 0);
        s.channelMessagesReceived.push_back(i < incoming.size() ? incoming[i].messages : 0);
    }
    snapshots.push_back(std::move(s));
    while (snapshots.size() > snapshotsKept) snapshots.pop_front();
}

transportStats transport::statistics(timePoint now) const {
    transportStats s;
    if (measured) {
        s.smoothedRoundTrip = smoothed;
        s.roundTripVariation = variation;
        s.minRoundTrip = minimum;
    }
    // Until the ring is full only the recorded entries count: 2 losses in 20 outcomes give 0.1,
    // however large the ring is.
    std::size_t seen = std::min<std::size_t>(outcomesRecorded, recentOutcomes.size());
    s.lossRate = seen > 0 ? static_cast<double>(recentLosses) / static_cast<double>(seen) : 0.0;
    s.packetsSent = packetsSent;
    s.packetsReceived = packetsReceived;
    s.packetsLost = packetsLost;
    s.retransmissions = retransmitted;
    s.bytesSent = bytesSent;
    s.bytesReceived = bytesReceived;
    s.congestionWindow = control.window();
    s.sendRate = control.pacingRate();
    s.bytesInFlight = bytesInFlight;
    s.queuedBytes = reliableBytes + unreliableBytes;
    s.queuedMessages = reliableMessages;
    for (const auto& c : outgoing) s.queuedMessages += c.unreliable.size();
    // The oldest snapshot a second or less old is the base of the rates.
    const snapshot* base = nullptr;
    for (const auto& snap : snapshots) {
        if (now - snap.at <= 1100ms) {
            base = &snap;
            break;
        }
    }
    // After a quiet spell all snapshots are too old, and the newest serves as the base. The rate
    // is then an average over that longer time: 10000 bytes since a snapshot 5 s ago give 2000 per
    // second.
    if (base == nullptr && !snapshots.empty()) base = &snapshots.back();
    auto over = base ? now - base->at : timePoint::duration::zero();
    if (base && over > timePoint::duration::zero()) {
        s.bytesSentPerSecond = perSecond(bytesSent - base->bytesSent, over);
        s.bytesReceivedPerSecond = perSecond(bytesReceived - base->bytesReceived, over);
        s.messagesSentPerSecond = perSecond(messagesSent - base->messagesSent, over);
        s.messagesReceivedPerSecond = perSecond(messagesReceived - base->messagesReceived, over);

    }
    for (std::size_t i = 0; i < outgoing.size(); ++i) {
        channelStats c = outgoing[i].counts;
        if (i < incoming.size()) {
            c.messagesReceived = incoming[i].messages;
            c.bytesReceived = incoming[i].bytes;
            c.dropped = incoming[i].dropped;
        }
        if (isReliable(c.kind)) {
            for (const auto& m : outgoing[i].reliable) {
                // Acknowledged messages are left out here but are still part of s.queuedMessages,
                // so the channels may add up to less than the total.
                if (m.done()) continue;
                ++c.queuedMessages;
                c.queuedBytes += m.data.size();
            }
        } else {
            c.queuedMessages = outgoing[i].unreliable.size();
            for (const auto& u : outgoing[i].unreliable) c.queuedBytes += u.data.size();
        }
        if (base && over > timePoint::duration::zero() && i < base->channelBytesSent.size()) {
            c.bytesSentPerSecond = perSecond(c.bytesSent - base->channelBytesSent[i], over);
            c.messagesSentPerSecond = perSecond(c.messagesSent - base->channelMessagesSent[i], over);
            c.bytesReceivedPerSecond = perSecond(c.bytesReceived - base->channelBytesReceived[i], over);
            c.messagesReceivedPerSecond = perSecond(c.messagesReceived - base->channelMessagesReceived[i], over);
        }
        s.channels.push_back(c);
    }
    return s;
}

deliveryStats transport::deliveryCounts() const {
    deliveryStats d;
    std::uint64_t unreliableSeen = 0, unreliableReceived = 0;
    for (const auto& c : incoming) {
        d.received += c.messages;
        d.reordered += c.reordered;
        unreliableReceived += c.unreliableReceived;
        // Numbers start at 0, so a highest number of 9 means that at least ten messages were sent;
        // with eight received, two are counted as lost.
        if (c.highest) unreliableSeen += *c.highest + 1;
    }
    std::uint64_t expected = std::max(partnerUnreliable, unreliableSeen);
    // The comparison guards the unsigned subtraction: repeated arrivals can push the received
    // count above the expected one.
    d.lost = expected > unreliableReceived ? expected - unreliableReceived : 0;
    d.duplicates = duplicateFragments;
    return d;
}

}  // namespace quon::client
