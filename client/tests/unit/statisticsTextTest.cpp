/*
 * Fills a transportStats by hand, turns it into text with statisticsLines() and looks for each
 * phrase. The phrases may stand in any order and on any line, but there may be at most three
 * lines, each with the same prefix.
 */
#include "client/tool/statisticsText.h"

#include <gtest/gtest.h>

namespace quon::client {
namespace {

using namespace std::chrono_literals;

// The newline after each line keeps a phrase from matching across two of them.
std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    return all;
}

TEST(statisticsText, everyFigureOnAFewLines) {
    transportStats s;
    s.smoothedRoundTrip = 41234us;
    s.minRoundTrip = 39800us;
    s.roundTripVariation = 1300us;
    s.lossRate = 0.049;
    s.packetsSent = 245;
    s.packetsLost = 12;
    s.retransmissions = 14;
    // Shown as 28.8 kB, so a kB is 1000 bytes here; with 1024 it would be 28.1.
    s.congestionWindow = 28800;
    s.sendRate = 150000;
    s.bytesInFlight = 1200;
    s.queuedMessages = 3;
    s.queuedBytes = 4100;
    // Two channels: the totals are the application's, over both.
    s.channels.resize(2);
    // With channel 1 this gives 100 + 20 = 120 messages, 45000 + 300 bytes = 45.3 kB, and 2000 +
    // 100 bytes a second = 2.1 kB/s.
    s.channels[0].messagesSent = 100;
    s.channels[0].bytesSent = 45000;
    s.channels[0].bytesSentPerSecond = 2000;
    s.channels[1].messagesSent = 20;
    s.channels[1].bytesSent = 300;
    s.channels[1].bytesSentPerSecond = 100;
    s.channels[0].messagesReceived = 118;
    s.channels[0].bytesReceived = 44000;
    auto lines = statisticsLines(s);
    EXPECT_LE(lines.size(), 3u);
    auto all = joined(lines);
    for (const char* has : {"round trip 41.2 ms (min 39.8, variation 1.3)", "loss 4.9% (12 of 245 packets lost)",
                            "sent 120 messages, 45.3 kB (2.1 kB/s)", "received 118 messages, 44.0 kB",
                            "14 retransmissions", "congestion window 28.8 kB", "send rate 150.0 kB/s",
                            "1.2 kB in flight", "queued 3 messages (4.1 kB)"}) {
        EXPECT_NE(all.find(has), std::string::npos) << has << "\n" << all;
    }
    for (const auto& l : lines) EXPECT_TRUE(l.starts_with("statistics: ")) << l;

    // Before the first acknowledgement there is no round trip to show.
    EXPECT_NE(joined(statisticsLines(transportStats{})).find("round trip not measured yet"), std::string::npos);
}

}  // namespace
}  // namespace quon::client
