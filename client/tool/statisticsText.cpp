/*
 * Formats one transportStats value as three lines of text. statisticsLines first adds up the
 * per-channel counters, then builds the lines from those sums and from the connection-wide
 * figures, passing times and byte counts through the two helpers so that units and decimals agree.
 * No state is kept and no clock is read, so equal figures give equal text.
 */
#include "client/tool/statisticsText.h"

#include <cstdint>
#include <cstdio>

namespace quon::client {
namespace {

std::string milliseconds(std::chrono::microseconds t) {
    char text[32];
    // One decimal is kept: 41234 microseconds print as "41.2".
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(t.count()) / 1000.0);
    return text;
}

// Bytes in B, kB or MB (powers of 1000, one decimal above a kilobyte).
std::string bytes(double n) {
    char text[32];
    if (n < 1000) {
        std::snprintf(text, sizeof text, "%.0f B", n);
    } else if (n < 1e6) {
        std::snprintf(text, sizeof text, "%.1f kB", n / 1e3);
    } else {
        std::snprintf(text, sizeof text, "%.1f MB", n / 1e6);
    }
    return text;
}

}  // namespace

std::vector<std::string> statisticsLines(const transportStats& s) {
    // The application's messages and bytes, over every channel.
    std::uint64_t messagesSent = 0, messagesReceived = 0, bytesSent = 0, bytesReceived = 0;
    double sentPerSecond = 0, receivedPerSecond = 0;
    for (const auto& c : s.channels) {
        messagesSent += c.messagesSent;
        messagesReceived += c.messagesReceived;
        bytesSent += c.bytesSent;
        bytesReceived += c.bytesReceived;
        sentPerSecond += c.bytesSentPerSecond;
        receivedPerSecond += c.bytesReceivedPerSecond;
    }
    // Zero stands for "no sample yet": the transport fills this field only after a measurement,
    // and it raises samples to at least one microsecond, so a real round trip does not show up as
    // zero.
    std::string roundTrip = s.smoothedRoundTrip.count() == 0
                                ? "round trip not measured yet"
                                : "round trip " + milliseconds(s.smoothedRoundTrip) + " ms (min " +
                                      milliseconds(s.minRoundTrip) + ", variation " +
                                      milliseconds(s.roundTripVariation) + ")";
    char loss[96];
    // lossRate is a fraction, so 0.049 prints as 4.9%. It covers recent packets while the two
    // counts cover the whole session, so the percentage need not equal their quotient.
    std::snprintf(loss, sizeof loss, "loss %.1f%% (%llu of %llu packets lost)", s.lossRate * 100.0,
                  static_cast<unsigned long long>(s.packetsLost), static_cast<unsigned long long>(s.packetsSent));
    std::vector<std::string> lines;
    lines.push_back("statistics: " + roundTrip + ", " + loss);
    lines.push_back("statistics: sent " + std::to_string(messagesSent) + " messages, " +
                    bytes(static_cast<double>(bytesSent)) + " (" + bytes(sentPerSecond) + "/s); received " +
                    std::to_string(messagesReceived) + " messages, " + bytes(static_cast<double>(bytesReceived)) +
                    " (" + bytes(receivedPerSecond) + "/s); " + std::to_string(s.retransmissions) +
                    " retransmissions");
    lines.push_back("statistics: congestion window " + bytes(static_cast<double>(s.congestionWindow)) +
                    ", send rate " + bytes(s.sendRate) + "/s, " + bytes(static_cast<double>(s.bytesInFlight)) +
                    " in flight, queued " + std::to_string(s.queuedMessages) + " messages (" +
                    bytes(static_cast<double>(s.queuedBytes)) + ")");
    return lines;
}

}  // namespace quon::client
