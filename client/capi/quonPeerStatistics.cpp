// The C interface's statistics: the transport's figures for the session
// and for each channel, in structs the caller sized.
#include <cstddef>
#include <string>

#include "client/capi/peerHandle.h"

using namespace quon::client;
using namespace quon::capi;

namespace {

// The fields of each struct's first version, size included: a caller built
// against it passes at least this size.
constexpr std::size_t firstStatsSize = offsetof(quon_peer_stats, channels) + sizeof(int);
// Measured to the end of the last field of that version, not with sizeof, so fields added after
// queued_bytes do not raise the least size accepted. Were queued_bytes at offset 96, the least
// size would be 104.
constexpr std::size_t firstChannelStatsSize =
    offsetof(quon_peer_channel_stats, queued_bytes) + sizeof(uint64_t);

// The standard leaves the exact type of count() to the library, so the cast fixes the width the C
// structs use.
int64_t microseconds(std::chrono::microseconds t) { return static_cast<int64_t>(t.count()); }

}  // namespace

extern "C" {

// One call to statistics() supplies all the figures, so they belong together. They are gathered in
// a local struct first, and the caller's is handed to fillSized only when that one is complete.
int quon_peer_statistics(quon_peer* h, quon_peer_stats* stats) {
    return guarded(h, [&](peer& p) {
        transportStats s = p.statistics();
        quon_peer_stats filled{};
        filled.smoothed_round_trip_us = microseconds(s.smoothedRoundTrip);
        filled.round_trip_variation_us = microseconds(s.roundTripVariation);
        filled.min_round_trip_us = microseconds(s.minRoundTrip);
        filled.loss_rate = s.lossRate;
        filled.packets_sent = s.packetsSent;
        filled.packets_received = s.packetsReceived;
        filled.packets_lost = s.packetsLost;
        filled.retransmissions = s.retransmissions;
        filled.bytes_sent = s.bytesSent;
        filled.bytes_received = s.bytesReceived;
        filled.bytes_sent_per_second = s.bytesSentPerSecond;
        filled.bytes_received_per_second = s.bytesReceivedPerSecond;
        filled.messages_sent_per_second = s.messagesSentPerSecond;
        filled.messages_received_per_second = s.messagesReceivedPerSecond;
        filled.congestion_window = s.congestionWindow;
        filled.send_rate = s.sendRate;
        filled.bytes_in_flight = s.bytesInFlight;
        filled.queued_bytes = s.queuedBytes;
        filled.queued_messages = s.queuedMessages;
        filled.send_buffer_limit = s.sendBufferLimit;
        // This count is also the bound for quon_peer_channel_statistics: with 3 here, channels 0
        // to 2 can be asked for.
        filled.channels = static_cast<int>(s.channels.size());  // at most maxChannels
        return fillSized(h, stats, firstStatsSize, "stats", "quon_peer_stats", filled);
    });
}

// Each call takes the figures of the whole session and picks one channel from them, so two
// channels read by two calls show two different moments.
int quon_peer_channel_statistics(quon_peer* h, int channel, quon_peer_channel_stats* stats) {
    return guarded(h, [&](peer& p) {
        transportStats s = p.statistics();
        // The bound comes from the same copy that is indexed below, so the check holds for that
        // access. With three channels, 2 passes while 3 and -1 are refused.
        if (channel < 0 || static_cast<std::size_t>(channel) >= s.channels.size()) {
            return fail(h, QUON_PEER_BAD_INPUT, "no channel " + std::to_string(channel) + ": the session has " +
                                                    std::to_string(s.channels.size()));
        }
        const channelStats& c = s.channels[static_cast<std::size_t>(channel)];
        quon_peer_channel_stats filled{};
        // The C interface has its own constants for the kinds, so the library's value is
        // translated, not cast.
        filled.kind = kindOf(c.kind);
        filled.messages_sent = c.messagesSent;
        filled.messages_received = c.messagesReceived;
        filled.bytes_sent = c.bytesSent;
        filled.bytes_received = c.bytesReceived;
        filled.messages_sent_per_second = c.messagesSentPerSecond;
        filled.messages_received_per_second = c.messagesReceivedPerSecond;
        filled.bytes_sent_per_second = c.bytesSentPerSecond;
        filled.bytes_received_per_second = c.bytesReceivedPerSecond;
        filled.retransmissions = c.retransmissions;
        filled.dropped = c.dropped;
        filled.queued_messages = c.queuedMessages;
        filled.queued_bytes = c.queuedBytes;
        // The caller's struct is looked at last: a call with both a wrong channel and a wrong size
        // reports the channel.
        return fillSized(h, stats, firstChannelStatsSize, "stats", "quon_peer_channel_stats", filled);
    });
}

}  // extern "C"
