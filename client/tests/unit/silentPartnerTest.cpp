// A guest whose partner falls silent waits out its silence limit as an
// event loop drives it: woken at dueAt() (at once when that has passed),
// serviced, woken again. Every deadline must move on, so the wake-ups over
// the 20 s stay few; one that stayed behind would wake the loop without end
// and keep a core busy.
#include "quon/peerSession.h"

#include <gtest/gtest.h>

#include "tests/support/drivenSession.h"
#include "tests/support/fakeNetwork.h"
#include "tests/support/manualClock.h"

namespace quon::client {
namespace {

using namespace std::chrono_literals;

peerAddress at(const char* ip, std::uint16_t port) { return peerAddress::fromIpText(ip, port).value(); }

const peerAddress serverAt = at("203.0.113.1", 7000);
const peerAddress hostAt = at("192.0.2.10", 4000);
const peerAddress hostSecondAt = at("192.0.2.10", 4001);
const peerAddress guestAt = at("198.51.100.20", 5000);

std::optional<failure> failureIn(peerSession& s) {
    std::optional<failure> failed;
    while (auto e = s.nextEvent()) {
        if (auto* f = std::get_if<failedEvent>(&*e)) failed = f->why;
    }
    return failed;
}

TEST(silentPartner, theGuestWakesRarelyWhileItWaitsOutTheSilenceLimit) {
    struct {
        const char* name;
        joinMode mode;
        std::size_t messagesInFlight;  // reliable ones, sent just before the host went
    } cases[] = {
        {"relay, idle", joinMode::relay, 0},
        {"direct, idle", joinMode::direct, 0},
        {"relay, messages in flight", joinMode::relay, 50},
        {"direct, send queue full", joinMode::direct, 100000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        manualClock clock;
        fakeNetwork net{clock, serverAt};
        drivenSession host{net.socketFor(hostAt), clock, serverAt};
        drivenSession guest{net.socketFor(guestAt), clock, serverAt};
        host.useSecondSocket(net.socketFor(hostSecondAt));
        net.attach(hostAt, host);
        net.attach(hostSecondAt, host, socketSide::second);
        net.attach(guestAt, guest);
        host.host();
        net.run(3s);
        ASSERT_FALSE(guest.join(host.shareText(), c.mode));
        net.run(8s);
        ASSERT_EQ(guest.phase(), sessionPhase::connected);
        (void)failureIn(guest);

        bool refused = false;
        for (std::size_t i = 0; i < c.messagesInFlight && !refused; ++i) {
            auto error = guest.send(0, "line " + std::to_string(i) + "\n");
            refused = error && error->kind == errorKind::queueFull;
        }
        EXPECT_EQ(refused, c.messagesInFlight > 10000);
        // The host is gone at once: nothing more comes from it.
        net.detach(hostAt);
        net.detach(hostSecondAt);
        net.deliverAll();

        auto began = clock.monotonicNow();
        int wakeUps = 0;
        std::optional<failure> failed;
        for (; wakeUps < 100000 && !failed; ++wakeUps) {
            auto due = guest.dueAt();
            ASSERT_NE(due, std::chrono::steady_clock::time_point::max());
            if (due > clock.monotonicNow()) clock.advance(due - clock.monotonicNow());
            (void)guest.service();
            net.deliverAll();
            failed = failureIn(guest);
        }
        ASSERT_TRUE(failed) << "still waiting after " << wakeUps << " wake-ups";
        EXPECT_EQ(failed->kind, errorKind::partnerSilent) << failed->text;
        EXPECT_LE(clock.monotonicNow() - began, 21s);
        // Keep-alives, retransmissions backing off, probes and joins again:
        // tens a second at most, where a deadline that stays behind makes
        // them thousands (a wait of a millisecond each) or endless.
        EXPECT_LE(wakeUps, 1000);
    }
}

}  // namespace
}  // namespace quon::client
