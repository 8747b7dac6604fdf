#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/outbox.h"
#include "quon/peerSession.h"

namespace quon::client {

// The guest's way back to a relay path after its address changes: a code
// that the host hosts from its first socket, which the guest joins again
// from wherever it is (the server makes the newest joiner of a code its
// guest). It is the share code at first; the host keeps it alive with a
// keep-alive from its first socket every 5 s once its relay path moved to
// the second. The guest says in its own keep-alives whether those reach
// it. When they stop (the host's address changed, so the code's host is
// gone, or a third party took the code), the host hosts again from its
// first socket, which tears the old code down, and names the new code to
// the guest sealed; the guest joins it.
class wayBack {
public:
    using timePoint = std::chrono::steady_clock::time_point;
    // The host's keep-alives from its first socket, and the guest's reports.
    static constexpr std::chrono::seconds every{5};

    explicit wayBack(const sessionTimings& t) : timings(t) {}

    // Host, connected: `moved` once its relay path left the first socket.
    timePoint serviceHost(timePoint now, bool moved, outbox& out);
    // Host: a code reply on the first socket while connected; true when it
    // answers our request (then it is named to the guest).
    bool codeIssued(const std::string& code, timePoint now);
    // Guest, connected: `moved` once its relay path is on its private code.
    timePoint serviceGuest(timePoint now, bool moved, outbox& out);
    // Guest: the host named its new code; `counter` orders the frames.
    void codeNamed(std::string_view code, std::uint64_t counter, timePoint now);

    // Either side: a keep-alive's flags arrived.
    void keepAliveArrived(bool host, std::uint32_t flags, timePoint now);
    // What our keep-alives say now.
    std::uint32_t flags(bool host, timePoint now) const;
    // Guest: the code to join again after a quiet spell (empty: the share code).
    const std::string& guestCode() const { return code; }

private:
    sessionTimings timings;
    // The host's side ...
    timePoint lastKeepAliveAt{};
    timePoint confirmedAt{};  // the guest last said our first socket's keep-alives reach it
    bool asked = false;       // a host request from the first socket is unanswered
    timePoint askedAt{};
    std::string code;         // host: the code asked for again; guest: the code to join
    int sent = 0;             // host: frames naming it sent; guest: joins of it sent
    timePoint nextAt = timePoint::max();
    // ... and the guest's.
    std::uint64_t newestFrame = 0;
    timePoint hostsFirstHeardAt{};  // a keep-alive from the host's first socket arrived
    timePoint namedAt{};
    timePoint lastReportAt{};
};

}  // namespace quon::client
