#pragma once

#include <string>

#include "bench/linkEmulator.h"
#include "bench/transportWorkload.h"

namespace quon::bench {

// How an endpoint serves its peer while it waits.
enum class quonDriver {
    loop,      // its own poll on descriptor(), to the microsecond, then pump() and nextEvent()
    blocking,  // peer::receiveMessage with a timeout in milliseconds
};

struct quonOptions {
    quonDriver driver = quonDriver::loop;
    bool orderedBulk = false;  // channel 1 reliable ordered rather than defaultChannels()'s reliable unordered
    // A's transport figures (window, in flight, pacing rate, round trip) at
    // each small message it sends from the bulk's send until B has it, in
    // the result's details.
    bool trace = false;
};

// The workload between two quon::client::peers that meet through a
// quon-relay on loopback (joinMode::relay): the guest (A) reaches the
// server through a link of the given shape, the host (B) directly, so every
// datagram between them crosses the link once.
workloadResult runQuon(const linkShape& shape, const workloadPlan& plan, const std::string& relayBinary,
                       const quonOptions& options);

}  // namespace quon::bench
