/*
 * Numbers outgoing data frames, keeps copies until they are acknowledged, and turns the partner's
 * sequence numbers into delivery counts. A kept frame moves from unacknowledged to toResend when
 * the path dies, and leaves from there in spaced batches. Both queues stay in ascending sequence
 * order, with toResend holding the older frames, so trimming and acknowledging work from the
 * front. On the receiving side receive() updates contiguous and beyond, and arrived() may push
 * contiguous past a gap that stays open too long.
 */
#include "client/deliveryTracker.h"

#include <algorithm>

#include "client/frame.h"

namespace quon::client {

std::string deliveryTracker::send(std::string_view data, bool keepUntilAcknowledged) {
    std::uint32_t sequence = nextSequence++;
    if (keepUntilAcknowledged) {
        if (unacknowledged.size() >= unacknowledgedKept) unacknowledged.pop_front();
        unacknowledged.push_back({sequence, std::string{data}});
    }
    return encodeData(sequence, data);
}

void deliveryTracker::resendKept(timePoint now) {
    // Appended behind frames still waiting from an earlier call, which have lower numbers, so the
    // queue stays in order.
    for (auto& d : unacknowledged) toResend.push_back(std::move(d));
    unacknowledged.clear();
    while (toResend.size() > unacknowledgedKept) toResend.pop_front();
    if (toResend.empty()) {
        nextResendAt = timePoint::max();
    } else if (nextResendAt == timePoint::max()) {
        nextResendAt = now;  // else a resend under way goes on at its pace
    }
}

std::vector<std::string> deliveryTracker::takeForResend(timePoint now) {
    // The partner drops what it already has by its sequence number.
    std::vector<std::string> frames;
    if (toResend.empty() || now < nextResendAt) return frames;
    std::size_t n = std::min(toResend.size(), resendBatch);
    frames.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        frames.push_back(encodeData(toResend.front().sequence, toResend.front().data));
        toResend.pop_front();
    }
    // With 600 frames waiting, batches of 256, 256 and 88 leave at least 50 ms apart.
    nextResendAt = toResend.empty() ? timePoint::max() : now + resendSpacing;
    return frames;
}

void deliveryTracker::acknowledged(std::uint32_t ack) {
    while (!toResend.empty() && toResend.front().sequence < ack) toResend.pop_front();
    if (toResend.empty()) nextResendAt = timePoint::max();
    while (!unacknowledged.empty() && unacknowledged.front().sequence < ack) unacknowledged.pop_front();
}

bool deliveryTracker::arrived(bool directly, timePoint now) {
    owed = true;
    if (beyond.empty()) {
        gapSince.reset();
    } else if (!gapSince) {
        gapSince = now;
    } else if (now - *gapSince >= gapPatience) {
        // With contiguous at 3 and beyond holding 5, 6 and 8, frames 3 and 4 are counted lost, the
        // loop drains 5 and 6, and contiguous stops at 7. That next gap then gets a full wait of
        // its own.
        counts.lost += *beyond.begin() - contiguous;
        contiguous = *beyond.begin();
        while (!beyond.empty() && *beyond.begin() == contiguous) {
            beyond.erase(beyond.begin());
            ++contiguous;
        }
        gapSince = beyond.empty() ? std::nullopt : std::optional{now};
    }
    // Relayed frames add nothing toward ackEvery, so on the relay ackInterval sets the pace.
    if (directly) ++sinceAck;
    return sinceAck >= ackEvery || now - lastAck >= ackInterval;
}

void deliveryTracker::acknowledgementSent(timePoint now) {
    owed = false;
    sinceAck = 0;
    lastAck = now;
}

bool deliveryTracker::receive(std::uint32_t sequence) {
    if (sequence < contiguous || beyond.count(sequence) != 0) {
        ++counts.duplicates;
        return false;
    }
    if (highestSeen && sequence < *highestSeen) ++counts.reordered;
    if (!highestSeen || sequence > *highestSeen) highestSeen = sequence;
    ++counts.received;
    // Even the number next in line goes through beyond; the loop below takes it out again at once.
    beyond.insert(sequence);
    std::uint32_t before = contiguous;
    while (!beyond.empty() && *beyond.begin() == contiguous) {
        beyond.erase(beyond.begin());
        ++contiguous;
    }
    // A gap filled: the next one, if any, waits from its own start.
    if (contiguous != before) gapSince.reset();
    // A gap that never fills is loss: stop tracking it rather than grow.
    while (beyond.size() > reorderTracked) {
        counts.lost += *beyond.begin() - contiguous;
        contiguous = *beyond.begin() + 1;
        beyond.erase(beyond.begin());
    }
    return true;
}

deliveryStats deliveryTracker::stats() const {
    deliveryStats s = counts;
    std::uint64_t expectedTotal = partnerTotal ? *partnerTotal : (highestSeen ? std::uint64_t{*highestSeen} + 1 : 0);
    // Gaps not yet given up count as lost here too: 10 expected, 7 received and 1 already counted
    // lost gives 3.
    if (expectedTotal > s.received + s.lost) s.lost = expectedTotal - s.received;
    return s;
}

}  // namespace quon::client
