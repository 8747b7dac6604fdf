#include "common/platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace quon::platform {
namespace {

using namespace std::chrono_literals;

udpSocket opened() {
    auto socket = udpSocket::open(0, socketMode::nonBlocking);
    EXPECT_TRUE(socket.ok()) << socket.error().text;
    return std::move(socket.value());
}

TEST(waiter, endsOnADatagramOnAWakeOrAtItsTimeout) {
    auto made = waiter::make();
    ASSERT_TRUE(made.ok()) << made.error().text;
    auto& w = *made.value();
    udpSocket first = opened(), second = opened();
    ASSERT_FALSE(w.watch(first));
    ASSERT_FALSE(w.watch(second));

    EXPECT_EQ(w.wait(20ms), waiter::outcome::timedOut);
    // A deadline already passed: no wait at all, not a wait without end.
    EXPECT_EQ(w.wait(-5ms), waiter::outcome::timedOut);

    // Either watched socket makes it readable.
    udpSocket sender = opened();
    auto to = peerAddress::fromIpText("127.0.0.1", second.boundPort()).value();
    ASSERT_FALSE(sender.sendTo("x", to));
    EXPECT_EQ(w.wait(5000ms), waiter::outcome::readable);
    w.readablesTaken();
    std::array<char, 8> buffer{};
    auto got = second.tryReceive(buffer);
    ASSERT_TRUE(got.ok() && got.value());

    // A wake from another thread ends a long wait at once, and only one wait.
    auto start = std::chrono::steady_clock::now();
    std::thread waker([&w] {
        std::this_thread::sleep_for(50ms);
        w.wake();
    });
    EXPECT_EQ(w.wait(10000ms), waiter::outcome::woken);
    waker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5000ms);
    EXPECT_EQ(w.wait(20ms), waiter::outcome::timedOut);

    // A wake before the wait is not lost.
    w.wake();
    EXPECT_EQ(w.wait(10000ms), waiter::outcome::woken);
    EXPECT_NE(w.handle(), 0);
}

TEST(platform, listsLoopbackResolvesLocalhostAndNamesZones) {
    auto listed = interfaceAddresses();
    ASSERT_TRUE(listed);
    auto loopback = peerAddress::fromIpText("127.0.0.1", 0).value();
    EXPECT_TRUE(std::any_of(listed->begin(), listed->end(), [&](const peerAddress& a) { return a == loopback; }));

    auto resolved = resolveName("localhost");
    ASSERT_TRUE(resolved.ok()) << resolved.error().text;
    EXPECT_FALSE(resolved.value().empty());
    auto bad = resolveName("no-such-host.invalid");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind, errorKind::nameResolution);
    EXPECT_FALSE(bad.error().text.empty());

    EXPECT_EQ(interfaceName(4242424), "4242424");  // no such interface: its number
}

TEST(platform, theCoarseClockKeepsSteadyClocksOrigin) {
    auto before = std::chrono::steady_clock::now();
    auto coarse = coarseMonotonicNow();
    // Coarse ticks lag by a few milliseconds at most, never by an origin.
    EXPECT_LT(before - coarse, 100ms);
    EXPECT_LT(coarse - before, 100ms);
}

}  // namespace
}  // namespace quon::platform
