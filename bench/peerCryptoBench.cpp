// What the peer's cryptography costs: a whole key exchange (both sides'
// work, as one CPU would do it) and sealing and opening one frame.
#include <benchmark/benchmark.h>

#include "client/frame.h"
#include "client/keyExchange.h"
#include "client/sealedChannel.h"

namespace {

using namespace quon::client;

// Each iteration builds both sides afresh, so construction is part of the figure. The four steps
// feed each other in order: offer, answer, confirmation, check.
void keyExchangeBothSides(benchmark::State& state) {
    if (!sodiumReady()) return state.SkipWithError("no libsodium");
    for (auto _ : state) {
        keyExchange guest{keyExchange::role::guest, "4F9AQ7KM", "7KQ2MX"};
        keyExchange host{keyExchange::role::host, "4F9AQ7KM", "7KQ2MX"};
        auto answer = host.answer(guest.offer());
        auto confirmation = guest.confirm(*answer);
        benchmark::DoNotOptimize(host.checkConfirmation(*confirmation));
    }
}
BENCHMARK(keyExchangeBothSides)->Unit(benchmark::kMicrosecond);

void sealAndOpen(benchmark::State& state) {
    if (!sodiumReady()) return state.SkipWithError("no libsodium");
    directionKeys a, b;
    // The two directions get different keys, crossed so that what one side sends with, the other
    // receives with.
    a.send.fill(1);
    a.receive.fill(2);
    b.send = a.receive;
    b.receive = a.send;
    sealedChannel sender{a}, receiver{b};
    // The sealed text carries 4 bytes beyond the argument plus whatever encodeFrame adds, while
    // the throughput below counts only the argument: with 64, 68 bytes are framed and 64 counted.
    std::string plain = encodeFrame(frameKind::transport, std::string(4 + static_cast<std::size_t>(state.range(0)), 'x'));
    for (auto _ : state) {
        // Every sealed frame is opened at once, so the two channels advance in step.
        auto opened = receiver.open(sender.seal(plain));
        benchmark::DoNotOptimize(opened);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(sealAndOpen)->Arg(64)->Arg(static_cast<std::int64_t>(maxDataSize));

}  // namespace

BENCHMARK_MAIN();
