#include "quon/pinger.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "client/serverReply.h"
#include "common/wireWords.h"

namespace quon::client {

pingSummary summarizePings(int sent, const std::vector<std::chrono::microseconds>& roundTrips) {
    pingSummary s;
    s.sent = sent;
    s.received = static_cast<int>(roundTrips.size());
    if (sent > 0) s.lossPercent = 100.0 * (sent - s.received) / sent;
    if (roundTrips.empty()) return s;
    double sum = 0, squares = 0;
    s.minMs = s.maxMs = static_cast<double>(roundTrips.front().count()) / 1000.0;
    for (auto rt : roundTrips) {
        double ms = static_cast<double>(rt.count()) / 1000.0;
        sum += ms;
        squares += ms * ms;
        s.minMs = std::min(s.minMs, ms);
        s.maxMs = std::max(s.maxMs, ms);
    }
    double n = static_cast<double>(roundTrips.size());
    s.avgMs = sum / n;
    s.mdevMs = std::sqrt(std::max(0.0, squares / n - s.avgMs * s.avgMs));
    return s;
}

pinger::pinger(datagramSocket& sock, const clockSource& clk, peerAddress to, int n, std::chrono::milliseconds every,
               std::chrono::milliseconds wait)
    : socket(sock), clock(clk), server(to), count(n), interval(every), timeout(wait) {
    // Ties answers to this run, so an answer to another program's RPING
    // with the same number is not taken for ours, and 64 random bits mean a
    // forger who does not see our pings cannot answer them for the server.
    nonce = probeToken("");
}

void pinger::start() {
    auto now = clock.monotonicNow();
    firstSentAt = now;
    sendNext(now);
}

void pinger::sendNext(timePoint now) {
    std::string request = std::string{pingWord} + " quon-peer-" + nonce + "-" + std::to_string(sent);
    sentAt.push_back(now);
    answered.push_back(false);
    ++sent;
    (void)socket.sendTo(request, server);
}

void pinger::handleDatagram(std::string_view bytes, const peerAddress& from) {
    if (!sameEndpoint(from, server)) return;
    std::string prefix = std::string{pongPrefix} + "quon-peer-" + nonce + "-";
    if (!bytes.starts_with(prefix)) return;
    std::string_view number = bytes.substr(prefix.size());
    int sequence = -1;
    auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), sequence);
    if (ec != std::errc{} || ptr != number.data() + number.size() || sequence < 0 || sequence >= sent) return;
    auto index = static_cast<std::size_t>(sequence);
    auto now = clock.monotonicNow();
    if (answered[index] || now - sentAt[index] > timeout) return;
    answered[index] = true;
    auto roundTrip = std::chrono::duration_cast<std::chrono::microseconds>(now - sentAt[index]);
    roundTrips.push_back(roundTrip);
    replies.push_back(pingReplyEvent{sequence, roundTrip});
}

void pinger::tick() {
    auto now = clock.monotonicNow();
    // Bounded by count: each pass sends at most the pings that are due.
    while (sent < count && now >= firstSentAt + interval * sent) sendNext(now);
}

bool pinger::done() const {
    if (sent < count) return false;
    if (sent == 0) return true;
    if (static_cast<int>(roundTrips.size()) == sent) return true;
    return clock.monotonicNow() > sentAt.back() + timeout;
}

std::chrono::steady_clock::time_point pinger::nextDeadline() const {
    if (sent < count) return firstSentAt + interval * sent;
    if (sent == 0) return clock.monotonicNow();
    return sentAt.back() + timeout + std::chrono::milliseconds(1);
}

std::optional<pingReplyEvent> pinger::nextReply() {
    if (replies.empty()) return std::nullopt;
    auto r = replies.front();
    replies.pop_front();
    return r;
}

}  // namespace quon::client
