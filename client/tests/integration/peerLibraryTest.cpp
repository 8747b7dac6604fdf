// The library's blocking interface against the built quon-relay over loopback.
#include <gtest/gtest.h>

#include <array>
#include <future>
#include <string>
#include <vector>

#include "quon/peer.h"
#include "tests/support/serverProcess.h"

namespace quon::client {
namespace {

using namespace std::chrono_literals;
using quon::testing::runningServer;

TEST(peerLibrary, hostAndGuestExchangeDatagrams) {
    struct {
        const char* name;
        std::string ip;
        joinMode mode;
        pathKind path;
    } cases[] = {
        {"IPv4, relay", "127.0.0.1", joinMode::relay, pathKind::relay},
        {"IPv6, relay", "[::1]", joinMode::relay, pathKind::relay},
        {"IPv4, direct", "127.0.0.1", joinMode::direct, pathKind::direct},
        {"IPv6, direct", "[::1]", joinMode::direct, pathKind::direct},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new relay for each case, so no code or session of the case before can affect this one.
        // It is declared before the peers and so outlives them.
        auto relay = runningServer::start();
        ASSERT_TRUE(relay.ok()) << relay.error().text;
        std::string server = c.ip + ":" + std::to_string(relay.value()->port);

        auto host = peer::open(server);
        auto guest = peer::open(server);
        ASSERT_TRUE(host.ok() && guest.ok());
        auto code = host.value()->host();
        ASSERT_TRUE(code.ok()) << code.error().text;
        // Each peer is used by one thread only.
        auto hostJoined = std::async(std::launch::async, [&] { return host.value()->waitForPartner(); });
        // Both calls block until the two sides have met, so the host has to wait on a second
        // thread while this one joins. If an assertion returns early, the future's destructor
        // still waits for that thread before host is destroyed, because hostJoined is declared
        // after host.
        auto joined = guest.value()->join(code.value(), c.mode);
        ASSERT_FALSE(joined) << joined->text;
        auto hostSide = hostJoined.get();
        ASSERT_FALSE(hostSide) << hostSide->text;

        ASSERT_FALSE(guest.value()->send("hello host"));
        auto atHost = host.value()->receive(5s);
        ASSERT_TRUE(atHost.ok()) << atHost.error().text;
        EXPECT_EQ(atHost.value(), "hello host");
        // The largest payload, at exactly maxDataSize bytes, has to arrive whole and in one
        // receive.
        ASSERT_FALSE(host.value()->send(std::string(maxDataSize, 'z')));
        auto atGuest = guest.value()->receive(5s);
        ASSERT_TRUE(atGuest.ok()) << atGuest.error().text;
        EXPECT_EQ(atGuest.value(), std::string(maxDataSize, 'z'));

        // Punch answers may still be on their way: give the path a moment.
        for (int i = 0; i < 20 && (host.value()->path() != c.path || guest.value()->path() != c.path); ++i) {
            (void)host.value()->receive(50ms);
            (void)guest.value()->receive(50ms);
        }
        // The loop above gives up after 20 rounds of two 50 ms receives, about 2 s, so a path that
        // never changes fails here instead of hanging. In the relay cases it ends at once if both
        // sides already report the relay. It can discard what it receives because both messages
        // sent so far have been read.
        EXPECT_EQ(host.value()->path(), c.path);
        EXPECT_EQ(guest.value()->path(), c.path);

        // A receive that runs out of time is no error: the result is ok and holds no data.
        auto nothing = guest.value()->receive(100ms);
        ASSERT_TRUE(nothing.ok());
        EXPECT_FALSE(nothing.value());

        auto roundTrip = guest.value()->ping(5s);
        ASSERT_TRUE(roundTrip.ok()) << roundTrip.error().text;
        EXPECT_GT(roundTrip.value().count(), 0);
    }
}

TEST(peerLibrary, pingAfterThePartnerLeftSaysSo) {
    auto relay = runningServer::start();
    ASSERT_TRUE(relay.ok()) << relay.error().text;
    std::string server = "127.0.0.1:" + std::to_string(relay.value()->port);
    auto host = peer::open(server);
    auto guest = peer::open(server);
    ASSERT_TRUE(host.ok() && guest.ok());
    auto code = host.value()->host();
    ASSERT_TRUE(code.ok()) << code.error().text;
    auto hostJoined = std::async(std::launch::async, [&] { return host.value()->waitForPartner(); });
    ASSERT_FALSE(guest.value()->join(code.value()));
    ASSERT_FALSE(hostJoined.get());

    guest.value()->close();
    // The host learns of the close by receiving, so this has to come before the ping. The ping
    // then shows that the session remembers its end and gives the same reason, where a plain
    // timeout would hide it.
    auto ended = host.value()->receive(5s);
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error().kind, errorKind::partnerLeft);
    auto roundTrip = host.value()->ping(1s);
    ASSERT_FALSE(roundTrip.ok());
    EXPECT_EQ(roundTrip.error().kind, errorKind::partnerLeft) << roundTrip.error().text;
}

TEST(peerLibrary, aLateAnswerToAnEarlierPingIsNotThisPingsRoundTrip) {
    // A bare socket plays the server, so the test decides when each ping is answered. Port 0 lets
    // the system pick a free port.
    auto server = udpSocket::open(0, socketMode::blocking);
    ASSERT_TRUE(server.ok()) << server.error().text;
    auto p = peer::open("127.0.0.1:" + std::to_string(server.value().boundPort()));
    ASSERT_TRUE(p.ok()) << p.error().text;

    // Nothing reads the server's socket yet, so this request stays queued there and the thread
    // below finds it first.
    auto unanswered = p.value()->ping(50ms);
    ASSERT_FALSE(unanswered.ok());
    EXPECT_EQ(unanswered.error().kind, errorKind::timeout);
    // The server answers the first request only after the second came, then the second.
    auto answering = std::async(std::launch::async, [&] {
        std::array<char, 2048> buffer;
        std::vector<std::string> tokens;
        peerAddress from;
        for (int i = 0; i < 2; ++i) {
            auto got = server.value().receive(buffer);
            if (!got.ok()) return;
            from = got.value().from;
            tokens.emplace_back(buffer.data() + 6, got.value().size - 6);  // after "RPING "
        }
        (void)server.value().sendTo("RPONG " + tokens[0], from);
        (void)server.value().sendTo("RPONG " + tokens[1], from);
    });
    auto began = std::chrono::steady_clock::now();
    auto answered = p.value()->ping(5s);
    auto took = std::chrono::steady_clock::now() - began;
    answering.wait();
    ASSERT_TRUE(answered.ok()) << answered.error().text;
    // The late answer arrives first. Suppose the first ping went out at 0 ms, the second at 50 ms
    // and both answers at 51 ms: matching the late one to its own request would give 51 ms,
    // although this call took only about 1 ms. A round trip longer than the call therefore shows
    // that the wrong answer was counted.
    EXPECT_LE(answered.value(), took);
}

}  // namespace
}  // namespace quon::client
