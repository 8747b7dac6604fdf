#pragma once

#include "bench/linkEmulator.h"
#include "bench/transportWorkload.h"

namespace quon::bench {

// The workload between two ENet hosts on loopback, the client (A) reaching
// the server (B) through a link of the given shape: ENet as it comes, with
// its defaults (MTU 1400, no bandwidth limit, its own throttle), but for
// longer limits before it gives a silent peer up.
workloadResult runEnet(const linkShape& shape, const workloadPlan& plan);

}  // namespace quon::bench
