#pragma once

#include <chrono>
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
    using timePoint = std::chrono::steady_clock::time_point;

    // Data sent where the path may die under it and not yet acknowledged is
    // kept for resending through the relay; with acknowledgements flowing it
    // is a second or two's worth, and beyond this the oldest are given up (a
    // path silent for long, or a gap that holds the acknowledgements back).
    static constexpr std::size_t unacknowledgedKept = 8192;
    static constexpr std::size_t reorderTracked = 65536;
    static constexpr int ackEvery = 32;  // data frames received directly between acknowledgements
    // Data that arrived is acknowledged within this on any path, so the
    // partner's kept frames stay few however steady the traffic.
    static constexpr std::chrono::milliseconds ackInterval{1000};
    // A resend goes out in batches, so a long cut-off does not leave as one
    // burst that overflows the relay's or the partner's receive buffer.
    static constexpr std::size_t resendBatch = 256;
    // A gap that later frames have waited on this long was lost on a live
    // path, where nothing resends it: the acknowledgements move past it, or
    // one lost datagram would keep every later frame in the partner's store.
    // A fallback's resend fills a gap well within it.
    static constexpr std::chrono::milliseconds gapPatience{5000};
    static constexpr std::chrono::milliseconds resendSpacing{50};

    // The data frame for the next sequence number; kept until acknowledged
    // when it goes out on a path that may die under it.
    std::string send(std::string_view data, bool keepUntilAcknowledged);
    // The path died: every kept frame is to go again, the first batch at `now`.
    void resendKept(timePoint now);
    // The batch of frames due by `now`, in order, for the relay; forgets them.
    std::vector<std::string> takeForResend(timePoint now);
    // When the next batch is due; max when nothing waits.
    timePoint resendDueAt() const { return toResend.empty() ? timePoint::max() : nextResendAt; }
    // The partner acknowledged every sequence number below `expected`.
    void acknowledged(std::uint32_t expected);

    // True when the frame is new and its data goes to the application.
    bool receive(std::uint32_t sequence);
    // A data frame arrived (new or a copy): true when an acknowledgement is
    // due at once, after ackEvery direct ones or ackInterval since the last.
    bool arrived(bool directly, timePoint now);
    // When what arrived since the last acknowledgement must be acknowledged;
    // max when nothing did, so an idle session sends nothing for it.
    timePoint acknowledgeBy() const { return owed ? lastAck + ackInterval : timePoint::max(); }
    // A keep-alive carrying expected() went out, on either path.
    void acknowledgementSent(timePoint now);
    void partnerSent(std::uint32_t total) { partnerTotal = total; }

    std::uint32_t expected() const { return contiguous; }  // what our acknowledgements say
    std::uint32_t sent() const { return nextSequence; }
    // Kept and not yet acknowledged, whether waiting for a resend or not.
    std::size_t unacknowledgedCount() const { return unacknowledged.size() + toResend.size(); }
    // received, lost, reordered and duplicates; the rest is the channel's.
    deliveryStats stats() const;

private:
    struct sentData {
        std::uint32_t sequence;
        std::string data;
    };

    std::uint32_t nextSequence = 0;
    std::deque<sentData> unacknowledged;
    std::deque<sentData> toResend;  // older than every frame in unacknowledged
    timePoint nextResendAt = timePoint::max();
    std::uint32_t contiguous = 0;    // every sequence below has arrived
    std::set<std::uint32_t> beyond;  // arrived above contiguous
    std::optional<std::uint32_t> highestSeen;
    std::optional<std::uint32_t> partnerTotal;
    int sinceAck = 0;
    std::optional<timePoint> gapSince;  // frames beyond contiguous have waited since
    bool owed = false;  // data arrived since the last acknowledgement
    timePoint lastAck{};
    deliveryStats counts;
};

}  // namespace quon::client
