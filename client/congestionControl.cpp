#include "client/congestionControl.h"

#include <algorithm>

namespace quon::client {
namespace {

constexpr double startupGain = 2.77;  // doubles the delivery rate every round, as 2/ln 2 does
constexpr double windowGain = 2.0;
// While the rate still doubles: a shallow queue at the bottleneck overflows
// less before the round trip shows it filling.
constexpr double startupWindowGain = 1.5;
constexpr std::array<double, 8> probeGains{1.25, 0.75, 1, 1, 1, 1, 1, 1};
constexpr std::chrono::seconds minRttWindow{10};

}  // namespace

void congestionControl::roundTripMeasured(timePoint now, micros rtt) {
    if (rtt <= micros{0}) rtt = micros{1};
    if (roundSamples == 0 || rtt < roundMinRtt) roundMinRtt = rtt;
    ++roundSamples;
    // Startup also ends when the least round trip of this round, once it has
    // a few samples, rose by an eighth over the round before (4 to 16 ms): a
    // queue is building, and doubling on would fill it until it drops.
    if (mode == phase::startup && roundSamples >= minimumRoundSamples && lastRoundMinRtt > micros{0} &&
        roundMinRtt >= lastRoundMinRtt + std::clamp(lastRoundMinRtt / 8, micros{4000}, micros{16000})) {
        mode = phase::drain;
    }
    if (minRtt == micros{0} || rtt <= minRtt || now - minRttAt >= minRttWindow) {
        minRtt = rtt;
        minRttAt = now;
    }
}

void congestionControl::newRound(timePoint now, std::uint64_t delivered) {
    ++round;
    roundEndsAtDelivered = delivered;
    if (roundSamples >= minimumRoundSamples) lastRoundMinRtt = roundMinRtt;
    roundSamples = 0;
    if (mode == phase::probe && minRtt > micros{0} && now - cycleStart >= minRtt) {
        cycleIndex = (cycleIndex + 1) % static_cast<int>(probeGains.size());
        cycleStart = now;
    }
}

void congestionControl::acknowledged(timePoint now, const sample& s, std::uint64_t delivered,
                                     std::uint64_t inFlight) {
    afterTimeout = false;
    bool roundEnded = s.deliveredAtSend >= roundEndsAtDelivered;
    if (roundEnded) newRound(now, delivered);
    // An application-limited sample says only that the path carries at least that much.
    // Rounds with no sample taken leave the estimate as it was: a quiet
    // session keeps what the path carried.
    if (!s.appLimited || s.bytesPerSecond > bandwidth) {
        std::uint64_t from = std::max(fedRound + 1, round >= roundsKept ? round - roundsKept + 1 : 0);
        for (std::uint64_t r = from; r <= round && fed; ++r) roundMaxima[r % roundsKept] = 0;
        double& slot = roundMaxima[round % roundsKept];
        slot = std::max(slot, s.bytesPerSecond);
        fedRound = round;
        fed = true;
        bandwidth = *std::max_element(roundMaxima.begin(), roundMaxima.end());
    }

    if (mode == phase::startup && roundEnded && !s.appLimited) {
        if (bandwidth >= fullRate * 1.25) {
            fullRate = bandwidth;
            roundsWithoutGrowth = 0;
        } else if (++roundsWithoutGrowth >= 3) {
            mode = phase::drain;
        }
    }
    if (mode == phase::drain && static_cast<double>(inFlight) <= bandwidthDelayProduct()) {
        mode = phase::probe;
        cycleIndex = 2;  // a steady phase first, after the drain
        cycleStart = now;
    }
}

void congestionControl::timedOut() { afterTimeout = true; }

void congestionControl::reset() {
    std::uint64_t keepCap = cap;
    *this = congestionControl{};
    cap = keepCap;
}

double congestionControl::bandwidthDelayProduct() const {
    return bandwidth * std::chrono::duration<double>(minRtt > micros{0} ? minRtt : initialRoundTrip).count();
}

std::uint64_t congestionControl::window() const {
    if (afterTimeout) return minimumWindow;
    double gain = mode == phase::startup ? startupWindowGain : windowGain;
    double w = bandwidth > 0 ? gain * bandwidthDelayProduct() + 3 * packetBytes : 0;
    if (mode == phase::startup) w = std::max(w, static_cast<double>(initialWindow));
    return std::max<std::uint64_t>(static_cast<std::uint64_t>(w), minimumWindow);
}

double congestionControl::pacingRate() const {
    double gain = mode == phase::startup ? startupGain
                  : mode == phase::drain ? 1.0 / startupGain
                                         : probeGains[static_cast<std::size_t>(cycleIndex)];
    double rtt = std::chrono::duration<double>(minRtt > micros{0} ? minRtt : initialRoundTrip).count();
    double floor = static_cast<double>(initialWindow) / rtt;  // until the rate is known
    double rate = mode == phase::startup ? std::max(gain * bandwidth, startupGain * floor) : gain * bandwidth;
    rate = std::max(rate, static_cast<double>(minimumWindow) / rtt);
    if (cap > 0) rate = std::min(rate, static_cast<double>(cap));
    return rate;
}

}  // namespace quon::client
