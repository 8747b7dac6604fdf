#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/sealedChannel.h"
#include "quon/peerSession.h"

namespace quon::client {

// For tests and fuzz targets only, never installed: a session's channel, so
// that they can seal frames exactly as that session would.
struct peerSessionAccess {
    // nullptr until the session has a channel.
    static sealedChannel* channel(peerSession& s);
    // The pair is moving its relay path to a private code: a second server
    // slot may be taken already.
    static bool moveUnderWay(const peerSession& s);
    // Data frames kept for a resend until the partner acknowledges them.
    static std::size_t unacknowledged(const peerSession& s);
    // Seals with `c` at `counter`, or at its next counter when that is higher:
    // the counters skipped are never used, so no nonce repeats.
    static std::string sealAt(sealedChannel& c, std::uint64_t counter, std::string_view plain) {
        if (counter > c.sent + 1) c.sent = counter - 1;
        return c.seal(plain);
    }
    static std::uint64_t nextCounter(const sealedChannel& c) { return c.sent + 1; }
};

}  // namespace quon::client
