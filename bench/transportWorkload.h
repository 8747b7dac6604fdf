#pragma once

// The workload that quon-transport-vs-enet runs through either transport,
// the same for both: two endpoints, A and B, each on a thread of its own.
//   - Small messages: smallSize bytes, reliable ordered on channel 0, at
//     rateHz each way, from the start to the end. Each carries its sequence
//     number and the time it was sent (the process's monotonic clock), so
//     the receiver measures its delivery delay and checks the order.
//   - After the warm-up and the steady phase, A sends one bulkSize message,
//     reliable, on channel 1; the small messages go on meanwhile.
//   - Once B has the bulk message (or the bulk limit passed), both stop
//     sending after afterBulk and keep serving their transport until each
//     has every small message the other sent (or the drain limit passed).
// Small messages sent during the warm-up are checked for order but their
// delays are not counted: both transports start with a guess of the round
// trip. Every loop is bounded by the plan's limits.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/measuring.h"

namespace quon::bench {

struct workloadPlan {
    double rateHz = 60;
    std::size_t smallSize = 100;
    std::size_t bulkSize = std::size_t{1} << 20;
    std::chrono::milliseconds warmup{1000};
    std::chrono::milliseconds steady{5000};
    std::chrono::milliseconds bulkLimit{20000};
    std::chrono::milliseconds afterBulk{250};
    std::chrono::milliseconds drainLimit{5000};
};

// The small messages one endpoint received from the other.
struct smallFigures {
    std::uint64_t sent = 0;  // by the other endpoint
    std::uint64_t received = 0;
    std::uint64_t outOfOrder = 0;  // arrived other than as the next in sequence
    // (time sent, delivery delay in microseconds), in arrival order
    std::vector<std::pair<std::int64_t, std::uint32_t>> delays;

    bool completeInOrder() const { return received == sent && outOfOrder == 0; }
};

struct workloadResult {
    std::string failure;  // empty when the run went to its end
    smallFigures toB;     // A to B: the bulk message's direction
    smallFigures toA;
    std::int64_t steadyFrom = 0, bulkSentAt = 0, bulkDoneAt = 0;  // nanoseconds, the monotonic clock
    bool bulkIntact = false;
    std::string details;  // the transport's own figures, for the log

    double bulkSeconds() const {
        return bulkDoneAt > 0 ? static_cast<double>(bulkDoneAt - bulkSentAt) / nsPerSecond : -1;
    }
};

// Delays in microseconds of the small messages of `f` sent in [from, to).
inline std::vector<std::uint32_t> delaysSentBetween(const smallFigures& f, std::int64_t from, std::int64_t to) {
    std::vector<std::uint32_t> out;
    for (auto [sentAt, delay] : f.delays)
        if (sentAt >= from && sentAt < to) out.push_back(delay);
    return out;
}

// What the two endpoints' threads share.
struct sharedRun {
    std::int64_t startAt = 0;
    std::atomic<std::int64_t> bulkSentAt{0}, bulkDoneAt{0};
    std::atomic<bool> bulkIntact{false};
    std::atomic<bool> stopped[2] = {false, false};
    std::atomic<std::uint64_t> sent[2] = {0, 0};
    std::atomic<bool> drained[2] = {false, false};  // has every small message of the other
    std::atomic<bool> failed{false};
};

inline std::string smallMessage(std::uint64_t sequence, std::int64_t sentAt, std::size_t size) {
    std::string m(std::max<std::size_t>(size, 16), '\0');
    std::memcpy(m.data(), &sequence, 8);
    std::memcpy(m.data() + 8, &sentAt, 8);
    for (std::size_t i = 16; i < m.size(); ++i) m[i] = static_cast<char>('a' + (sequence + i) % 26);
    return m;
}

inline std::string bulkMessage(std::size_t size) {
    std::string m(size, '\0');
    std::uint32_t x = 0x12345678;
    for (auto& c : m) {
        x = x * 1664525 + 1013904223;
        c = static_cast<char>(x >> 24);
    }
    return m;
}

// One endpoint's part of the workload over a transport that offers:
//   std::string send(std::size_t channel, std::string_view bytes)  // empty, or why it failed
//   std::string wait(std::int64_t until, onMessage)  // serves the transport until `until`
//       (or the first messages) and calls onMessage(channel, bytes) for each that arrived;
//       empty, or why the session ended
// `me` is 0 for A, 1 for B. Fills figures (what this endpoint received).
template <class transport>
std::string runEndpoint(transport& t, int me, const workloadPlan& plan, sharedRun& run, smallFigures& figures) {
    using std::chrono::nanoseconds;
    const std::int64_t period = static_cast<std::int64_t>(nsPerSecond / plan.rateHz);
    const std::int64_t bulkAt = run.startAt + nanoseconds(plan.warmup + plan.steady).count();
    const std::int64_t bulkGiveUp = bulkAt + nanoseconds(plan.bulkLimit).count();
    const std::int64_t hardEnd =
        bulkGiveUp + nanoseconds(plan.afterBulk + plan.drainLimit).count() + nsPerSecond;
    const int other = 1 - me;
    const std::string bulk = bulkMessage(plan.bulkSize);  // A sends it, B compares
    std::uint64_t sequence = 0, expected = 0;
    std::int64_t nextSend = run.startAt;
    bool sending = true, bulkSent = me == 1;
    std::string why;

    auto onMessage = [&](std::size_t channel, std::string_view bytes) {
        std::int64_t now = nowNs();
        if (channel == 1) {
            run.bulkIntact = bytes == bulk;
            run.bulkDoneAt = now;
            return;
        }
        if (bytes.size() < 16) {
            ++figures.outOfOrder;
            return;
        }
        std::uint64_t got;
        std::int64_t sentAt;
        std::memcpy(&got, bytes.data(), 8);
        std::memcpy(&sentAt, bytes.data() + 8, 8);
        ++figures.received;
        if (got != expected) ++figures.outOfOrder;
        expected = got + 1;
        figures.delays.emplace_back(sentAt, static_cast<std::uint32_t>(std::max<std::int64_t>(0, now - sentAt) / 1000));
    };

    for (std::int64_t now = nowNs(); now < hardEnd && !run.failed; now = nowNs()) {
        if (sending) {
            if (now >= nextSend) {
                why = t.send(0, smallMessage(sequence, nowNs(), plan.smallSize));
                if (!why.empty()) break;
                ++sequence;
                // On schedule; after a stall, from now rather than in a burst.
                nextSend = std::max(nextSend + period, now);
            }
            if (!bulkSent && now >= bulkAt) {
                bulkSent = true;
                run.bulkSentAt = nowNs();
                why = t.send(1, bulk);
                if (!why.empty()) break;
            }
            std::int64_t done = run.bulkDoneAt;
            if ((done > 0 && now >= done + nanoseconds(plan.afterBulk).count()) || now >= bulkGiveUp) {
                sending = false;
                run.sent[me] = sequence;
                run.stopped[me] = true;
            }
        }
        if (run.stopped[other] && figures.received >= run.sent[other]) run.drained[me] = true;
        if (run.drained[me] && run.drained[other]) break;
        if (!sending && now >= bulkGiveUp + nanoseconds(plan.afterBulk + plan.drainLimit).count()) break;
        std::int64_t until = now + 5'000'000;
        if (sending) until = std::min(until, nextSend);
        if (!bulkSent) until = std::min(until, bulkAt);
        why = t.wait(until, onMessage);
        if (!why.empty()) break;
    }
    if (sending) {
        run.sent[me] = sequence;
        run.stopped[me] = true;
    }
    if (!why.empty()) run.failed = true;
    return why;
}

// Runs A on this thread and B on another, and fills what the run measured
// into result, as both sides of the comparison do.
template <class transport>
void runPair(transport& a, transport& b, const workloadPlan& plan, workloadResult& result) {
    sharedRun run;
    run.startAt = nowNs();
    std::string whyA, whyB;
    std::thread threadB([&] { whyB = runEndpoint(b, 1, plan, run, result.toB); });
    whyA = runEndpoint(a, 0, plan, run, result.toA);
    threadB.join();
    result.failure = !whyA.empty() ? "A: " + whyA : !whyB.empty() ? "B: " + whyB : "";
    result.toA.sent = run.sent[1];
    result.toB.sent = run.sent[0];
    result.steadyFrom = run.startAt + std::chrono::nanoseconds(plan.warmup).count();
    result.bulkSentAt = run.bulkSentAt;
    result.bulkDoneAt = run.bulkDoneAt;
    result.bulkIntact = run.bulkIntact;
}

}  // namespace quon::bench
