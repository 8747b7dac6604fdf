// A datagram that claims to come from the server's own socket is dropped
// unheard. Forging the source needs a raw socket, so these tests need root.

#include <ifaddrs.h>

#include <gtest/gtest.h>

#include "tests/integration/forgedDatagram.h"
#include "tests/integration/serverKinds.h"
#include "tests/support/serverProcess.h"

namespace quon::testing {
namespace {

// The first IPv4 address of an interface other than loopback, if any.
std::optional<in_addr> interfaceAddress() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<in_addr> found;
    for (auto* at = list; at != nullptr && !found; at = at->ifa_next) {
        if (at->ifa_addr == nullptr || at->ifa_addr->sa_family != AF_INET) continue;
        auto address = reinterpret_cast<sockaddr_in*>(at->ifa_addr)->sin_addr;
        if ((ntohl(address.s_addr) >> 24) != 127) found = address;
    }
    ::freeifaddrs(list);
    return found;
}

// The server handles datagrams in order: once a later ping is answered, the
// forged datagram before it has been dealt with.
void expectServing(runningServer& server) {
    udpPeer peer;
    peer.send("RPING after", server.port);
    EXPECT_EQ(peer.receive(), "RPONG after");
}

struct loopGuard : ::testing::TestWithParam<serverKind> {};

INSTANTIATE_TEST_SUITE_P(servers, loopGuard, everyServerKind, serverKindName);

TEST_P(loopGuard, aRequestFromTheServersOwnAddressIsDroppedUnheard) {
    if (!canForge()) GTEST_SKIP() << "forging a source needs a raw socket (root or CAP_NET_RAW)";
    struct forgedSource {
        std::string name;
        in_addr source;
    };
    std::vector<forgedSource> cases{{"127.0.0.1", ipv4("127.0.0.1")}, {"127.9.9.9", ipv4("127.9.9.9")}};
    if (auto own = interfaceAddress()) cases.push_back({"an interface address", *own});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runningServer server{launchOptions{.kind = GetParam()}};
        auto logBefore = server->logText();
        // host, join with a code, RPING and a plain payload: none may be answered or logged.
        for (auto request : {"host", "RPING x", "join ABCDEF", "payload"})
            ASSERT_TRUE(sendForged(c.source, server.port, server.port, request));
        expectServing(server);
        EXPECT_EQ(server->logText(), logBefore);
        EXPECT_EQ(server->stdoutText(), logBefore);
        EXPECT_TRUE(server->running());
    }
}

TEST_P(loopGuard, theSameAddressOnAnotherPortIsServed) {
    if (!canForge()) GTEST_SKIP() << "forging a source needs a raw socket (root or CAP_NET_RAW)";
    runningServer server{launchOptions{.kind = GetParam()}};
    // A listener on the forged source, so the answer can be seen.
    udpPeer listener;
    ASSERT_TRUE(sendForged(ipv4("127.0.0.1"), listener.localPort(), server.port, "RPING forged"));
    EXPECT_EQ(listener.receive(), "RPONG forged");
}

}  // namespace
}  // namespace quon::testing
