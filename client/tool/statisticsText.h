#pragma once

#include <string>
#include <vector>

#include "quon/peerSession.h"

namespace quon::client {

// The transport's figures as quon-peer prints them on request and at the
// end of a session, three lines:
//   statistics: round trip 41.2 ms (min 39.8, variation 1.3), loss 4.9% (12 of 245 packets lost)
//   statistics: sent 120 messages, 45.3 kB (2.1 kB/s); received 118 messages, 44.0 kB (2.0 kB/s); 14 retransmissions
//   statistics: congestion window 28.8 kB, send rate 150.0 kB/s, 1.2 kB in flight, queued 3 messages (4.1 kB)
std::vector<std::string> statisticsLines(const transportStats& s);

}  // namespace quon::client
