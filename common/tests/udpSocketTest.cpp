/*
 * Sends and receives real datagrams over loopback and checks the results, sender addresses and
 * exact error texts of udpSocket. Each fixture test gets a new pair of sockets on ports the system
 * picks. A test sends, waits in readable() and only then receives: without the wait, the
 * non-blocking peer could look too early and the blocking server could hang.
 */
#include "quon/udpSocket.h"

#include <array>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "common/platform/platform.h"

namespace quon {
namespace {

// Throws instead of asserting because the fixture calls it from member initializers, where a fatal
// gtest assertion cannot return.
udpSocket opened(socketMode mode) {
    auto socket = udpSocket::open(0, mode);
    if (!socket.ok()) throw std::runtime_error(socket.error().text);
    return std::move(socket.value());
}

// False covers a waiter that cannot be made, a failed watch and two seconds without a datagram.
bool readable(const udpSocket& socket) {
    auto waiting = platform::waiter::make();
    if (!waiting.ok() || waiting.value()->watch(socket)) return false;
    return waiting.value()->wait(std::chrono::milliseconds(2000)) == platform::waiter::outcome::readable;
}

// A peer's non-blocking socket and a server's blocking one, both on loopback.
struct udpSocketFixture : ::testing::Test {
    udpSocket peer = opened(socketMode::nonBlocking);
    udpSocket server = opened(socketMode::blocking);
    // Eight bytes set the boundary the length test uses: "12345678" just fits, "123456789" does
    // not.
    std::array<char, 8> buffer{};

    peerAddress at(const char* ip, const udpSocket& socket) {
        return peerAddress::fromIpText(ip, socket.boundPort()).value();
    }
};

TEST_F(udpSocketFixture, nothingWaitingIsNoDatagramAndNoFailure) {
    auto got = peer.tryReceive(buffer);
    ASSERT_TRUE(got.ok()) << got.error().text;
    // Two levels: ok() says the call worked, the empty value inside says no datagram was there.
    EXPECT_FALSE(got.value());
}

TEST_F(udpSocketFixture, datagramsArriveWithTheirSenderOnBothFamilies) {
    for (const char* ip : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(ip);
        ASSERT_FALSE(server.sendTo("pong", at(ip, peer)));
        ASSERT_TRUE(readable(peer));
        auto got = peer.tryReceive(buffer);
        ASSERT_TRUE(got.ok() && got.value());
        // Only the reported size counts; the buffer has no terminator and keeps bytes from earlier
        // receives.
        EXPECT_EQ(std::string(buffer.data(), got.value()->size), "pong");
        EXPECT_EQ(got.value()->from, at(ip, server));

        ASSERT_FALSE(peer.sendTo("", at(ip, server)));  // empty datagrams count too
        ASSERT_TRUE(readable(server));
        auto received = server.receive(buffer);
        ASSERT_TRUE(received.ok()) << received.error().text;
        EXPECT_EQ(received.value().size, 0u);
        EXPECT_EQ(received.value().from, at(ip, peer));
    }
}

TEST_F(udpSocketFixture, aDatagramLongerThanTheBufferFailsAReceiveAndIsSkippedByAPeer) {
    ASSERT_FALSE(peer.sendTo("123456789", at("127.0.0.1", server)));
    ASSERT_TRUE(readable(server));
    auto tooLong = server.receive(buffer);
    ASSERT_FALSE(tooLong.ok());
    EXPECT_EQ(tooLong.error().text,
              "read udp 127.0.0.1:" + std::to_string(peer.boundPort()) + ": datagram larger than 8 bytes");

    // Both are sent before the one tryReceive, which must pass over the nine-byte datagram to
    // return the eight-byte one.
    ASSERT_FALSE(server.sendTo("123456789", at("127.0.0.1", peer)));
    ASSERT_FALSE(server.sendTo("12345678", at("127.0.0.1", peer)));
    ASSERT_TRUE(readable(peer));
    auto got = peer.tryReceive(buffer);
    ASSERT_TRUE(got.ok() && got.value());
    EXPECT_EQ(std::string(buffer.data(), got.value()->size), "12345678");
}

TEST_F(udpSocketFixture, sendingToAPortOutsideUdpFails) {
    auto to = at("127.0.0.1", server);
    // One above the highest UDP port, 65535; cut to 16 bits it would become 0.
    to.port = 65536;
    auto failed = peer.sendTo("x", to);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->text, "invalid port");
    EXPECT_EQ(failed->kind, errorKind::badInput);
}

TEST(udpSocket, aGivenPortInUseIsReportedNotHidden) {
    auto first = opened(socketMode::blocking);
    // The first socket is still open here, so its port is taken.
    auto second = udpSocket::open(first.boundPort());
    ASSERT_FALSE(second.ok());
#ifdef _WIN32
    // The system's words, then the number that a search finds.
    EXPECT_TRUE(second.error().text.starts_with("listen udp :" + std::to_string(first.boundPort()) + ": bind: "))
        << second.error().text;
    EXPECT_TRUE(second.error().text.ends_with("(Winsock error 10048)")) << second.error().text;
#else
    EXPECT_EQ(second.error().text,
              "listen udp :" + std::to_string(first.boundPort()) + ": bind: Address already in use");
#endif
    EXPECT_EQ(second.error().kind, errorKind::socketError);
}

}  // namespace
}  // namespace quon
