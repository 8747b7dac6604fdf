// The C interface's pings and pools: the round trip to the server, the
// health check of a pool map, and what the last hosting in a pool did.
#include <cstddef>
#include <string>

#include "client/capi/peerHandle.h"
#include "quon/pinger.h"

using namespace quon::client;
using namespace quon::capi;

extern "C" {

// The output pointer is checked before the ping goes out, and *roundTripUs is written only after a
// success, so a failed call leaves the caller's value as it was.
int quon_peer_ping(quon_peer* h, int timeoutMs, int64_t* roundTripUs) {
    return guarded(h, [&](peer& p) {
        if (roundTripUs == nullptr) return fail(h, QUON_PEER_BAD_INPUT, "round_trip_us is NULL");
        auto rtt = p.ping(boundedTimeoutOf(timeoutMs));
        if (!rtt.ok()) return fail(h, rtt.error());
        *roundTripUs = static_cast<int64_t>(rtt.value().count());
        return succeed(h);
    });
}

// The call succeeds even when instances are down: each result's own status tells. The region
// pointers lead into h->map, the endpoint and error pointers into h->pingTexts, which the next
// completed ping of the pool clears.
int quon_peer_ping_pool(quon_peer* h, int count, int intervalMs, int timeoutMs, quon_peer_instance_ping* results,
                        size_t resultsSize, size_t* instances) {
    return guarded(h, [&](peer&) {
        if (!h->map) return fail(h, QUON_PEER_BAD_STATE, "no pool map: open the peer with quon_peer_open_pool");
        const relayPool& pool = *h->map;
        // Written before the other arguments are checked, so a caller can ask for the size first:
        // with a valid count, NULL results and resultsSize 0, a map of two gives
        // QUON_PEER_BUFFER_TOO_SMALL and *instances is 2.
        if (instances != nullptr) *instances = pool.size();
        if (count < 1 || intervalMs < 0 || timeoutMs < 0) {
            return fail(h, QUON_PEER_BAD_INPUT, "count must be at least 1, interval_ms and timeout_ms at least 0");
        }
        if (results == nullptr && resultsSize > 0) return fail(h, QUON_PEER_BAD_INPUT, "results is NULL");
        if (resultsSize < pool.size()) {
            return fail(h, QUON_PEER_BUFFER_TOO_SMALL, "results hold " + std::to_string(resultsSize) +
                                                          " instances; the map has " + std::to_string(pool.size()));
        }
        poolPingOptions options;
        options.count = count;
        options.interval = std::chrono::milliseconds(intervalMs);
        options.timeout = std::chrono::milliseconds(timeoutMs);
        auto pinged = pingPool(pool, options);
        if (!pinged.ok()) return fail(h, pinged.error());
        // Two strings of each instance, endpoint and error, kept where the
        // results can point.
        h->pingTexts.clear();
        // Room for all the strings at once: growing in the loop could move strings whose c_str()
        // an earlier round already put in results.
        h->pingTexts.reserve(2 * pool.size());
        for (std::size_t i = 0; i < pool.size(); ++i) {
            const auto& r = pinged.value()[i];
            h->pingTexts.push_back(pool[i].endpoint());
            h->pingTexts.push_back(r.unreachable ? r.unreachable->text : "");
            quon_peer_instance_ping& out = results[i];
            // A recorded reason decides the status first; without one, an instance that sent
            // nothing back gets QUON_PEER_NO_SERVER_ANSWER.
            out.status = r.unreachable ? statusOf(r.unreachable->kind)
                                       : r.answered() ? QUON_PEER_OK : QUON_PEER_NO_SERVER_ANSWER;
            out.sent = r.summary.sent;
            out.received = r.summary.received;
            out.asked_again = r.askedAgain;
            out.min_ms = r.summary.minMs;
            out.avg_ms = r.summary.avgMs;
            out.max_ms = r.summary.maxMs;
            out.mdev_ms = r.summary.mdevMs;
            out.region = pool[i].region.c_str();
            // Instance i owns strings 2 * i and 2 * i + 1: for instance 1, the endpoint is at 2
            // and the error at 3.
            out.endpoint = h->pingTexts[2 * i].c_str();
            out.error = h->pingTexts[2 * i + 1].c_str();
        }
        return succeed(h);
    });
}

int quon_peer_last_hosting(quon_peer* h, quon_peer_hosting_report* report) {
    // The first version's fields; a caller built against it passes this size.
    constexpr size_t firstReportSize = offsetof(quon_peer_hosting_report, silent) + sizeof(int);
    return guarded(h, [&](peer& p) {
        const auto& last = p.lastHosting();
        // The report carries a bare pointer, so the handle keeps its own copy of the region; the
        // next call here replaces it.
        h->hostingRegion = last.region;
        quon_peer_hosting_report filled{};
        // Instance 0 is a real one, so -1 stands for none.
        filled.instance = last.instance ? static_cast<int>(*last.instance) : -1;  // below 17,576
        filled.region = h->hostingRegion.c_str();
        filled.tries = last.tries;
        filled.refused = last.refused;
        filled.silent = last.silent;
        return fillSized(h, report, firstReportSize, "report", "quon_peer_hosting_report", filled);
    });
}

}  // extern "C"
