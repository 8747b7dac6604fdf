#include "quon/pinger.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>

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

// A pool of instances on 127.0.0.1 from port 7000, the answers written as
// the server writes them.
struct poolRun {
    manualClock clock;
    recordingSocket socket;
    std::vector<peerAddress> addresses;
    std::unique_ptr<poolPinger> run;

    poolRun(std::size_t instances, poolPingOptions options) {
        std::vector<result<peerAddress>> targets;
        for (std::size_t i = 0; i < instances; ++i) {
            addresses.push_back(peerAddress::fromIpText("127.0.0.1", static_cast<int>(7000 + i)).value());
            targets.emplace_back(addresses.back());
        }
        run = std::make_unique<poolPinger>(socket, clock, std::move(targets), options);
    }
    static std::string answerTo(const sentDatagram& request) { return "RPONG " + request.bytes.substr(6); }
    // Answers every request sent since `from` and not dropped; returns the new `from`.
    std::size_t answerFrom(std::size_t from, const std::function<bool(std::size_t)>& drop = {}) {
        std::size_t end = socket.sent.size();
        for (std::size_t i = from; i < end; ++i) {
            if (drop && drop(i)) continue;
            run->handleDatagram(answerTo(socket.sent[i]), socket.sent[i].to);
        }
        return end;
    }
};

TEST(poolPinger, noMoreRequestsAwaitAnAnswerThanTheWindowHolds) {
    poolPingOptions options;
    options.inFlight = 3;
    poolRun pool(10, options);
    pool.run->tick();
    EXPECT_EQ(pool.socket.sent.size(), 3u);
    pool.run->tick();
    EXPECT_EQ(pool.socket.sent.size(), 3u);  // nothing answered: the window is full

    // Each answer makes room for one more; a request that times out does too.
    pool.run->handleDatagram(poolRun::answerTo(pool.socket.sent[0]), pool.socket.sent[0].to);
    pool.run->tick();
    EXPECT_EQ(pool.socket.sent.size(), 4u);
    pool.clock.advance(options.timeout + 1ms);
    pool.run->tick();  // requests 1 to 3 timed out
    EXPECT_EQ(pool.socket.sent.size(), 7u);

    // Bounded: 10 instances, 3 requests each at most.
    std::size_t answered = 4;  // the three sent last
    for (int round = 0; round < 30 && !pool.run->done(); ++round) {
        answered = pool.answerFrom(answered);
        pool.run->tick();
        EXPECT_LE(pool.socket.sent.size() - answered, 3u);
    }
    ASSERT_TRUE(pool.run->done());
    for (const auto& r : pool.run->results()) EXPECT_TRUE(r.answered());
}

// An instance none of whose requests was answered is asked again, each
// time with a token of its own, and counts as down only after that.
TEST(poolPinger, asksAgainWithFreshTokensBeforeCallingAnInstanceDown) {
    struct {
        const char* name;
        int answeredRequest;  // -1: none
        int sent, askedAgain;
        bool answered;
    } cases[] = {
        {"answers at once", 0, 1, 0, true},
        {"drops its first ping", 1, 2, 1, true},
        {"answers only the last ask", 2, 3, 2, true},
        {"down", -1, 3, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        poolPingOptions options;
        poolRun pool(1, options);
        // One request at a time, each given its full timeout: bounded by the
        // asks again.
        for (int request = 0; request < 5 && !pool.run->done(); ++request) {
            pool.run->tick();
            ASSERT_EQ(pool.socket.sent.size(), static_cast<std::size_t>(request + 1));
            pool.clock.advance(5ms);
            if (request == c.answeredRequest) {
                pool.run->handleDatagram(poolRun::answerTo(pool.socket.sent.back()), pool.addresses[0]);
            }
            pool.clock.advance(options.timeout);
            pool.run->tick();
        }
        ASSERT_TRUE(pool.run->done());
        auto r = pool.run->results()[0];
        EXPECT_EQ(r.answered(), c.answered);
        EXPECT_EQ(r.summary.sent, c.sent);
        EXPECT_EQ(r.summary.received, c.answered ? 1 : 0);
        EXPECT_EQ(r.askedAgain, c.askedAgain);
        if (c.answered) {
            EXPECT_DOUBLE_EQ(r.summary.avgMs, 5);
        }
        std::set<std::string> tokens;
        for (const auto& s : pool.socket.sent) {
            ASSERT_TRUE(s.bytes.starts_with("RPING quon-peer-")) << s.bytes;
            EXPECT_EQ(s.bytes.size(), 16u + 16u) << s.bytes;
            tokens.insert(s.bytes);
        }
        EXPECT_EQ(tokens.size(), pool.socket.sent.size());
    }
}

TEST(poolPinger, answersFromElsewhereLateOrTwiceDoNotCount) {
    poolPingOptions options;
    options.asksAgain = 0;
    poolRun pool(2, options);
    pool.run->tick();
    ASSERT_EQ(pool.socket.sent.size(), 2u);
    auto toFirst = poolRun::answerTo(pool.socket.sent[0]);
    auto toSecond = poolRun::answerTo(pool.socket.sent[1]);
    pool.run->handleDatagram(toFirst, pool.addresses[1]);                          // the other instance
    pool.run->handleDatagram("RPONG quon-peer-0123456789abcdef", pool.addresses[0]);  // not our token
    pool.run->handleDatagram("RPING" + toFirst.substr(5), pool.addresses[0]);      // not an answer
    pool.clock.advance(options.timeout);
    pool.run->handleDatagram(toSecond, pool.addresses[1]);  // at its timeout: still in time
    pool.run->handleDatagram(toSecond, pool.addresses[1]);  // twice
    pool.clock.advance(1ms);
    pool.run->handleDatagram(toFirst, pool.addresses[0]);  // after its timeout
    pool.run->tick();
    ASSERT_TRUE(pool.run->done());
    auto r = pool.run->results();
    EXPECT_FALSE(r[0].answered());
    EXPECT_EQ(r[1].summary.sent, 1);
    EXPECT_EQ(r[1].summary.received, 1);
}

// Fails the first sends to each port, as many as it is told.
class refusingSocket final : public datagramSocket {
public:
    std::optional<failure> sendTo(std::string_view bytes, const peerAddress& to) override {
        if (auto& left = failuresLeft[to.port]; left > 0) {
            --left;
            return failure{"Network is unreachable", errorKind::socketError};
        }
        sent.push_back({std::string{bytes}, to});
        return std::nullopt;
    }
    std::map<std::int64_t, int> failuresLeft;
    std::vector<sentDatagram> sent;
};

TEST(poolPinger, anInstanceThatCannotBeReachedIsReportedWithWhy) {
    manualClock clock;
    refusingSocket socket;
    auto live = peerAddress::fromIpText("127.0.0.1", 7000).value();
    auto refused = peerAddress::fromIpText("127.0.0.1", 7001).value();
    socket.failuresLeft[7000] = 1;    // a full send queue, say: the next try goes out
    socket.failuresLeft[7001] = 100;  // no route
    std::vector<result<peerAddress>> targets;
    targets.emplace_back(failure{"relay9.example.net does not resolve", errorKind::nameResolution});
    targets.emplace_back(live);
    targets.emplace_back(refused);
    poolPinger run{socket, clock, std::move(targets), poolPingOptions{}};
    for (int pass = 0; pass < 10 && !run.done(); ++pass) {
        auto before = socket.sent.size();
        run.tick();
        for (auto i = before; i < socket.sent.size(); ++i) {
            run.handleDatagram("RPONG " + socket.sent[i].bytes.substr(6), socket.sent[i].to);
        }
        clock.advance(10ms);
    }
    ASSERT_TRUE(run.done());
    auto r = run.results();
    ASSERT_TRUE(r[0].unreachable);
    EXPECT_EQ(r[0].unreachable->text, "relay9.example.net does not resolve");
    EXPECT_EQ(r[0].summary.sent, 0);
    EXPECT_TRUE(r[1].answered());
    EXPECT_EQ(r[1].summary.sent, 1);  // one request, sent at the second try
    ASSERT_TRUE(r[2].unreachable);
    EXPECT_EQ(r[2].unreachable->text, "cannot send to it: Network is unreachable");
    EXPECT_EQ(r[2].unreachable->kind, errorKind::socketError);
    EXPECT_EQ(socket.failuresLeft[7001], 97);  // three tries, then no more
}

TEST(poolPinger, theWindowFollowsTheReceiveBuffer) {
    struct {
        std::size_t bytes, window;
    } cases[] = {
        {0, 16},            // the system would not say
        {212992, 104},      // Linux's default
        {8388608, 1024},    // 4 MiB asked, counted twice: capped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(poolPingWindow(c.bytes), c.window);
    }
}

}  // namespace
}  // namespace quon::client
