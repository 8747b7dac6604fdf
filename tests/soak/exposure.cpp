// Figures for docs/security.md: what an unauthenticated datagram makes the
// server send and log, what a flood of joins costs in memory, and how long
// counting the sessions on a host request takes beside many other entries.
// Not a test: it prints numbers. quonHostile runs the attacks against the
// real process.
//
//   quonExposure [entries=1000000]

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "relay/relayServer.h"
#include "relay/sessionKeys.h"
#include "store/memoryStore.h"
#include "tests/support/manualClock.h"
#include "tests/support/testHashKey.h"
#include "tests/support/scriptedRandom.h"

namespace {

using namespace quon;
using namespace std::chrono_literals;

// Counts instead of keeping, so a million events cost no memory of their own.
struct countingSocket final : datagramSocket {
    std::optional<failure> sendTo(std::string_view bytes, const peerAddress&) override {
        sent += bytes.size();
        ++datagrams;
        return std::nullopt;
    }
    std::size_t sent = 0, datagrams = 0;
};

// Console and file bytes are kept apart because the server writes to both. The table reads the
// file total alone, as a difference taken around one datagram.
struct countingLog final : logSink {
    void toConsole(std::string_view bytes) override { console += bytes.size(); }
    std::optional<failure> appendToFile(std::string_view bytes) override {
        file += bytes.size();
        return std::nullopt;
    }
    std::size_t console = 0, file = 0;
};

peerAddress source(std::uint32_t n) {
    return peerAddress::fromIPv4({198, 18, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)},
                                 static_cast<std::int64_t>(1024 + (n >> 16)));
}

// Members are built in the order declared, so the clock must come before the store, and clock,
// store, random and log before the server that is constructed with them. The socket is handed to
// step() instead.
struct world {
    manualClock clock;
    memoryStore store{clock, testHashKey};
    scriptedRandom random;
    countingLog log;
    countingSocket socket;
    relayServer server{9000, store, defaultMaxActiveSessions, clock, random, log};
};

// Prints one table row. A fresh world per call keeps sessions and counters of one row out of the
// next.
void amplification(const char* name, std::string datagram, int sessionsBefore, bool validCode = false) {
    world w;
    std::string code;
    // The hosts sit at 60000 and up, clear of source(1), which sends the measured datagram.
    for (int i = 0; i < sessionsBefore; ++i) {
        w.server.step(w.socket, "host", source(60000 + static_cast<std::uint32_t>(i)));
    }
    // Needs sessionsBefore of at least 1, since the code is looked up under the first host's
    // address. The socket counts replies without keeping them, so the store is where the code can
    // be read.
    if (validCode) {
        auto key = relayServer::packAddr(source(60000));
        w.store.get(std::string{hostsCodePrefix} + std::string{key.view()}, code);
        datagram += code;
    }
    // Taken after the setup, so the answers and log lines of the host requests above stay out of
    // the row.
    auto sentBefore = w.socket.sent, datagramsBefore = w.socket.datagrams, logBefore = w.log.file;
    w.server.step(w.socket, datagram, source(1));
    auto out = w.socket.sent - sentBefore;
    // The size is read after the code was appended, so the ratio covers the whole request: 10
    // bytes in and 25 out print 2.50.
    std::printf("| %-44s | %5zu | %3zu | %5zu | %6.2f | %5zu |\n", name, datagram.size(),
                w.socket.datagrams - datagramsBefore, out, static_cast<double>(out) / static_cast<double>(datagram.size()),
                w.log.file - logBefore);
}

// Signed, so that a difference of two readings may also come out negative.
long heapInUse() { return static_cast<long>(mallinfo2().uordblks); }

}  // namespace

int main(int argc, char** argv) {
    long entries = argc > 1 ? std::atol(argv[1]) : 1000000;

    std::printf("Bytes out per byte in (UDP payloads), and log bytes written to each of stdout and relay.log\n\n");
    std::printf("| %-44s | %5s | %3s | %5s | %6s | %5s |\n", "request", "in", "dgr", "out", "ratio", "log");
    amplification("RPING (bare)", "RPING", 0);
    // The 6 bytes of "RPING " and 2042 more make 2048, the size that the control-byte join (5 +
    // 2043) and the stranger's payload also have.
    amplification("RPING with a 2042-byte argument", "RPING " + std::string(2042, 'x'), 0);
    amplification("host, below the limit", "host", 0);
    amplification("host, limit reached (MAXCN)", "host", 8);
    amplification("join, unknown code", "join ABCDEF", 0);
    amplification("join, bare", "join", 0);
    amplification("rjoin, unknown code", "rjoin ABCDEF", 0);
    amplification("join, 2043 control bytes as the code", "join " + std::string(2043, '\x01'), 0);
    // The trailing space matters: the code is appended straight after it.
    amplification("join, valid code (START)", "join ", 1, true);
    amplification("rjoin, valid code (two OPPADDR)", "rjoin ", 1, true);
    amplification("payload from a stranger", std::string(2048, 'p'), 1);

    // Joins from ever new sources into one live code: each leaves an entry.
    {
        world w;
        w.server.step(w.socket, "host", source(70000));
        std::string code;
        w.store.get(std::string{hostsCodePrefix} + std::string{relayServer::packAddr(source(70000)).view()}, code);
        constexpr std::uint32_t joins = 200000;
        // Both baselines follow the host request, so the session's own entries and the server's
        // setup are not charged to the joins.
        auto heapBefore = heapInUse();
        auto heldBefore = w.store.heldEntries();
        for (std::uint32_t i = 0; i < joins; ++i) w.server.step(w.socket, "join " + code, source(i));
        // Read while the world is still alive and its clock has not moved, so the joins' entries
        // are still in memory.
        auto perJoin = static_cast<double>(heapInUse() - heapBefore) / joins;
        std::printf("\nAccepted joins from %u sources: %zu entries added, %.0f heap bytes per join while held\n", joins,
                    w.store.heldEntries() - heldBefore, perJoin);
    }

    // The count that every host request runs, beside entries that all lapsed
    // and beside the same number still live.
    for (bool lapsed : {true, false}) {
        manualClock clock;
        memoryStore store{clock, testHashKey};
        std::string value(6, 'C');
        for (long i = 0; i < entries; ++i) {
            // These go in under guestsCodePrefix while the count below asks for codeHostsPrefix:
            // they are the other entries that the count has to cope with.
            auto key = std::string{guestsCodePrefix} +
                       std::string{relayServer::packAddr(source(static_cast<std::uint32_t>(i))).view()} +
                       std::to_string(i);
            store.set(key, value, activeLifetime);
        }
        // One nanosecond beyond the lifetime, so the entries are past it and not exactly on it.
        // The manual clock makes this immediate.
        if (lapsed) clock.advance(activeLifetime + 1ns);
        // Real time, unlike the store's clock, and started after the filling so that countPrefix
        // alone is measured.
        auto began = std::chrono::steady_clock::now();
        auto live = store.countPrefix(codeHostsPrefix);
        auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
        // The entries left are read after the count, which shows whether lapsed ones were dropped
        // by then.
        std::printf("countPrefix over %ld %s entries: %.1f ms (%lld counted, %zu left)\n", entries,
                    lapsed ? "lapsed" : "live", took, static_cast<long long>(live), store.heldEntries());
    }
    return 0;
}
