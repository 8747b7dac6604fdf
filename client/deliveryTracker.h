#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quon/peerSession.h"

namespace quon::client {

// The data frames of one session: our numbering and what may need resending
// after a fallback, the partner's numbering as seen here, and the counts
// made from it. No I/O: it hands out encoded frames.
class deliveryTracker {
public:
    // Data sent on the direct path and not yet acknowledged is kept for
    // resending through the relay after a fallback; beyond this the oldest
    // are given up.
    static constexpr std::size_t unacknowledgedKept = 8192;
    static constexpr std::size_t reorderTracked = 65536;
    static constexpr int ackEvery = 32;  // data frames received directly between acknowledgements

    // The data frame for the next sequence number; kept until acknowledged
    // when it goes out on the direct path, which may die under it.
    std::string send(std::string_view data, bool keepUntilAcknowledged);
    // The kept frames, in order, for the relay; forgets them.
    std::vector<std::string> takeForResend();
    // The partner acknowledged every sequence number below `expected`.
    void acknowledged(std::uint32_t expected);

    // True when the frame is new and its data goes to the application.
    bool receive(std::uint32_t sequence);
    // A data frame came on the direct path: true when an acknowledgement is due.
    bool arrivedDirectly() { return ++sinceAck >= ackEvery; }
    void acknowledgementSent() { sinceAck = 0; }
    void partnerSent(std::uint32_t total) { partnerTotal = total; }

    std::uint32_t expected() const { return contiguous; }  // what our acknowledgements say
    std::uint32_t sent() const { return nextSequence; }
    std::size_t unacknowledgedCount() const { return unacknowledged.size(); }
    // received, lost, reordered and duplicates; the rest is the channel's.
    deliveryStats stats() const;

private:
    struct sentData {
        std::uint32_t sequence;
        std::string data;
    };

    std::uint32_t nextSequence = 0;
    std::deque<sentData> unacknowledged;
    std::uint32_t contiguous = 0;    // every sequence below has arrived
    std::set<std::uint32_t> beyond;  // arrived above contiguous
    std::optional<std::uint32_t> highestSeen;
    std::optional<std::uint32_t> partnerTotal;
    int sinceAck = 0;
    deliveryStats counts;
};

}  // namespace quon::client
