#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quon::client {

// How fast the transport may send: a model of the path, after the manner of
// BBR. It estimates the bottleneck's rate (the most delivered per second
// over the last ten round trips) and the path's round trip without queues
// (the least over ten seconds), paces at that rate (faster for one round in
// eight to probe, slower for one to drain what the probe queued) and allows
// twice their product in flight. It starts by doubling the rate every round
// trip, until that stops raising what arrives or the round trip starts to
// grow (a queue is building). Random loss, as on wireless links, does not
// make it back off: only what arrives and how long it takes do. A queue that
// grows shows as less delivered for the time, so it keeps the bottleneck's
// queue short, which is what keeps a game's small messages quick beside a
// bulk transfer. No I/O and no clock: the transport tells it what happened.
class congestionControl {
public:
    using timePoint = std::chrono::steady_clock::time_point;
    using micros = std::chrono::microseconds;

    static constexpr std::size_t packetBytes = 1200;
    static constexpr std::uint64_t initialWindow = 16 * packetBytes;
    static constexpr std::uint64_t minimumWindow = 4 * packetBytes;
    static constexpr micros initialRoundTrip{100000};

    // One acknowledged packet's sample of the delivery rate.
    struct sample {
        double bytesPerSecond = 0;
        bool appLimited = false;  // the sender had less to send than it was allowed
        std::uint64_t deliveredAtSend = 0;  // what had been delivered when the packet left
    };

    // An acknowledgement came: delivered is every byte acknowledged so far.
    void acknowledged(timePoint now, const sample& s, std::uint64_t delivered, std::uint64_t inFlight);
    void roundTripMeasured(timePoint now, micros rtt);
    // Nothing came back within the retransmission timeout: send at the
    // minimum window until the next acknowledgement.
    void timedOut();
    // A new path: what was measured says nothing about it.
    void reset();
    // The application's cap in bytes a second; 0 for none.
    void limitRate(std::uint64_t bytesPerSecond) { cap = bytesPerSecond; }

    std::uint64_t window() const;
    double pacingRate() const;  // bytes a second
    double bottleneckRate() const { return bandwidth; }
    bool inStartup() const { return mode == phase::startup; }

private:
    enum class phase { startup, drain, probe };
    void newRound(timePoint now, std::uint64_t delivered);
    double bandwidthDelayProduct() const;

    phase mode = phase::startup;
    double bandwidth = 0;  // bytes a second, the windowed maximum
    static constexpr std::size_t roundsKept = 10;
    std::array<double, roundsKept> roundMaxima{};
    std::uint64_t round = 0;
    std::uint64_t fedRound = 0;  // the last round a sample went into
    bool fed = false;
    std::uint64_t roundEndsAtDelivered = 0;
    micros minRtt{0};
    timePoint minRttAt{};
    // The least round trip of this round and of the last one with enough samples.
    static constexpr int minimumRoundSamples = 8;
    micros roundMinRtt{0};
    int roundSamples = 0;
    micros lastRoundMinRtt{0};
    // Startup ends when three rounds in a row did not raise the rate by a quarter.
    double fullRate = 0;
    int roundsWithoutGrowth = 0;
    int cycleIndex = 0;
    timePoint cycleStart{};
    bool afterTimeout = false;
    std::uint64_t cap = 0;
};

}  // namespace quon::client
