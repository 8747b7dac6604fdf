#include "client/wayBack.h"

#include <algorithm>

#include "client/frame.h"
#include "common/wireWords.h"

namespace quon::client {

std::uint32_t wayBack::flags(bool host, timePoint now) const {
    // Two of the host's keep-alives from there may be lost.
    bool hears = !host && hostsFirstHeardAt != timePoint{} && now - hostsFirstHeardAt < 2 * every + every / 2;
    return hears ? keepAliveFlags::hearsHostsFirst : 0;
}

void wayBack::keepAliveArrived(bool host, std::uint32_t f, timePoint now) {
    if (host) {
        if ((f & keepAliveFlags::hearsHostsFirst) != 0) {
            confirmedAt = now;
            nextAt = timePoint::max();
        }
        return;
    }
    if ((f & keepAliveFlags::fromHostsFirst) != 0) {
        hostsFirstHeardAt = now;
        // It reached us through the code we joined: no more joins of it.
        if (now >= namedAt) nextAt = timePoint::max();
    }
}

bool wayBack::codeIssued(const std::string& issued, timePoint now) {
    if (!asked) return false;
    asked = false;
    code = issued;
    sent = 0;
    nextAt = now;
    return true;
}

void wayBack::codeNamed(std::string_view named, std::uint64_t counter, timePoint now) {
    if (counter < newestFrame) return;
    newestFrame = counter;
    // Joined already: the host's frame crossed our word.
    if (named == code && nextAt == timePoint::max() && now - hostsFirstHeardAt < timings.quietLimit) return;
    if (named != code) {
        code = std::string{named};
        sent = 0;
    }
    namedAt = now;
    nextAt = now;
}

wayBack::timePoint wayBack::serviceHost(timePoint now, bool moved, outbox& out) {
    // Only once the relay path left the first socket: before, the guest's
    // own frames keep the share code alive.
    if (!moved) return timePoint::max();
    if (confirmedAt == timePoint{}) confirmedAt = now;
    if (now - lastKeepAliveAt >= every) {
        out.sealedFromFirst(encodeKeepAlive(keepAliveFlags::fromHostsFirst));
        lastKeepAliveAt = now;
    }
    // The guest has not heard our first socket for a while: our address
    // changed, or a third party took the code. Hosting again from there
    // tears that code down and makes a new one.
    if (now - confirmedAt >= 2 * every && !asked && now - askedAt >= 6 * every) {
        out.toServer(std::string{hostWord});
        asked = true;
        askedAt = now;
    }
    if (asked && now - askedAt >= timings.requestRetry) asked = false;  // lost: later
    if (!code.empty() && now >= nextAt) {
        if (sent < timings.requestAttempts * 2) {
            out.sealedRelay(encodeReturnCode(code));
            ++sent;
            nextAt = now + timings.requestRetry;
        } else {
            nextAt = timePoint::max();
        }
    }
    return std::min({lastKeepAliveAt + every, nextAt, confirmedAt + 2 * every});
}

wayBack::timePoint wayBack::serviceGuest(timePoint now, bool moved, outbox& out) {
    // Reports whether the host's first socket reaches us, now and then
    // whatever else flows, and joins the code it was given.
    if (!moved) return timePoint::max();
    if (now - lastReportAt >= every) {
        out.sealedRelay(encodeKeepAlive(flags(false, now)));
        lastReportAt = now;
    }
    if (!code.empty() && now >= nextAt) {
        // Refused while our entry under the old code lives (up to 30 s
        // after its last relayed datagram): hence the joins go on that long.
        if (sent < 40) {
            out.toServer(std::string{joinWord} + " " + code);
            ++sent;
            nextAt = now + timings.requestRetry;
        } else {
            nextAt = timePoint::max();
        }
    }
    return std::min(lastReportAt + every, nextAt);
}

}  // namespace quon::client
