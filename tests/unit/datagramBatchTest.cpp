#include "relay/datagramBatch.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "quon/udpSocket.h"
#include "tests/support/serverFixture.h"

namespace quon {
namespace {

udpSocket openedOnLoopback(socketMode mode) {
    auto socket = udpSocket::open(0, mode);
    if (!socket.ok()) throw std::runtime_error(socket.error().text);
    return std::move(socket.value());
}

peerAddress loopback(std::int64_t port, std::uint8_t last = 1) { return peerAddress::fromIPv4({127, 0, 0, last}, port); }

struct failedSend {
    peerAddress to;
    std::string text;
};

// A sending socket with a queue over it and a receiving one, both on loopback.
struct batchFixture : ::testing::Test {
    udpSocket sender = openedOnLoopback(socketMode::blocking);
    udpSocket receiver = openedOnLoopback(socketMode::nonBlocking);
    std::vector<failedSend> failures;
    sendQueue queue{sender.descriptor(), [this](const peerAddress& to, const failure& why) {
                        failures.push_back({to, why.text});
                    }};

    peerAddress receiverAddress() const { return loopback(receiver.boundPort()); }

    // Everything that reaches the receiver within a short wait, in order.
    std::vector<std::string> arrived(std::size_t expected) {
        std::vector<std::string> got;
        std::vector<char> buffer(70000);
        for (int waits = 0; got.size() < expected && waits < 100; ++waits) {
            pollfd ready{receiver.descriptor(), POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0) continue;
            for (int i = 0; i < 1000; ++i) {
                auto one = receiver.tryReceive(buffer);
                if (!one.ok() || !one.value()) break;
                got.emplace_back(buffer.data(), one.value()->size);
            }
        }
        return got;
    }
    // Nothing waits at the receiver now (loopback delivers within the send).
    bool nothingArrived() {
        std::vector<char> buffer(70000);
        auto one = receiver.tryReceive(buffer);
        return one.ok() && !one.value();
    }
};

std::vector<std::string> numbered(std::size_t count) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back("datagram " + std::to_string(i));
    return out;
}

TEST_F(batchFixture, queuedDatagramsGoAtTheFlushInOrderAndAFullQueueFlushesItself) {
    struct {
        std::size_t count;
        std::size_t calls;  // sendmmsg calls in all
    } cases[] = {
        {1, 1},
        {10, 1},
        {sendQueue::defaultSlots, 1},
        {2 * sendQueue::defaultSlots + 22, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        auto callsBefore = queue.systemCalls();
        auto datagrams = numbered(c.count);
        for (const auto& d : datagrams) EXPECT_EQ(queue.sendTo(d, receiverAddress()), std::nullopt);
        if (c.count <= sendQueue::defaultSlots) {
            EXPECT_TRUE(nothingArrived());
            EXPECT_FALSE(queue.empty());
        }
        queue.flush();
        EXPECT_TRUE(queue.empty());
        EXPECT_EQ(arrived(c.count), datagrams);
        EXPECT_EQ(queue.systemCalls() - callsBefore, c.calls);
    }
    EXPECT_TRUE(failures.empty());
}

// The kernel refuses port 0: sendmmsg stops there, and the queue reports
// that datagram and goes on with the next.
TEST_F(batchFixture, aRefusedDatagramIsReportedForItselfAndTheRestStillGo) {
    struct {
        const char* name;
        std::vector<int> refusedAt;  // indexes sent to port 0
    } cases[] = {
        {"first", {0}},
        {"middle", {3}},
        {"last", {5}},
        {"two in a row and one alone", {1, 2, 4}},
        {"all", {0, 1, 2, 3, 4, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        failures.clear();
        std::vector<std::string> expected;
        std::vector<peerAddress> refusedTo;
        for (int i = 0; i < 6; ++i) {
            bool refused = std::find(c.refusedAt.begin(), c.refusedAt.end(), i) != c.refusedAt.end();
            // Each refused destination differs, so that the reports can be told apart.
            auto to = refused ? loopback(0, static_cast<std::uint8_t>(i + 1)) : receiverAddress();
            if (refused) {
                refusedTo.push_back(to);
            } else {
                expected.push_back("datagram " + std::to_string(i));
            }
            EXPECT_EQ(queue.sendTo("datagram " + std::to_string(i), to), std::nullopt);
        }
        queue.flush();
        EXPECT_EQ(arrived(expected.size()), expected);
        ASSERT_EQ(failures.size(), refusedTo.size());
        for (std::size_t i = 0; i < failures.size(); ++i) {
            EXPECT_EQ(failures[i].to, refusedTo[i]);
            EXPECT_EQ(failures[i].text, "Invalid argument");
        }
    }
}

TEST_F(batchFixture, whatCannotBeQueuedGoesAfterWhatWasQueuedBeforeIt) {
    std::string large(3000, 'L');  // more than a slot
    EXPECT_EQ(queue.sendTo("before", receiverAddress()), std::nullopt);
    EXPECT_EQ(queue.sendTo(large, receiverAddress()), std::nullopt);
    EXPECT_EQ(queue.sendTo("after", receiverAddress()), std::nullopt);
    EXPECT_EQ(arrived(2), (std::vector<std::string>{"before", large}));
    queue.flush();
    EXPECT_EQ(arrived(1), std::vector<std::string>{"after"});

    // To its own destination, not to that of the datagram queued before it.
    udpSocket other = openedOnLoopback(socketMode::nonBlocking);
    EXPECT_EQ(queue.sendTo("to the receiver", receiverAddress()), std::nullopt);
    EXPECT_EQ(queue.sendTo(large, loopback(other.boundPort())), std::nullopt);
    EXPECT_EQ(arrived(1), std::vector<std::string>{"to the receiver"});
    std::vector<char> buffer(4096);
    auto toOther = other.tryReceive(buffer);
    ASSERT_TRUE(toOther.ok() && toOther.value());
    EXPECT_EQ(toOther.value()->size, large.size());

    // Refused at once as udpSocket refuses them, but only after the queue went.
    EXPECT_EQ(queue.sendTo("queued", receiverAddress()), std::nullopt);
    auto refused = queue.sendTo("never", loopback(70000));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->text, "invalid port");
    EXPECT_EQ(arrived(1), std::vector<std::string>{"queued"});
    auto tooLargeForUdp = queue.sendTo(std::string(70000, 'x'), receiverAddress());
    ASSERT_TRUE(tooLargeForUdp);
    EXPECT_EQ(tooLargeForUdp->text, "Message too long");
    EXPECT_TRUE(failures.empty());
}

// More datagrams wait than the batch has slots: they come in two receives,
// in order, each with its sender; one too long for a slot is never handed
// out, the others around it are.
TEST_F(batchFixture, aReceiveTakesWhatWaitsInOrderAndHandsOutNoPartOfADatagramTooLong) {
    receiveBatch batch{8};
    auto nothing = batch.receive(receiver.descriptor(), batchWait::dontWait);
    ASSERT_TRUE(nothing.ok()) << nothing.error().text;
    EXPECT_EQ(nothing.value(), 0u);

    const std::size_t sizes[] = {0, 5, receiveBufferSize, receiveBufferSize + 1, 7, 65000, 3, 1, 2, 4};
    std::vector<std::string> sent;
    for (std::size_t size : sizes) {
        sent.push_back(std::string(size, static_cast<char>('a' + sent.size())));
        ASSERT_EQ(sender.sendTo(sent.back(), receiverAddress()), std::nullopt);
    }
    std::vector<std::string> handedOut, tooLong;
    std::vector<std::size_t> takes;
    for (int round = 0; round < 10 && handedOut.size() < sent.size(); ++round) {
        pollfd ready{receiver.descriptor(), POLLIN, 0};
        if (::poll(&ready, 1, 200) <= 0) continue;
        auto taken = batch.receive(receiver.descriptor(), batchWait::block);
        ASSERT_TRUE(taken.ok()) << taken.error().text;
        takes.push_back(taken.value());
        for (std::size_t i = 0; i < taken.value(); ++i) {
            EXPECT_EQ(batch.from(i), loopback(sender.boundPort()));
            if (batch.fits(i)) {
                handedOut.emplace_back(batch.bytes(i));
            } else {
                tooLong.push_back(batch.tooLong(i).text);
                handedOut.emplace_back("(too long)");
            }
        }
    }
    EXPECT_EQ(takes, (std::vector<std::size_t>{8, 2}));
    auto expected = sent;
    expected[3] = expected[5] = "(too long)";
    EXPECT_EQ(handedOut, expected);
    std::string line = "read udp 127.0.0.1:" + std::to_string(sender.boundPort()) + ": datagram larger than 2048 bytes";
    EXPECT_EQ(tooLong, (std::vector<std::string>{line, line}));
}

// The server behind a queue: a failed send is logged in the place where it
// was logged when every send went at once, before the lines of the
// datagrams handled after it, and the sends after it still go.
using queuedServerTest = serverFixture;

TEST_F(queuedServerTest, aQueuedSendThatFailsIsLoggedBeforeTheLinesOfLaterDatagrams) {
    udpSocket out = openedOnLoopback(socketMode::blocking);
    udpSocket peer = openedOnLoopback(socketMode::nonBlocking);
    sendQueue queue{out.descriptor(), [this](const peerAddress& to, const failure& why) { server.sendFailed(to, why); }};
    server.flushQueued = [&queue] { queue.flush(); };
    auto refused = loopback(0);
    auto reachable = loopback(peer.boundPort());
    server.step(queue, "RPING first", reachable);
    server.step(queue, "RPING refused", refused);
    server.step(queue, "join NOPE", reachable);  // logs, then answers NOKEY
    server.step(queue, "RPING last", reachable);
    queue.flush();
    server.flushQueued = nullptr;

    EXPECT_EQ(takeMessages(), (std::vector<std::string>{"udp send error to 127.0.0.1:0: Invalid argument",
                                                        "No host assigned to join|NOPE"}));
    EXPECT_EQ(server.stats.view().sendErrors, 1u);
    std::vector<std::string> got;
    std::vector<char> buffer(4096);
    for (int waits = 0; got.size() < 3 && waits < 100; ++waits) {
        pollfd ready{peer.descriptor(), POLLIN, 0};
        if (::poll(&ready, 1, 20) <= 0) continue;
        auto one = peer.tryReceive(buffer);
        if (one.ok() && one.value()) got.emplace_back(buffer.data(), one.value()->size);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"RPONG first", "NOKEY", "RPONG last"}));
}

}  // namespace
}  // namespace quon
