// The server under hostile surroundings: a log file it cannot use, a console
// that is gone or full, datagrams too long to take, sends the system refuses.
// Each case expects its line in the right place and a server that still
// answers. Cases already covered elsewhere: relay.log as a directory and a
// port taken on either family (commandLineTest), a closed partner (relayTest).

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>

#include <gtest/gtest.h>

#include "tests/integration/forgedDatagram.h"
#include "tests/integration/serverKinds.h"
#include "tests/support/serverProcess.h"

namespace quon::testing {
namespace {

// A refused join gives one log line and an answer: the cheapest full event.
void expectEventAnswered(int port) {
    udpPeer peer;
    peer.send("join NOPE", port);
    EXPECT_EQ(peer.receive(), "NOKEY");
}

std::regex stamped(const std::string& message) {
    return std::regex{R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ: )" + message + "\n"};
}

struct faultInjection : ::testing::TestWithParam<serverKind> {};

INSTANTIATE_TEST_SUITE_P(servers, faultInjection, everyServerKind, serverKindName);

TEST_P(faultInjection, aLogFileThatCannotBeUsedLeavesServingAndTheConsoleIntact) {
    const std::string event = R"(No host assigned to join\|NOPE)";
    struct {
        std::string name;
        std::function<bool(const fs::path&)> prepare;  // false: cannot be made here, the case is skipped
        bool unprivileged;
        std::string afterEachLine;  // on standard output, right after each event line
    } cases[] = {
        {"unwritable file",
         [](const fs::path& dir) {
             std::ofstream{dir / "relay.log"} << "kept\n";
             fs::permissions(dir / "relay.log", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
             return true;
         },
         true, "log open error: open relay.log: Permission denied\n"},
        // Opened without blocking: with no reader the open fails instead of hanging.
        {"FIFO without a reader",
         [](const fs::path& dir) {
             EXPECT_EQ(::mkfifo((dir / "relay.log").c_str(), 0644), 0);
             return true;
         },
         false, "log open error: open relay.log: No such device or address\n"},
        // Never followed: another user who can write the directory would make
        // the server append peers' text to a file of its choosing.
        {"link planted to another file",
         [](const fs::path& dir) {
             std::ofstream{dir / "victim"} << "kept\n";
             fs::create_symlink(dir / "victim", dir / "relay.log");
             return true;
         },
         false, "log open error: open relay.log: Too many levels of symbolic links\n"},
        // Opens, then every write fails: ignored, so no line at all. A device
        // node like /dev/full needs the right to make one.
        {"device that takes no writes",
         [](const fs::path& dir) { return ::mknod((dir / "relay.log").c_str(), S_IFCHR | 0644, ::makedev(1, 7)) == 0; },
         false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scratchDir scratch;
        auto dir = scratch.path();
        // The unprivileged server must reach its working directory.
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
        bool made = true;
        launchOptions options{.unprivileged = c.unprivileged,
                              .kind = GetParam(),
                              .prepare = [&](const fs::path& logDir) { made = c.prepare(logDir); }};
        if (c.unprivileged) {
            serverProcess probe{{}, dir, options};  // no argument: the usage line, if it can run at all
            if (probe.wait().status == launchFailed)
                GTEST_SKIP() << "cannot run the server as nobody here (no such user, or the binary is out of its reach)";
        }
        runningServer server{dir, options};
        if (!made) {
            std::cout << c.name << ": cannot be made here, skipped\n";
            continue;
        }
        auto logDir = server->logDir();
        expectEventAnswered(server.port);
        expectEventAnswered(server.port);  // serving goes on after the failed line
        server->kill();

        auto out = server->stdoutText();
        std::string after = std::regex_replace(c.afterEachLine, std::regex{R"([.()|\\])"}, R"(\$&)");
        // The unprivileged server cannot make relay.stats in a directory it
        // does not own either, and says so once, right after it listens.
        std::string statistics = c.unprivileged ? R"(\S+: statistics unavailable: [^\n]+\n)" + after : "";
        std::regex expected{R"(\S+: Listening on \d+\n)" + after + statistics + R"((\S+: )" + event + "\n" + after +
                            "){2}"};
        EXPECT_TRUE(std::regex_match(out, expected)) << out;
        EXPECT_EQ(server->stderrText(), "");
        if (c.unprivileged) {
            EXPECT_EQ(server->logText(), "kept\n");
        }
        if (fs::exists(logDir / "victim")) {
            std::ifstream victim{logDir / "victim"};
            std::string text{std::istreambuf_iterator<char>{victim}, {}};
            EXPECT_EQ(text, "kept\n");
        }
    }
}

TEST_P(faultInjection, aConsoleThatIsClosedFullOrUnreadDoesNotStopTheServer) {
    struct {
        const char* name;
        consoleMode mode;
    } cases[] = {
        {"closed", consoleMode::closed},
        {"/dev/full", consoleMode::devFull},
        {"pipe whose reader is gone", consoleMode::pipeWithoutReader},  // SIGPIPE must not end it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runningServer server{launchOptions{.console = c.mode, .kind = GetParam()}};
        expectEventAnswered(server.port);
        expectEventAnswered(server.port);
        EXPECT_TRUE(server->running());
        // The log file still gets every line.
        auto log = server->logText();
        EXPECT_TRUE(std::regex_search(log, stamped(R"(Listening on \d+)"))) << log;
        auto eventLine = stamped(R"(No host assigned to join\|NOPE)");
        auto events = std::distance(std::sregex_iterator(log.begin(), log.end(), eventLine), std::sregex_iterator());
        EXPECT_EQ(events, 2) << log;
        EXPECT_EQ(server->stderrText(), "");
    }
}

// A console pipe that is never read fills after some 64 KiB; the server drops
// lines from it instead of blocking, and relay.log keeps every line.
TEST_P(faultInjection, aConsoleThatIsNeverReadLosesLinesButNeverStopsTheServer) {
    runningServer server{launchOptions{.console = consoleMode::pipeUnread, .kind = GetParam()}};
    udpPeer peer;
    constexpr int events = 1500;  // about 200 KB of log lines
    const std::string code(100, 'Q');
    for (int i = 0; i < events; ++i) {
        peer.send("join " + code, server.port);
        ASSERT_EQ(peer.receive(), "NOKEY") << "no answer after " << i << " log lines";
    }
    peer.send("RPING still", server.port);
    EXPECT_EQ(peer.receive(), "RPONG still");
    auto log = server->logText();
    auto eventLine = stamped("No host assigned to join\\|" + std::string(64, 'Q') + "\\.\\.\\.\\(100 bytes\\)");
    EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), eventLine), std::sregex_iterator()), events);
}

TEST_P(faultInjection, everyOversizedDatagramIsOneReceiveErrorAndNeverHandled) {
    runningServer server{launchOptions{.kind = GetParam()}};
    struct {
        int family;
        std::size_t size;
    } cases[] = {
        {AF_INET, 2049}, {AF_INET, 4096}, {AF_INET, 65507},  // the largest IPv4 payload
        {AF_INET6, 2049}, {AF_INET6, 65527},                  // the largest IPv6 payload without jumbograms
    };
    int expectedErrors = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        udpPeer peer{c.family};
        int large = 1 << 20;
        ::setsockopt(peer.fd, SOL_SOCKET, SO_SNDBUF, &large, sizeof large);
        // Would be answered with its whole argument if any part were handled.
        peer.send("RPING " + std::string(c.size - 6, 'x'), server.port);
        ++expectedErrors;
        peer.send("RPING next", server.port);
        EXPECT_EQ(peer.receive(), "RPONG next");
        auto log = server->logText();
        auto errors = std::count(log.begin(), log.end(), '\n') - 1;  // all but "Listening on"
        EXPECT_EQ(errors, expectedErrors) << log;
    }
    auto log = server->logText();
    std::regex errorLine{R"(\S+: udp recv error: [^\n]+\n)"};
    EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), errorLine), std::sregex_iterator()),
              expectedErrors)
        << log;
    EXPECT_EQ(log, server->stdoutText());
}

// No real peer sends from port 0, and the system refuses to send to it; a
// forged source is the way to make the server try.
TEST_P(faultInjection, aSendTheSystemRefusesIsLoggedAndServingGoesOn) {
    if (!canForge()) GTEST_SKIP() << "forging a source needs a raw socket (root or CAP_NET_RAW)";
    runningServer server{launchOptions{.kind = GetParam()}};
    struct {
        const char* request;
        const char* lineBefore;  // the handler's own line, written before it sends
    } cases[] = {
        {"RPING refused", nullptr},
        {"host", "assigned to P1"},
        {"join NOPE", "No host assigned to join|NOPE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto before = server->logText().size();
        ASSERT_TRUE(sendForged(ipv4("127.0.0.1"), 0, server.port, c.request));
        udpPeer peer;
        peer.send("RPING after", server.port);
        EXPECT_EQ(peer.receive(), "RPONG after");
        auto added = server->logText().substr(before);
        std::string sendError = R"(\S+: udp send error to 127\.0\.0\.1:0: Invalid argument\n)";
        std::string handlerLine =
            c.lineBefore ? R"(\S+: [^\n]*)" + std::regex_replace(std::string{c.lineBefore}, std::regex{R"(\|)"}, R"(\|)") +
                               "\n"
                         : "";
        EXPECT_TRUE(std::regex_match(added, std::regex{handlerLine + sendError})) << added;
    }
    EXPECT_EQ(server->logText(), server->stdoutText());
    EXPECT_EQ(server->stderrText(), "");
}

}  // namespace
}  // namespace quon::testing
