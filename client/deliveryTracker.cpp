#include "client/deliveryTracker.h"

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

std::vector<std::string> deliveryTracker::takeForResend() {
    // The partner drops what it already has by its sequence number.
    std::vector<std::string> frames;
    frames.reserve(unacknowledged.size());
    for (const auto& d : unacknowledged) frames.push_back(encodeData(d.sequence, d.data));
    unacknowledged.clear();
    return frames;
}

void deliveryTracker::acknowledged(std::uint32_t ack) {
    while (!unacknowledged.empty() && unacknowledged.front().sequence < ack) unacknowledged.pop_front();
}

bool deliveryTracker::receive(std::uint32_t sequence) {
    if (sequence < contiguous || beyond.count(sequence) != 0) {
        ++counts.duplicates;
        return false;
    }
    if (highestSeen && sequence < *highestSeen) ++counts.reordered;
    if (!highestSeen || sequence > *highestSeen) highestSeen = sequence;
    ++counts.received;
    beyond.insert(sequence);
    while (!beyond.empty() && *beyond.begin() == contiguous) {
        beyond.erase(beyond.begin());
        ++contiguous;
    }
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
    if (expectedTotal > s.received + s.lost) s.lost = expectedTotal - s.received;
    return s;
}

}  // namespace quon::client
