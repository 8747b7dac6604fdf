/*
 * Plays hosts, guests and strangers over real UDP sockets against a running server and checks what
 * each peer receives, what the log says and what the statistics count. A session starts with
 * "host", which brings back a code of six characters; another peer sends that code with join or
 * rjoin, and from then on other datagrams pass between the two. Every test gets a fresh server
 * from the fixture, so sessions, log lines and counters start from nothing. Many checks rely on
 * datagrams being handled in order: an answer to a later ping shows that what was sent before it
 * has been dealt with.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "quon/peerAddress.h"
#include "relay/relayServer.h"
#include "relay/statsLayout.h"
#include "tests/integration/serverKinds.h"
#include "tests/support/serverProcess.h"

namespace quon::testing {
namespace {

// Builds the form in which the log names a peer: the address, a bar and the port, each byte as two
// hex digits. For ::1 and port 80 the text "::1|80" becomes 3a3a317c3830.
std::string keyOf(const std::string& ip, int port) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : ip + "|" + std::to_string(port)) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

struct relayTest : ::testing::TestWithParam<serverKind> {
    runningServer server{launchOptions{.kind = GetParam()}};
};

INSTANTIATE_TEST_SUITE_P(servers, relayTest, everyServerKind, serverKindName);

TEST_P(relayTest, pingIsAnsweredByteForByteOnBothFamilies) {
    for (int family : {AF_INET, AF_INET6}) {
        udpPeer peer{family};
        // Holds control bytes and one that is not valid UTF-8, so any cleaning or re-encoding of
        // the argument would show.
        std::string argument = "\x01\xff tail\x7f";
        peer.send("RPING " + argument, server.port);
        EXPECT_EQ(peer.receive(), "RPONG " + argument);
        // A leading space, a bar as separator and a trailing line end are all accepted, and none
        // of them comes back in the answer.
        peer.send(" RPING|42\r\n", server.port);
        EXPECT_EQ(peer.receive(), "RPONG 42");
    }
    EXPECT_EQ(server->stdoutText().find("RPONG"), std::string::npos);
}

TEST_P(relayTest, aDatagramOfExactly2048BytesIsHandledWholeAndALongerOneNever) {
    udpPeer peer;
    // The command and its space take 6 bytes, and 6 + 2042 = 2048. RPONG is as long as RPING, so
    // the answer has the same size.
    std::string fits = "RPING " + std::string(2042, 'a');
    peer.send(fits, server.port);
    auto answer = peer.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->size(), 2048u);

    for (std::size_t size : {2049, 4096, 65507}) {
        peer.send("RPING " + std::string(size - 6, 'b'), server.port);  // a prefix would be answered
        // The first answer read must be the one to this ping; an answer to the long datagram would
        // arrive before it.
        peer.send("RPING next", server.port);
        EXPECT_EQ(peer.receive(), "RPONG next");
    }
    auto log = server->logText();
    std::size_t errors = 0;
    for (auto at = log.find(": udp recv error: "); at != std::string::npos; at = log.find(": udp recv error: ", at + 1))
        ++errors;
    EXPECT_EQ(errors, 3u);
    EXPECT_EQ(log.find("bbbb"), std::string::npos);
}

// Host and guest on the given families go through the whole protocol and relay both ways.
void relayBetween(runningServer& server, int hostFamily, int guestFamily) {
    udpPeer host{hostFamily}, guest{guestFamily};
    host.send("host", server.port);
    auto code = host.receive();
    ASSERT_TRUE(code);
    ASSERT_EQ(code->size(), 6u);
    std::string hostIP = hostFamily == AF_INET ? "127.0.0.1" : "::1";
    std::string guestIP = guestFamily == AF_INET ? "127.0.0.1" : "::1";
    // IPv4 peers arrive mapped on the dual-stack socket and are still known by their IPv4 address.
    EXPECT_TRUE(server->waitForLog(*code + ": " + keyOf(hostIP, host.localPort()) + " assigned to P1\n"));

    guest.send("join " + *code, server.port);
    EXPECT_EQ(guest.receive(), "START");
    EXPECT_TRUE(server->waitForLog(*code + ": " + keyOf(guestIP, guest.localPort()) + " assigned to P2\n"));
    std::string binary;
    for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
    // The payloads are every byte value, a line end that must survive here though a ping loses it,
    // an empty datagram that must arrive as an empty one, and the largest size handled.
    for (const std::string& payload : {binary, std::string{"hello\r\n"}, std::string{}, std::string(2048, 'z')}) {
        guest.send(payload, server.port);
        EXPECT_EQ(host.receive(), payload);
        host.send(payload, server.port);
        EXPECT_EQ(guest.receive(), payload);
    }
}

TEST_P(relayTest, hostAndGuestRelayOverIPv4IPv6AndMixed) {
    // All three pairs use the same server, which stays below its limit of eight sessions even if
    // none of them ends.
    relayBetween(server, AF_INET, AF_INET);
    relayBetween(server, AF_INET6, AF_INET6);
    relayBetween(server, AF_INET, AF_INET6);
}

TEST_P(relayTest, rjoinTellsEachPeerTheOthersRealAddress) {
    for (auto [hostFamily, guestFamily] : {std::pair{AF_INET, AF_INET6}, std::pair{AF_INET6, AF_INET}}) {
        udpPeer host{hostFamily}, guest{guestFamily};
        host.send("host", server.port);
        auto code = host.receive();
        ASSERT_TRUE(code);
        guest.send("rjoin " + *code, server.port);
        auto toGuest = guest.receive(), toHost = host.receive();
        // Both answers are needed before going on, as each is dereferenced below.
        ASSERT_TRUE(toGuest && toHost);
        std::string hostIP = hostFamily == AF_INET ? "127.0.0.1" : "::1";
        std::string guestIP = guestFamily == AF_INET ? "127.0.0.1" : "::1";
        std::string hostPrefix = "OPPADDR " + hostIP + ":" + std::to_string(host.localPort()) + ":";
        std::string guestPrefix = "OPPADDR " + guestIP + ":" + std::to_string(guest.localPort()) + ":";
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        ASSERT_EQ(toGuest->rfind(hostPrefix, 0), 0u) << *toGuest;
        ASSERT_EQ(toHost->rfind(guestPrefix, 0), 0u) << *toHost;
        auto id = toGuest->substr(hostPrefix.size());
        // Both peers must be given the same id. It has 15 characters: ten, a dash at index 10,
        // then four.
        EXPECT_EQ(toHost->substr(guestPrefix.size()), id);
        EXPECT_EQ(id.size(), 15u);
        EXPECT_EQ(id[10], '-');

        // The log puts an IPv6 address in brackets, as in [::1]:5000, while OPPADDR carries it
        // bare, as in ::1:5000.
        auto bracket = [](const std::string& ip) { return ip == "::1" ? "[::1]" : ip; };
        EXPECT_TRUE(server->waitForLog(*code + " GUEST: " + bracket(guestIP) + ":" + std::to_string(guest.localPort()) +
                                       "\n"));
        // Looked up once without waiting, which relies on the HOST line being written no later
        // than the GUEST line awaited above.
        EXPECT_NE(server->logText().find(*code + " HOST: " + bracket(hostIP) + ":" + std::to_string(host.localPort())),
                  std::string::npos);
        guest.send("through", server.port);
        EXPECT_EQ(host.receive(), "through");
    }
}

TEST_P(relayTest, aClosedPartnerDoesNotDisturbTheLoop) {
    udpPeer host, guest;
    host.send("host", server.port);
    auto code = host.receive();
    ASSERT_TRUE(code);
    guest.send("join " + *code, server.port);
    ASSERT_EQ(guest.receive(), "START");
    guest.close();  // relayed datagrams now bring back port-unreachable reports
    for (int i = 0; i < 20; ++i) host.send("to nobody", server.port);
    host.send("RPING alive", server.port);
    // This must be the first thing the host receives: the failed deliveries are not reported to
    // it.
    EXPECT_EQ(host.receive(), "RPONG alive");
    EXPECT_EQ(server->logText().find("udp recv error"), std::string::npos);
}

// Stops the server until the end of the scope, so that what is sent meanwhile
// waits in its socket and is taken in batches.
struct pausedServer {
    // SIGSTOP takes effect some time after kill returns, so the state is polled for up to 400
    // times 5 ms, two seconds. The constructor can give up without an error; the user has to check
    // stopped() before relying on the pause.
    explicit pausedServer(pid_t serverPid) : pid(serverPid) {
        ::kill(pid, SIGSTOP);
        for (int i = 0; i < 400 && !stopped(); ++i) std::this_thread::sleep_for(5ms);
    }
    // A copy would wake the server when destroyed, while the original still counts on the pause.
    pausedServer(const pausedServer&) = delete;
    ~pausedServer() { ::kill(pid, SIGCONT); }
    bool stopped() const {
        auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        // The state letter follows the command name, which stands in parentheses and may itself
        // contain spaces or parentheses, hence the search for the last one. In "42 (x) T 1" it is
        // at index 5 and the T at 7. An empty text, as for a process that is gone, counts as not
        // stopped.
        auto end = stat.rfind(')');
        return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'T';
    }
    pid_t pid;
};

// A burst that waits in the socket, longer than a batch, mixed of payloads,
// pings, a datagram too long and a stranger's join: every payload reaches the
// guest in order, every answer its asker in order, and only the long one is
// lost, with its one log line.
TEST_P(relayTest, aBurstWaitingInTheSocketIsHandledWholeAndInOrder) {
    udpPeer host, guest, stranger;
    host.send("host", server.port);
    auto code = host.receive();
    ASSERT_TRUE(code);
    guest.send("join " + *code, server.port);
    ASSERT_EQ(guest.receive(), "START");

    constexpr int payloads = 100;
    std::vector<std::string> expectedAtGuest, expectedAtHost;
    {
        // The inner scope ends the pause before anything is read; a server still stopped would
        // answer nobody.
        pausedServer paused{server->pid};
        ASSERT_TRUE(paused.stopped());
        for (int i = 0; i < payloads; ++i) {
            std::string payload = "payload " + std::to_string(i);
            host.send(payload, server.port);
            expectedAtGuest.push_back(payload);
            // True for 9, 19 and so on up to 99: ten pings, each queued right after a payload from
            // the same socket.
            if (i % 10 == 9) {
                host.send("RPING " + std::to_string(i), server.port);
                expectedAtHost.push_back("RPONG " + std::to_string(i));
            }
            // One byte more than the receive buffer holds, placed amid the payloads so that a
            // neighbour lost along with it would show.
            if (i == 40) host.send(std::string(receiveBufferSize + 1, 'x'), server.port);
            if (i == 70) stranger.send("join NOPE", server.port);
        }
    }
    std::vector<std::string> atGuest, atHost;
    for (int i = 0; i < payloads; ++i) {
        auto got = guest.receive();
        // Stops at the first silence instead of waiting out the timeout for every missing payload;
        // the comparison below then shows what did arrive.
        if (!got) break;
        atGuest.push_back(*got);
    }
    for (std::size_t i = 0; i < expectedAtHost.size(); ++i) {
        auto got = host.receive();
        if (!got) break;
        atHost.push_back(*got);
    }
    EXPECT_EQ(atGuest, expectedAtGuest);
    EXPECT_EQ(atHost, expectedAtHost);
    EXPECT_EQ(stranger.receive(), "NOKEY");
    EXPECT_EQ(guest.receive(100ms), std::nullopt);  // nothing twice, nothing extra
    EXPECT_TRUE(server->waitForLog("No host assigned to join|NOPE\n"));
    auto log = server->logText();
    auto at = log.find(": udp recv error: ");
    EXPECT_NE(at, std::string::npos);
    // There must be no second error line. If there was no first one, at + 1 wraps around to 0 and
    // the search simply runs again from the start.
    EXPECT_EQ(log.find(": udp recv error: ", at + 1), std::string::npos);
}

// Reads the instance's relay.stats as quon-relay-stats does, without its lock check.
std::optional<statsBlock> statsOf(const fs::path& directory) {
    auto bytes = readFile(directory / statsFileName);
    // A file of any other size cannot be the block, and copying from a shorter one would read past
    // its end.
    if (bytes.size() != sizeof(statsBlock)) return std::nullopt;
    statsBlock block;
    // Copied rather than cast, since the string's bytes need not be aligned for the block.
    std::memcpy(&block, bytes.data(), sizeof block);
    return block;
}

TEST_P(relayTest, eightSessionsThenMaxcnCountedInTheInstancesOwnStatistics) {
    std::vector<std::unique_ptr<udpPeer>> hosts;
    for (int i = 0; i < 8; ++i) {
        // Kept open until the end, so that no two hosts can share a port and look like one peer to
        // the server.
        hosts.push_back(std::make_unique<udpPeer>());
        hosts.back()->send("host", server.port);
        auto code = hosts.back()->receive();
        ASSERT_TRUE(code);
        EXPECT_EQ(code->size(), 6u) << *code;
    }
    udpPeer ninth;
    ninth.send("host", server.port);
    EXPECT_EQ(ninth.receive(), "MAXCN:8");
    EXPECT_TRUE(server->waitForLog(keyOf("127.0.0.1", ninth.localPort()) + ": Max Active Sessions Hit (8)\n"));

    auto stats = statsOf(server->logDir());
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->magic, statsMagic);
    EXPECT_EQ(stats->port, server.port);
    EXPECT_EQ(stats->pid, server->pid);
    // The refused request counts as well: 8 + 1 = 9.
    EXPECT_EQ(stats->requestsHost, 9u);
    EXPECT_EQ(stats->refusedMaxcn, 1u);
    // A refusal is also an answer. The number of pings depends on how long the start took, so it
    // is read from the block instead of being fixed here.
    EXPECT_EQ(stats->datagramsAnswered, 9u + stats->requestsPing);
    EXPECT_EQ(stats->datagramsReceived, 9u + stats->requestsPing);  // and the start's RPINGs
    // One listening line, eight assignments to P1 and one refusal make 10; pings add none.
    EXPECT_EQ(stats->logLines, 1u + 8u + 1u);
}

}  // namespace
}  // namespace quon::testing
