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

// The workload between two quon::client::peers that meet through a
// quon-relay on loopback (joinMode::relay): the guest (A) reaches the
// server through a link of the given shape, the host (B) directly, so every
// datagram between them crosses the link once. orderedBulk: channel 1 is
// reliable ordered rather than the default reliable unordered.
workloadResult runQuon(const linkShape& shape, const workloadPlan& plan, const std::string& relayBinary,
                       quonDriver driver, bool orderedBulk);

}  // namespace quon::bench
