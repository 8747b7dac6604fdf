/*
 * Runs the relay as a separate process and checks what can be seen from outside: exit status,
 * standard output, standard error, replies and relay.log. The commandLine tests pass arguments to
 * a process started in a scratch directory, while the eventLog tests run once per server kind and
 * may prepare the log's directory before the start. Where a test needs a logged event, it sends a
 * datagram and waits for the reply before it looks at the output.
 */
#include <gtest/gtest.h>

#include <regex>

#include "tests/integration/serverKinds.h"
#include "tests/support/serverProcess.h"

namespace quon::testing {
namespace {

TEST(commandLine, refusesBadUseWithoutTouchingTheLog) {
    // 65536 is one past the highest port and the long row of nines does not fit 64 bits, so a
    // number out of range and one that overflows must end in the same message.
    struct {
        std::vector<std::string> arguments;
        std::string err;
    } cases[] = {
        {{}, "usage: quon-relay <port>\n"},
        {{""}, "invalid port\n"},
        {{"0"}, "invalid port\n"},
        {{"-5"}, "invalid port\n"},
        {{"65536"}, "invalid port\n"},
        {{"99999999999999999999"}, "invalid port\n"},
        {{" 8000"}, "invalid port\n"},
        {{"8000 "}, "invalid port\n"},
        {{"8k"}, "invalid port\n"},
        {{"0x1F40"}, "invalid port\n"},
        {{"8_000"}, "invalid port\n"},
        {{"+-8000"}, "invalid port\n"},
        {{"x", "8000"}, "invalid port\n"},  // only the first argument counts
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.empty() ? "(none)" : "'" + c.arguments[0] + "'");
        // A new directory for each case, so that a log found at the end can only come from this
        // run.
        scratchDir dir;
        serverProcess process{c.arguments, dir.path()};
        auto outcome = process.wait();
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.err, c.err);
        EXPECT_EQ(outcome.out, "");
        EXPECT_FALSE(process.logExists());
    }
}

TEST(commandLine, acceptsSignsLeadingZerosAndIgnoresFurtherArguments) {
    // Nineteen zeros before a five-digit port make 24 digits, more than the largest 64-bit number
    // has, yet the value is still a port: length alone must not count as overflow.
    for (std::string form : {"+", "00", "0000000000000000000"}) {
        int port = freeUdpPort().value();
        scratchDir dir;
        serverProcess process{{form + std::to_string(port), "extra"}, dir.path()};
        SCOPED_TRACE(form);
        // Wait before sending: a datagram to a port not yet bound is lost, and nothing here sends
        // it again.
        EXPECT_TRUE(process.waitForOutput("Listening on " + std::to_string(port) + "\n"));
        udpPeer peer;
        peer.send("RPING", port);
        EXPECT_EQ(peer.receive(), "RPONG ");
        EXPECT_EQ(process.stderrText(), "");
    }
}

TEST(commandLine, aTakenPortFailsOnStandardErrorOnly) {
    // A holder on IPv4 alone blocks the server only if the server's own socket covers IPv4 too, so
    // the second round checks that as well.
    for (int family : {AF_INET6, AF_INET}) {
        int holder = ::socket(family, SOCK_DGRAM, 0);
        int port = freeUdpPort().value();
        if (family == AF_INET6) {
            sockaddr_in6 any{};
            any.sin6_family = AF_INET6;
            any.sin6_addr = in6addr_any;
            any.sin6_port = htons(static_cast<std::uint16_t>(port));
            ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
        } else {
            // sin_addr stays zero, which is INADDR_ANY, the counterpart of in6addr_any above.
            sockaddr_in any{};
            any.sin_family = AF_INET;
            any.sin_port = htons(static_cast<std::uint16_t>(port));
            ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
        }
        scratchDir dir;
        serverProcess process{{std::to_string(port)}, dir.path()};
        // The holder stays open until the process has ended; closed sooner, it could let the bind
        // succeed.
        auto outcome = process.wait();
        ::close(holder);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.err, "relay failed: listen udp :" + std::to_string(port) + ": bind: Address already in use\n");
        EXPECT_EQ(outcome.out, "");
        EXPECT_FALSE(process.logExists());
    }
}

struct eventLog : ::testing::TestWithParam<serverKind> {};

INSTANTIATE_TEST_SUITE_P(servers, eventLog, everyServerKind, serverKindName);

TEST_P(eventLog, firstLineIsStampedAndInBothPlaces) {
    runningServer server{launchOptions{.kind = GetParam()}};
    ASSERT_TRUE(server->waitForLog("Listening on"));  // the console gets the line first
    auto out = server->stdoutText();
    std::regex line{R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ: Listening on \d+\n$)"};
    EXPECT_TRUE(std::regex_match(out, line)) << out;
    EXPECT_EQ(server->logText(), out);
    EXPECT_EQ(server->stderrText(), "");

    struct stat info{};
    ASSERT_EQ(::stat((server->logDir() / "relay.log").c_str(), &info), 0);
    // umask can only be read by setting it, so the lambda sets 0 and at once puts the old mask
    // back. A mask of 022 leaves 0644, one of 077 leaves 0600.
    EXPECT_EQ(info.st_mode & 0777, 0644 & ~[] { auto m = ::umask(0); ::umask(m); return m; }());
}

TEST_P(eventLog, appendsToAnExistingLogAndSurvivesAKill) {
    auto earlierRun = [](const fs::path& dir) { std::ofstream{dir / "relay.log"} << "earlier run\n"; };
    runningServer server{launchOptions{.kind = GetParam(), .prepare = earlierRun}};
    udpPeer peer;
    peer.send("join NOPE", server.port);
    EXPECT_EQ(peer.receive(), "NOKEY");
    server->kill();
    // Read only after the kill, so the lines found cannot depend on an orderly shutdown.
    auto log = server->logText();
    // Searching backwards from position 0 can match only at the very start, so this fails if the
    // old text was cut off or overwritten.
    EXPECT_EQ(log.rfind("earlier run\n", 0), 0u);
    EXPECT_NE(log.find("Listening on"), std::string::npos);
    EXPECT_NE(log.find(": No host assigned to join|NOPE\n"), std::string::npos);
    EXPECT_EQ(log.substr(std::string{"earlier run\n"}.size()), server->stdoutText());
}

TEST_P(eventLog, aLogThatCannotBeOpenedIsReportedOnStandardOutputAndServingGoesOn) {
    // A directory under the log's name makes opening it for writing fail even for root, which
    // permission bits would not.
    auto blocked = [](const fs::path& dir) { fs::create_directory(dir / "relay.log"); };
    runningServer server{launchOptions{.kind = GetParam(), .prepare = blocked}};
    udpPeer peer;
    peer.send("join NOPE", server.port);
    EXPECT_EQ(peer.receive(), "NOKEY");
    // The reply alone does not prove that the second error has been printed.
    ASSERT_TRUE(server->waitForOutput("NOPE\nlog open error: "));
    // Each of the two events is followed by its own error, so the log is tried again for each
    // line.
    std::regex lines{R"(^\S+: Listening on \d+\nlog open error: [^\n]+\n\S+: No host assigned to join\|NOPE\nlog open error: [^\n]+\n$)"};
    auto out = server->stdoutText();
    EXPECT_TRUE(std::regex_match(out, lines)) << out;
    EXPECT_TRUE(fs::is_directory(server->logDir() / "relay.log"));
}

}  // namespace
}  // namespace quon::testing
