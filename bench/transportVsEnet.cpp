// Our transport side by side with ENet over the same emulated link, in one
// run: for each loss rate, the same workload (transportWorkload.h) through
// pairs of ENet hosts and through pairs of quon peers meeting on a
// quon-relay, each pair over its own linkEmulator of the same shape with
// its own seed (seed, seed + 1, ...), all at once (with --sequential, one
// after the other). Percentiles pool the samples of a side's pairs; the
// bulk time is the median over them, and the longest.
//
//   quon-transport-vs-enet [--loss 0,5,20] [--seconds 5] [--warmup 1]
//       [--side both|enet|ours] [--driver loop|blocking] [--ordered-bulk]
//       [--delay-ms 25] [--reorder-percent 2] [--mbit 16] [--queue-kib 96]
//       [--seed 1] [--pairs 3] [--relay PATH] [--delays FILE] [--sequential]
//       [--trace] [--check]
//
// --trace adds, for our first pair, A's transport figures (window, in
// flight, pacing rate, round trip) at each small message it sends while the
// bulk is unacknowledged. --delays writes every small message's delivery
// delay as CSV (side,loss,direction,sent_ms,delay_us; sent_ms counts from
// the start of the steady phase, negative in the warm-up).
//
// Prints each run's link and transport figures, then the table; with
// --check exits 3 when a goal was missed (our small p99 above ENet's, or
// our bulk time above ENet's, at some loss rate).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/enetWorkload.h"
#include "bench/measuring.h"
#ifdef QUON_BENCH_OURS
#include "bench/quonWorkload.h"
#endif

using namespace quon::bench;

namespace {

struct options {
    std::vector<double> losses{0, 5, 20};
    workloadPlan plan;
    linkShape shape;
    bool enet = true, ours = true;
    std::string driver = "loop";
    bool orderedBulk = false;
    bool check = false;
    bool trace = false;  // our first pair's transport figures during the bulk
    std::size_t pairs = 3;    // of each side, at each loss rate, seeds seed, seed + 1, ...
    bool sequential = false;  // one pair after the other rather than all at once
    std::string delaysFile;  // every small message's delay, as CSV
    std::string relay;
};

void usage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s [--loss 0,5,20] [--seconds S] [--warmup S] [--side both|enet|ours]\n"
                 "          [--driver loop|blocking] [--ordered-bulk] [--delay-ms MS] [--reorder-percent P]\n"
                 "          [--mbit M] [--queue-kib K] [--seed N] [--pairs N] [--relay PATH]\n"
                 "          [--delays FILE] [--sequential] [--trace] [--check]\n",
                 program);
}

bool parse(int argc, char** argv, options& o) {
#ifdef QUON_RELAY_BINARY
    o.relay = QUON_RELAY_BINARY;
#endif
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        if (flag == "--ordered-bulk") {
            o.orderedBulk = true;
            continue;
        }
        if (flag == "--sequential") {
            o.sequential = true;
            continue;
        }
        if (flag == "--trace") {
            o.trace = true;
            continue;
        }
        if (flag == "--check") {
            o.check = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        std::string value = argv[++i];
        auto number = [&] { return std::strtod(value.c_str(), nullptr); };
        auto ms = [&] { return std::chrono::milliseconds(static_cast<long>(number() * 1000)); };
        if (flag == "--loss") {
            o.losses.clear();
            for (std::size_t at = 0; at <= value.size();) {
                auto comma = value.find(',', at);
                if (comma == std::string::npos) comma = value.size();
                o.losses.push_back(std::strtod(value.substr(at, comma - at).c_str(), nullptr));
                at = comma + 1;
            }
        } else if (flag == "--seconds") {
            o.plan.steady = ms();
        } else if (flag == "--warmup") {
            o.plan.warmup = ms();
        } else if (flag == "--side") {
            o.enet = value != "ours";
            o.ours = value != "enet";
        } else if (flag == "--driver") {
            o.driver = value;
            if (value != "loop" && value != "blocking") return false;
        } else if (flag == "--delay-ms") {
            o.shape.oneWayDelay = std::chrono::microseconds(static_cast<long>(number() * 1000));
        } else if (flag == "--reorder-percent") {
            o.shape.reorderPercent = number();
        } else if (flag == "--mbit") {
            o.shape.bitsPerSecond = static_cast<std::uint64_t>(number() * 1e6);
        } else if (flag == "--queue-kib") {
            o.shape.queueBytes = static_cast<std::size_t>(number() * 1024);
        } else if (flag == "--seed") {
            o.shape.seed = std::strtoull(value.c_str(), nullptr, 10);
        } else if (flag == "--delays") {
            o.delaysFile = value;
        } else if (flag == "--pairs") {
            o.pairs = static_cast<std::size_t>(std::max(1L, std::strtol(value.c_str(), nullptr, 10)));
        } else if (flag == "--relay") {
            // Absolute: the relay runs from a directory of its own.
            o.relay = std::filesystem::absolute(value).string();
        } else {
            return false;
        }
    }
    return !o.losses.empty() && o.plan.steady.count() > 0 && (o.enet || o.ours);
}

struct figures {
    bool ran = false;
    std::string failure;                // of the first pair that failed
    double p50 = 0, p99 = 0;            // steady phase, both directions, every pair, ms
    // Median over the pairs and the longest, a pair that did not finish
    // counting as longer than any; -1: unfinished.
    double bulkSeconds = -1;
    double bulkLongest = -1;
    double bulkWithP99 = 0;             // small messages A to B sent during the bulk transfer, ms
    double bulkAgainstP99 = 0;          // ... B to A
    std::size_t steadySamples = 0, bulkSamples = 0;
    bool inOrder = false;               // every pair: every small message, in order, and the bulk intact
    std::uint64_t missing = 0;          // small messages not delivered when the run's limits ended it
    std::uint64_t outOfOrder = 0;
    std::size_t bulkMissing = 0;        // pairs whose bulk message did not arrive whole

    std::string orderText() const {
        if (inOrder) return "yes";
        std::string text = "NO:";
        if (outOfOrder > 0) text += " " + std::to_string(outOfOrder) + " out of order";
        if (missing > 0) text += " " + std::to_string(missing) + " small not delivered within the limits";
        if (bulkMissing > 0) text += " " + std::to_string(bulkMissing) + " bulk missing or damaged";
        return text;
    }
};

figures summarize(const std::vector<workloadResult>& runs, const workloadPlan& plan) {
    figures f;
    f.ran = true;
    f.inOrder = true;
    std::vector<std::uint32_t> steady, with, against;
    std::vector<double> bulk;
    for (const auto& r : runs) {
        if (f.failure.empty()) f.failure = r.failure;
        std::int64_t bulkFrom =
            r.bulkSentAt > 0 ? r.bulkSentAt : r.steadyFrom + std::chrono::nanoseconds(plan.steady).count();
        std::int64_t bulkTo =
            r.bulkDoneAt > 0 ? r.bulkDoneAt : bulkFrom + std::chrono::nanoseconds(plan.bulkLimit).count();
        for (const smallFigures* d : {&r.toA, &r.toB}) {
            auto some = delaysSentBetween(*d, r.steadyFrom, bulkFrom);
            steady.insert(steady.end(), some.begin(), some.end());
        }
        auto someWith = delaysSentBetween(r.toB, bulkFrom, bulkTo);
        auto someAgainst = delaysSentBetween(r.toA, bulkFrom, bulkTo);
        with.insert(with.end(), someWith.begin(), someWith.end());
        against.insert(against.end(), someAgainst.begin(), someAgainst.end());
        bulk.push_back(r.bulkSeconds());
        f.inOrder = f.inOrder && r.toA.completeInOrder() && r.toB.completeInOrder() && r.bulkIntact;
        for (const smallFigures* d : {&r.toA, &r.toB}) {
            f.missing += d->sent > d->received ? d->sent - d->received : 0;
            f.outOfOrder += d->outOfOrder;
        }
        if (!r.bulkIntact) ++f.bulkMissing;
    }
    f.steadySamples = steady.size();
    f.p50 = percentile(steady, 0.50);
    f.p99 = percentile(steady, 0.99);
    f.bulkSamples = with.size();
    f.bulkWithP99 = percentile(with, 0.99);
    f.bulkAgainstP99 = percentile(against, 0.99);
    auto unfinishedLast = [](double a, double b) { return b < 0 ? a >= 0 : a >= 0 && a < b; };
    std::sort(bulk.begin(), bulk.end(), unfinishedLast);
    if (!bulk.empty()) {
        f.bulkSeconds = bulk[bulk.size() / 2];
        f.bulkLongest = bulk.back();
    }
    return f;
}

std::string orderText(const workloadResult& r) {
    char text[200];
    std::snprintf(text, sizeof text, "A->B %llu/%llu, %llu out of order; B->A %llu/%llu, %llu out of order; bulk %s",
                  static_cast<unsigned long long>(r.toB.received), static_cast<unsigned long long>(r.toB.sent),
                  static_cast<unsigned long long>(r.toB.outOfOrder), static_cast<unsigned long long>(r.toA.received),
                  static_cast<unsigned long long>(r.toA.sent), static_cast<unsigned long long>(r.toA.outOfOrder),
                  r.bulkIntact ? "intact" : r.bulkDoneAt > 0 ? "DAMAGED" : "missing");
    return text;
}

// side,loss,direction,sent_ms,delay_us: sent_ms from the start of the steady phase.
void dump(std::FILE* out, const char* side, double loss, const workloadResult& r) {
    if (out == nullptr) return;
    for (auto [direction, f] : {std::pair{"A>B", &r.toB}, std::pair{"B>A", &r.toA}})
        for (auto [sentAt, delay] : f->delays)
            std::fprintf(out, "%s,%g,%s,%.3f,%u\n", side, loss, direction,
                         static_cast<double>(sentAt - r.steadyFrom) / 1e6, delay);
}

void report(const char* side, double loss, std::size_t pair, std::uint64_t seed, const workloadResult& r) {
    char bulk[64] = "unfinished";
    if (r.bulkSeconds() >= 0) std::snprintf(bulk, sizeof bulk, "%.2f s", r.bulkSeconds());
    std::printf("--- %s, %g %% loss, pair %zu (seed %llu)%s%s\n%s\n  bulk %s; small: %s\n", side, loss, pair + 1,
                static_cast<unsigned long long>(seed), r.failure.empty() ? "" : ": FAILED: ", r.failure.c_str(),
                r.details.c_str(), bulk, orderText(r).c_str());
}

std::string bulkText(const figures& f) {
    char text[48];
    if (f.bulkSeconds < 0) return "unfinished";
    if (f.bulkLongest < 0) {
        std::snprintf(text, sizeof text, "%.2f (unfin.)", f.bulkSeconds);
    } else {
        std::snprintf(text, sizeof text, "%.2f (%.2f)", f.bulkSeconds, f.bulkLongest);
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    if (!parse(argc, argv, o)) {
        usage(argv[0]);
        return 2;
    }
#ifndef QUON_BENCH_OURS
    if (o.ours) std::printf("built without the peer library: ENet alone\n");
    o.ours = false;
    if (!o.enet) return 2;
#endif
    std::printf("link: %lld ms each way, %g %% held back %lld-%lld ms, %.0f Mbit/s with a %zu KiB queue, seed %llu\n"
                "workload: %zu-byte reliable messages at %g/s each way on channel 0 (%lld ms warm-up, %lld ms steady), "
                "then a %zu KiB reliable message A->B on channel 1%s; our driver: %s\n",
                static_cast<long long>(o.shape.oneWayDelay.count() / 1000), o.shape.reorderPercent,
                static_cast<long long>(o.shape.reorderMin.count() / 1000),
                static_cast<long long>(o.shape.reorderMax.count() / 1000),
                static_cast<double>(o.shape.bitsPerSecond) / 1e6, o.shape.queueBytes / 1024,
                static_cast<unsigned long long>(o.shape.seed), o.plan.smallSize, o.plan.rateHz,
                static_cast<long long>(o.plan.warmup.count()), static_cast<long long>(o.plan.steady.count()),
                o.plan.bulkSize / 1024, o.orderedBulk ? " (ours: reliable ordered)" : " (ours: reliable unordered)",
                o.driver.c_str());
    std::fflush(stdout);

    struct point {
        double loss;
        figures enet, ours;
    };
    std::vector<point> points;
    bool anyFailure = false;
    std::FILE* delays = nullptr;
    if (!o.delaysFile.empty()) {
        delays = std::fopen(o.delaysFile.c_str(), "w");
        if (delays == nullptr) {
            std::fprintf(stderr, "cannot write %s\n", o.delaysFile.c_str());
            return 2;
        }
        std::fprintf(delays, "side,loss,direction,sent_ms,delay_us\n");
    }
    for (double loss : o.losses) {
        point p{loss, {}, {}};
        // Every pair of each side at once, each over its own link with its
        // own seed: they sleep almost all the time, and the pairs give the
        // percentiles samples enough in a short run.
        std::size_t atOnce = o.sequential ? 1 : o.pairs;
        std::vector<workloadResult> enetRuns(o.enet ? o.pairs : 0), ourRuns(o.ours ? o.pairs : 0);
        auto shapeOf = [&](std::size_t pair) {
            linkShape shape = o.shape;
            shape.lossPercent = loss;
            shape.seed = o.shape.seed + pair;
            return shape;
        };
        for (std::size_t first = 0; first < o.pairs; first += atOnce) {
            std::vector<std::thread> running;
            for (std::size_t i = first; i < first + atOnce && i < enetRuns.size(); ++i)
                running.emplace_back([&, i] { enetRuns[i] = runEnet(shapeOf(i), o.plan); });
            if (o.sequential)
                for (auto& t : running) t.join();
#ifdef QUON_BENCH_OURS
            quonOptions ours;
            ours.driver = o.driver == "blocking" ? quonDriver::blocking : quonDriver::loop;
            ours.orderedBulk = o.orderedBulk;
            for (std::size_t i = first; i < first + atOnce && i < ourRuns.size(); ++i) {
                ours.trace = o.trace && i == 0;
                running.emplace_back([&, i, ours] { ourRuns[i] = runQuon(shapeOf(i), o.plan, o.relay, ours); });
            }
#endif
            for (auto& t : running)
                if (t.joinable()) t.join();
        }
        for (auto [name, runs, f] : {std::tuple{"ENet", &enetRuns, &p.enet}, std::tuple{"ours", &ourRuns, &p.ours}}) {
            if (runs->empty()) continue;
            for (std::size_t i = 0; i < runs->size(); ++i) {
                report(name, loss, i, shapeOf(i).seed, (*runs)[i]);
                dump(delays, name, loss, (*runs)[i]);
            }
            *f = summarize(*runs, o.plan);
            anyFailure = anyFailure || !f->failure.empty();
        }
        std::fflush(stdout);
        points.push_back(p);
    }

    std::printf("\n%-6s %-5s %9s %9s %14s %13s %13s %s\n", "loss %", "side", "p50 ms", "p99 ms", "bulk s (max)",
                "p99 bulk A>B", "p99 bulk B>A", "all delivered in order");
    for (const auto& p : points) {
        for (auto [name, f] : {std::pair{"ENet", &p.enet}, std::pair{"ours", &p.ours}}) {
            if (!f->ran) continue;
            std::printf("%-6g %-5s %9.1f %9.1f %14s %13.1f %13.1f %s%s\n", p.loss, name, f->p50, f->p99,
                        bulkText(*f).c_str(), f->bulkWithP99, f->bulkAgainstP99, f->orderText().c_str(),
                        f->failure.empty() ? "" : " (run failed)");
        }
    }
    bool missed = false;
    if (o.enet && o.ours) {
        std::printf("\ngoals (ours no worse than ENet):\n");
        for (const auto& p : points) {
            bool smallMet = p.ours.p99 <= p.enet.p99 && p.ours.bulkWithP99 <= p.enet.bulkWithP99;
            bool bulkMet = p.ours.bulkSeconds >= 0 &&
                           (p.enet.bulkSeconds < 0 || p.ours.bulkSeconds <= p.enet.bulkSeconds) &&
                           (p.ours.bulkLongest >= 0 || p.enet.bulkLongest < 0);
            std::printf("  %g %%: small p99 %s (steady %.2f vs %.2f ms, during bulk %.2f vs %.2f ms); "
                        "bulk %s (%s vs %s s)\n",
                        p.loss, smallMet ? "met" : "MISSED", p.ours.p99, p.enet.p99, p.ours.bulkWithP99,
                        p.enet.bulkWithP99, bulkMet ? "met" : "MISSED", bulkText(p.ours).c_str(),
                        bulkText(p.enet).c_str());
            missed = missed || !smallMet || !bulkMet;
        }
    }
    if (delays != nullptr) std::fclose(delays);
    if (anyFailure) return 1;
    return o.check && missed ? 3 : 0;
}
