#include "quon/pinger.h"

#include <gtest/gtest.h>

#include "tests/support/manualClock.h"
#include "tests/support/recordingSocket.h"

namespace quon::client {
namespace {

using namespace std::chrono_literals;

TEST(pinger, summaryLikePing) {
    struct {
        int sent;
        std::vector<std::chrono::microseconds> roundTrips;
        int received;
        double loss, min, avg, max, mdev;
    } cases[] = {
        {4, {}, 0, 100, 0, 0, 0, 0},
        {1, {1500us}, 1, 0, 1.5, 1.5, 1.5, 0},
        {4, {10ms, 20ms}, 2, 50, 10, 15, 20, 5},
        {3, {1ms, 2ms, 3ms}, 3, 0, 1, 2, 3, 0.816497},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.roundTrips.size());
        auto s = summarizePings(c.sent, c.roundTrips);
        EXPECT_EQ(s.sent, c.sent);
        EXPECT_EQ(s.received, c.received);
        EXPECT_DOUBLE_EQ(s.lossPercent, c.loss);
        EXPECT_DOUBLE_EQ(s.minMs, c.min);
        EXPECT_DOUBLE_EQ(s.avgMs, c.avg);
        EXPECT_DOUBLE_EQ(s.maxMs, c.max);
        EXPECT_NEAR(s.mdevMs, c.mdev, 1e-5);
    }
}

TEST(pinger, lateLostAndForeignAnswersDoNotCount) {
    manualClock clock;
    recordingSocket socket;
    auto server = peerAddress::fromIpText("127.0.0.1", 7000).value();
    pinger run{socket, clock, server, 4, 1s, 2s};
    auto answer = [&](std::size_t i) { return "RPONG " + socket.sent.at(i).bytes.substr(6); };

    run.start();
    clock.advance(10ms);
    run.handleDatagram(answer(0), server);
    run.handleDatagram(answer(0), server);                                        // duplicate
    run.handleDatagram(answer(0), peerAddress::fromIpText("127.0.0.1", 7001).value());  // not the server
    run.handleDatagram("RPONG quon-peer-0-0", server);                            // another run's
    clock.advance(990ms);
    run.tick();  // seq 1, never answered
    clock.advance(1s);
    run.tick();  // seq 2, answered after its timeout
    clock.advance(1s);
    run.tick();  // seq 3
    ASSERT_EQ(socket.sent.size(), 4u);
    clock.advance(20ms);
    run.handleDatagram(answer(3), server);
    clock.advance(1s);
    run.handleDatagram(answer(2), server);  // 2.02 s after it was sent
    EXPECT_FALSE(run.done());               // the last request still has its full timeout
    clock.advance(1s);
    EXPECT_TRUE(run.done());

    std::vector<int> answered;
    while (auto r = run.nextReply()) answered.push_back(r->sequence);
    EXPECT_EQ(answered, (std::vector<int>{0, 3}));
    auto s = run.summary();
    EXPECT_EQ(s.sent, 4);
    EXPECT_EQ(s.received, 2);
    EXPECT_DOUBLE_EQ(s.minMs, 10);
    EXPECT_DOUBLE_EQ(s.maxMs, 20);
}

// Two runs started at the same instant still tell their answers apart, and
// neither can be answered by a forger who knows only the clock.
TEST(pinger, eachRunsTokenHasSixtyFourRandomBits) {
    manualClock clock;
    recordingSocket socket;
    auto server = peerAddress::fromIpText("127.0.0.1", 7000).value();
    pinger first{socket, clock, server, 1, 1s, 2s};
    pinger second{socket, clock, server, 1, 1s, 2s};
    first.start();
    second.start();
    ASSERT_EQ(socket.sent.size(), 2u);
    for (const auto& s : socket.sent) {
        ASSERT_TRUE(s.bytes.starts_with("RPING quon-peer-")) << s.bytes;
        std::string bits = s.bytes.substr(16, s.bytes.rfind('-') - 16);
        EXPECT_EQ(bits.size(), 16u) << s.bytes;
    }
    EXPECT_NE(socket.sent[0].bytes, socket.sent[1].bytes);
    second.handleDatagram("RPONG " + socket.sent[0].bytes.substr(6), server);  // the first run's answer
    EXPECT_FALSE(second.nextReply());
    first.handleDatagram("RPONG " + socket.sent[0].bytes.substr(6), server);
    EXPECT_TRUE(first.nextReply());
}

}  // namespace
}  // namespace quon::client
