// The per-datagram path in process: relayServer::step with the real clocks, a
// socket that discards what is sent and a log that discards its lines.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench/allocationCount.h"
#include "bench/sipHash.h"
#include "quon/udpSocket.h"
#include "relay/datagramBatch.h"
#include "relay/randomSource.h"
#include "relay/relayServer.h"
#include "relay/sessionKeys.h"
#include "quon/clockSource.h"
#include "store/memoryStore.h"

namespace quon {
namespace {

// Discards every datagram, keeping only the last one (without allocating) so
// that a set-up can read the match code it was given.
class discardSocket final : public datagramSocket {
public:
    std::optional<failure> sendTo(std::string_view bytes, const peerAddress& to) override {
        ++sends;
        lastSize = bytes.size() < last.size() ? bytes.size() : last.size();
        std::memcpy(last.data(), bytes.data(), lastSize);
        lastTo = to;
        return std::nullopt;
    }
    std::string_view lastSent() const { return {last.data(), lastSize}; }

    std::uint64_t sends = 0;
    peerAddress lastTo;

private:
    std::array<char, receiveBufferSize + 16> last{};
    std::size_t lastSize = 0;
};

class silentLog final : public logSink {
public:
    void toConsole(std::string_view) override {}
    std::optional<failure> appendToFile(std::string_view) override { return std::nullopt; }
};

peerAddress v4Peer(std::uint8_t last, std::int64_t port) { return peerAddress::fromIPv4({198, 51, 100, last}, port); }

// Global IPv6 addresses with no zero group: the longest address keys there are.
peerAddress v6Peer(std::uint16_t tag, std::int64_t port) {
    peerAddress address;
    for (std::size_t i = 0; i < 16; i += 2) {
        address.ip[i] = 0x20;
        address.ip[i + 1] = static_cast<std::uint8_t>(0x01 + i);
    }
    address.ip[14] = static_cast<std::uint8_t>(0xa0 | (tag >> 8));
    address.ip[15] = static_cast<std::uint8_t>(tag);
    address.port = port;
    return address;
}

peerAddress hostAddress(bool v6, int i) { return v6 ? v6Peer(static_cast<std::uint16_t>(i), 50000 + i) : v4Peer(1, 40000 + i); }
peerAddress guestAddress(bool v6, int i) {
    return v6 ? v6Peer(static_cast<std::uint16_t>(0x100 + i), 60000 + i) : v4Peer(2, 40000 + i);
}

// One server with its own store, as main builds it, and helpers to open sessions.
// A fixed hash key, so that runs compare; the server draws its own.
constexpr hashKey benchHashKey{0x243f'6a88'85a3'08d3, 0x1319'8a2e'0370'7344};

struct relayBed {
    systemClock clock{systemClock::grain::coarse};
    memoryStore store{clock, benchHashKey};
    seededRandom random{12345};
    silentLog log;
    discardSocket socket;
    relayServer server{9000, store, defaultMaxActiveSessions, clock, random, log};

    // Hosts from `host` and joins from `guest`; returns the match code.
    std::string openSession(const peerAddress& host, const peerAddress& guest) {
        server.step(socket, "host", host);
        std::string code{socket.lastSent()};
        if (code.size() != codeLength) fail("host was not given a match code: " + code);
        server.step(socket, "join " + code, guest);
        if (socket.lastSent() != "START") fail("join was not accepted");
        return code;
    }

    // Entries of peers that are not in any session: expired ones (stale) or
    // live ones that only a sweep has to visit.
    void addFiller(std::int64_t count, bool live) {
        for (std::int64_t i = 0; i < count; ++i) {
            auto address = v4Peer(static_cast<std::uint8_t>(10 + i % 200), 1024 + i);
            auto lifetime = live ? std::chrono::nanoseconds{std::chrono::hours{1}} : std::chrono::nanoseconds{-1};
            store.set(guestsCodeKey(relayServer::packAddr(address)), "ZZZZZZ", lifetime);
        }
    }

    static void fail(const std::string& why) {
        std::fputs(why.c_str(), stderr);
        std::fputc('\n', stderr);
        std::abort();
    }
};

const std::string payload64(64, 'x');

void reportAllocations(benchmark::State& state, std::uint64_t before) {
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocationsSoFar() - before),
                                                  benchmark::Counter::kAvgIterations);
}

// Arguments: sessions open, stale entries, IPv6 (0/1).
void forward(benchmark::State& state, bool fromHost) {
    relayBed bed;
    bool v6 = state.range(2) != 0;
    auto sessions = static_cast<int>(state.range(0));
    for (int i = 0; i < sessions; ++i) bed.openSession(hostAddress(v6, i), guestAddress(v6, i));
    bed.addFiller(state.range(1), false);
    auto sender = fromHost ? hostAddress(v6, sessions - 1) : guestAddress(v6, sessions - 1);
    auto expected = fromHost ? guestAddress(v6, sessions - 1) : hostAddress(v6, sessions - 1);
    // The first forwarded datagram of a session moves its entries to the
    // lifetime of renewals, which may allocate once; measure after it.
    bed.server.step(bed.socket, payload64, sender);
    auto sendsBefore = bed.socket.sends;

    auto allocationsBefore = allocationsSoFar();
    for (auto _ : state) bed.server.step(bed.socket, payload64, sender);
    reportAllocations(state, allocationsBefore);

    if (bed.socket.sends - sendsBefore != static_cast<std::uint64_t>(state.iterations()) || !(bed.socket.lastTo == expected))
        relayBed::fail("a datagram was not forwarded to the partner");
}

void forwardFromHost(benchmark::State& state) { forward(state, true); }
void forwardFromGuest(benchmark::State& state) { forward(state, false); }

// As the receive loop did before it took datagrams in batches: each copied
// out of the receive buffer into a string of its own first.
void forwardWithCopy(benchmark::State& state) {
    relayBed bed;
    bed.openSession(hostAddress(false, 0), guestAddress(false, 0));
    std::array<char, receiveBufferSize> buffer{};
    auto size = static_cast<std::size_t>(state.range(0));
    std::memset(buffer.data(), 'x', size);
    auto sender = hostAddress(false, 0);
    bed.server.step(bed.socket, payload64, sender);

    auto allocationsBefore = allocationsSoFar();
    for (auto _ : state) {
        std::string datagram(buffer.data(), size);
        bed.server.step(bed.socket, datagram, sender);
    }
    reportAllocations(state, allocationsBefore);
}

// As the batched loop does it: step reads the datagram where recvmmsg put
// it, and the forwarded copy goes into a send queue that goes out with one
// sendmmsg per 64 datagrams, to a loopback socket that never reads (the
// kernel drops what does not fit). CPU time includes that sendmmsg.
void forwardThroughSendQueue(benchmark::State& state) {
    relayBed bed;
    auto out = udpSocket::open(0);
    auto sink = udpSocket::open(0);
    if (!out.ok() || !sink.ok()) relayBed::fail("no loopback socket");
    auto host = peerAddress::fromIPv4({127, 0, 0, 1}, 9);
    auto guest = peerAddress::fromIPv4({127, 0, 0, 1}, sink.value().boundPort());
    bed.openSession(host, guest);
    std::array<char, receiveBufferSize> slot{};
    auto size = static_cast<std::size_t>(state.range(0));
    std::memset(slot.data(), 'x', size);
    std::uint64_t failures = 0;
    sendQueue queue{out.value().descriptor(), [&](const peerAddress&, const failure&) { ++failures; }};
    std::string_view datagram{slot.data(), size};
    bed.server.step(queue, datagram, host);
    queue.flush();

    auto allocationsBefore = allocationsSoFar();
    std::size_t inBatch = 0;
    for (auto _ : state) {
        bed.server.step(queue, datagram, host);
        if (++inBatch == sendQueue::defaultSlots) {
            queue.flush();
            inBatch = 0;
        }
    }
    queue.flush();
    reportAllocations(state, allocationsBefore);
    if (failures != 0) relayBed::fail("a queued send failed");
}

// Each receive and send runs through a few tens of kilobytes of kernel code
// and data, so the server meets its own state with the first-level caches
// cleared. This stands in for that: `touch` reads that many bytes of an
// unrelated buffer before each datagram; alone with step 0, or before a
// forwarded datagram with step 1. The difference is the cost of the
// forwarding path with cold caches.
void coldCaches(benchmark::State& state) {
    relayBed bed;
    for (int i = 0; i < 8; ++i) bed.openSession(hostAddress(false, i), guestAddress(false, i));
    auto sender = hostAddress(false, 7);
    std::vector<char> other(static_cast<std::size_t>(state.range(0)), 1);
    bool forwardToo = state.range(1) != 0;
    unsigned sum = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < other.size(); i += 64) sum += static_cast<unsigned char>(other[i]);
        benchmark::DoNotOptimize(sum);
        if (forwardToo) bed.server.step(bed.socket, payload64, sender);
    }
}

void payloadFromStranger(benchmark::State& state) {
    relayBed bed;
    for (int i = 0; i < 8; ++i) bed.openSession(hostAddress(false, i), guestAddress(false, i));
    auto stranger = v4Peer(99, 12345);

    auto allocationsBefore = allocationsSoFar();
    for (auto _ : state) bed.server.step(bed.socket, payload64, stranger);
    reportAllocations(state, allocationsBefore);
    if (bed.socket.sends != 16) relayBed::fail("a stranger's payload was forwarded");
}

void ping(benchmark::State& state) {
    relayBed bed;
    auto sender = v4Peer(99, 12345);
    const std::string request = "RPING 1234567890";

    auto allocationsBefore = allocationsSoFar();
    for (auto _ : state) bed.server.step(bed.socket, request, sender);
    reportAllocations(state, allocationsBefore);
    if (bed.socket.lastSent() != "RPONG 1234567890") relayBed::fail("RPING was not answered");
}

// The host of one of 8 sessions asks again: its session is torn down, the
// store swept and counted, and a new session opened. Argument: live entries
// besides the sessions', which the sweep has to visit.
void hostWithEightSessions(benchmark::State& state) {
    relayBed bed;
    for (int i = 0; i < 8; ++i) bed.openSession(hostAddress(false, i), guestAddress(false, i));
    bed.addFiller(state.range(0), true);
    auto sender = hostAddress(false, 7);

    auto allocationsBefore = allocationsSoFar();
    for (auto _ : state) bed.server.step(bed.socket, "host", sender);
    reportAllocations(state, allocationsBefore);
    if (bed.socket.lastSent().size() != codeLength) relayBed::fail("host was not given a match code");
    state.counters["entries"] = static_cast<double>(bed.store.heldEntries());
}

// A stranger asks to host while 8 sessions are open: the sweep and MAXCN.
void hostRefused(benchmark::State& state) {
    relayBed bed;
    for (int i = 0; i < 8; ++i) bed.openSession(hostAddress(false, i), guestAddress(false, i));
    auto sender = v4Peer(99, 12345);

    auto allocationsBefore = allocationsSoFar();
    for (auto _ : state) bed.server.step(bed.socket, "host", sender);
    reportAllocations(state, allocationsBefore);
    if (bed.socket.lastSent() != "MAXCN:8") relayBed::fail("host was not refused");
}

// An accepted join, each from a new guest port. Its two entries are removed
// again within the iteration so that the store stays the same size; that
// removal is part of the figure.
void join(benchmark::State& state) {
    relayBed bed;
    bed.server.step(bed.socket, "host", hostAddress(false, 0));
    std::string code{bed.socket.lastSent()};
    std::string request = "join " + code;
    std::int64_t port = 1024;

    auto allocationsBefore = allocationsSoFar();
    for (auto _ : state) {
        auto guest = v4Peer(2, port);
        port = port == 65535 ? 1024 : port + 1;
        bed.server.step(bed.socket, request, guest);
        bed.store.del({guestsCodeKey(relayServer::packAddr(guest)), codeGuestsKey(code)});
    }
    reportAllocations(state, allocationsBefore);
    if (bed.socket.lastSent() != "START") relayBed::fail("join was not accepted");
}

// A guest repeats its join while its entry is live: refused without an answer.
void joinRepeated(benchmark::State& state) {
    relayBed bed;
    auto code = bed.openSession(hostAddress(false, 0), guestAddress(false, 0));
    std::string request = "join " + code;
    auto guest = guestAddress(false, 0);
    auto sendsBefore = bed.socket.sends;

    auto allocationsBefore = allocationsSoFar();
    for (auto _ : state) bed.server.step(bed.socket, request, guest);
    reportAllocations(state, allocationsBefore);
    if (bed.socket.sends != sendsBefore) relayBed::fail("a repeated join was answered");
}

// One key hashed: the store's keyed multiply-fold hash (0) against
// SipHash-1-3 (1), on the keys a forwarded datagram looks up.
void hashOneKey(benchmark::State& state) {
    static const bool sipHashChecked = [] {
        // The published SipHash-2-4 test vector: key 00..0f, message 00..0e.
        std::string message;
        for (char c = 0; c < 15; ++c) message += c;
        if (bench::sipHash<2, 4>(0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull, message) != 0xa129ca6149be45e5ull)
            relayBed::fail("SipHash does not match its test vector");
        return true;
    }();
    benchmark::DoNotOptimize(sipHashChecked);
    std::string key;
    switch (state.range(1)) {
        case 0: key = std::string{codeHostsKey("7KQ2MX")}; break;
        case 1: key = std::string{guestsCodeKey(relayServer::packAddr(v4Peer(2, 40001)))}; break;
        default: key = std::string{hostsCodeKey(relayServer::packAddr(v6Peer(1, 50001)))}; break;
    }
    auto seed = memoryStore::seedFor({1, 2}, 0);
    state.SetLabel(std::to_string(key.size()) + " bytes");
    if (state.range(0) == 0) {
        for (auto _ : state) {
            benchmark::DoNotOptimize(key.data());
            benchmark::DoNotOptimize(memoryStore::hashOf(key, seed));
        }
    } else {
        for (auto _ : state) {
            benchmark::DoNotOptimize(key.data());
            benchmark::DoNotOptimize(bench::sipHash<1, 3>(seed.s0, seed.s1, key));
        }
    }
}

void monotonicClock(benchmark::State& state) {
    systemClock clock{systemClock::grain::coarse};
    for (auto _ : state) benchmark::DoNotOptimize(clock.monotonicNow());
}

void packAddress(benchmark::State& state) {
    auto address = state.range(0) != 0 ? v6Peer(1, 50001) : v4Peer(1, 40001);
    for (auto _ : state) benchmark::DoNotOptimize(relayServer::packAddr(address));
}

void unpackAddress(benchmark::State& state) {
    auto key = relayServer::packAddr(state.range(0) != 0 ? v6Peer(1, 50001) : v4Peer(1, 40001));
    std::string text{key.view()};
    for (auto _ : state) benchmark::DoNotOptimize(relayServer::unpackAddr(text));
}

}  // namespace
}  // namespace quon

using namespace quon;

BENCHMARK(forwardFromHost)
    ->ArgNames({"sessions", "stale", "v6"})
    ->Args({1, 0, 0})
    ->Args({8, 0, 0})
    ->Args({8, 10000, 0})
    ->Args({8, 100000, 0})
    ->Args({8, 0, 1});
BENCHMARK(forwardFromGuest)->ArgNames({"sessions", "stale", "v6"})->Args({1, 0, 0})->Args({8, 0, 0})->Args({8, 0, 1});
BENCHMARK(forwardWithCopy)->ArgName("bytes")->Arg(64)->Arg(1200);
BENCHMARK(forwardThroughSendQueue)->ArgName("bytes")->Arg(64)->Arg(1200);
BENCHMARK(coldCaches)->ArgNames({"touch", "step"})->Args({65536, 0})->Args({65536, 1})->Args({262144, 0})->Args({262144, 1});
BENCHMARK(payloadFromStranger);
BENCHMARK(ping);
BENCHMARK(hostWithEightSessions)->ArgName("otherLive")->Arg(0)->Arg(100)->Arg(1000)->Arg(10000)->Arg(1000000);
BENCHMARK(hostRefused);
BENCHMARK(join);
BENCHMARK(joinRepeated);
BENCHMARK(hashOneKey)->ArgNames({"sip13", "key"})->ArgsProduct({{0, 1}, {0, 1, 2}});
BENCHMARK(monotonicClock);
BENCHMARK(packAddress)->ArgName("v6")->Arg(0)->Arg(1);
BENCHMARK(unpackAddress)->ArgName("v6")->Arg(0)->Arg(1);

BENCHMARK_MAIN();
