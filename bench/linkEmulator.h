#pragma once

// A userspace UDP link on loopback, for benchmarks: it listens on a port the
// system picks and forwards every datagram that reaches it to a target port,
// and the target's answers back, as a network path would, with in each
// direction on its own:
//   - a bottleneck of a given rate with a bounded queue, tail drop when full
//     (a bulk transfer has a link to fill and a queue to build);
//   - random loss of a given share, drawn after the bottleneck (a lost
//     datagram took its time on the link);
//   - a one-way delay;
//   - reordering: a given share is held back an extra 5 to 15 ms.
// Each source address that reaches the listening port gets a socket of its
// own towards the target (as a NAT would), so one endpoint may use several
// sockets. The draws come from a seeded generator, one per direction, and
// every datagram draws the same numbers whatever becomes of it, so a run
// with the same traffic meets the same losses.
//
// The link runs on a thread of its own from start() until it is destroyed.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quon::bench {

struct linkShape {
    std::chrono::microseconds oneWayDelay{25000};
    double lossPercent = 0;     // per direction
    double reorderPercent = 2;  // per direction
    std::chrono::microseconds reorderMin{5000}, reorderMax{15000};
    std::uint64_t bitsPerSecond = 16'000'000;  // 0: no bottleneck
    std::size_t queueBytes = 96 * 1024;         // waiting for the bottleneck, per direction
    std::size_t headerBytes = 28;               // IPv4 and UDP, counted against the rate
    std::uint64_t seed = 1;
};

// What one direction did with the datagrams that reached it.
struct directionStats {
    std::uint64_t arrived = 0;
    std::uint64_t tailDropped = 0;  // the queue was full
    std::uint64_t lost = 0;         // random loss
    std::uint64_t reordered = 0;    // held back
    std::uint64_t delivered = 0;
    std::uint64_t sendFailures = 0;
    std::uint64_t bytesDelivered = 0;
    std::size_t peakQueueBytes = 0;
};

struct linkStats {
    directionStats up;    // from the endpoints that reached port() to the target
    directionStats down;  // from the target back to them
};

// One line for a log.
std::string describe(const linkStats& s);

class linkEmulator {
public:
    // Forwards between port() and targetPort on 127.0.0.1; empty with the
    // reason in `why` when a socket cannot be had.
    static std::unique_ptr<linkEmulator> start(std::uint16_t targetPort, const linkShape& shape, std::string& why);
    linkEmulator(const linkEmulator&) = delete;
    linkEmulator& operator=(const linkEmulator&) = delete;
    ~linkEmulator();

    std::uint16_t port() const { return listenPort; }
    linkStats stats() const;

    struct state;  // the thread's own

private:
    linkEmulator() = default;
    void run();

    std::uint16_t listenPort = 0;
    std::unique_ptr<state> s;
    mutable std::mutex statsMu;
    linkStats counted;
    std::atomic<bool> stopping{false};
    std::thread worker;
};

}  // namespace quon::bench
