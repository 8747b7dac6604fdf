// quon-peer against the built quon-relay over loopback.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "quon/endpoint.h"
#include "quon/udpSocket.h"
#include "tests/support/peerTool.h"
#include "tests/support/serverProcess.h"

namespace quon::client {
namespace {

using namespace std::chrono_literals;
using quon::testing::childProcess;
using quon::testing::freeUdpPort;
using quon::testing::peerBinary;
using quon::testing::peerTool;
using quon::testing::runningServer;

// Cuts the share code out of the host's error output, from the marker to the end of that line, or
// returns an empty string if the marker is absent. Callers first wait for "waiting for a partner",
// since the output grows while the tool runs and an earlier look could find no code or half of
// one.
std::string codeFrom(const childProcess& host) {
    const std::string marker = "match code: ";
    auto at = host.errors().find(marker);
    if (at == std::string::npos) return "";
    auto start = at + marker.size();
    return host.errors().substr(start, host.errors().find('\n', start) - start);
}

TEST(quonPeerTool, pipesLinesBothWays) {
    struct {
        const char* name;
        std::string ip;
        bool direct;
        bool reliable = false;
    } cases[] = {
        {"IPv4", "127.0.0.1", false},
        {"IPv6", "[::1]", false},
        {"IPv4, --direct", "127.0.0.1", true},
        {"IPv6, --direct", "[::1]", true},
        {"IPv4, --reliable", "127.0.0.1", false, true},
        {"IPv6, --direct --reliable", "[::1]", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto relay = runningServer::start();
        ASSERT_TRUE(relay.ok()) << relay.error().text;
        std::string server = c.ip + ":" + std::to_string(relay.value()->port);

        std::vector<std::string> hostArgs{"host", server, "--linger", "1"};
        if (c.reliable) hostArgs.push_back("--reliable");
        auto host = peerTool(hostArgs);
        ASSERT_TRUE(host);
        ASSERT_TRUE(host->waitForError("waiting for a partner", 10s)) << host->errors();
        std::string code = codeFrom(*host);
        ASSERT_EQ(code.size(), 15u);
        ASSERT_EQ(code[6], '-');
        // Typed the way people pass codes on: small letters, other dashes.
        std::string typed = code.substr(0, 3) + "-" + code.substr(3, 3) + "-" + code.substr(7);
        for (char& ch : typed) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::vector<std::string> joinArgs{"join", server, typed, "--linger", "1"};
        if (c.direct) joinArgs.push_back("--direct");
        if (c.reliable) joinArgs.push_back("--reliable");
        auto guest = peerTool(joinArgs);
        ASSERT_TRUE(guest);

        ASSERT_TRUE(guest->waitForError("connected to the partner", 10s)) << guest->errors();
        ASSERT_TRUE(host->waitForError("connected to the partner", 10s)) << host->errors();
        if (c.direct) {
            EXPECT_TRUE(guest->waitForError("switched to the direct path", 10s)) << guest->errors();
            EXPECT_TRUE(host->waitForError("switched to the direct path", 10s)) << host->errors();
        }
        ASSERT_TRUE(host->write("from the host\nhost is away\n"));
        ASSERT_TRUE(guest->write("from the guest\n"));
        EXPECT_TRUE(guest->waitForOutput("from the host\nhost is away\n", 10s)) << guest->output();
        EXPECT_TRUE(host->waitForOutput("from the guest\n", 10s)) << host->output();
        // "host is away" was data, not a request: the session still carries.
        ASSERT_TRUE(guest->write("still here\n"));
        EXPECT_TRUE(host->waitForOutput("still here\n", 10s)) << host->output();

        host->closeInput();
        guest->closeInput();
        EXPECT_EQ(host->waitExit(10s), 0) << host->errors();
        EXPECT_EQ(guest->waitExit(10s), 0) << guest->errors();
        // Both summed up the session: the transport's figures, then what arrived.
        EXPECT_NE(host->errors().find("statistics: round trip"), std::string::npos) << host->errors();
        EXPECT_NE(guest->errors().find(c.reliable ? "received 2 messages from the partner: 0 lost, 0 out of order"
                                                  : "received 2 data frames from the partner: 0 lost, 0 out of order"),
                  std::string::npos)
            << guest->errors();
    }
}

// With --reliable the partner's output is exactly the input, byte for byte:
// many short lines, a line of 300 kB in one message and one of 1.2 MiB in
// two (1 MiB is the largest message), all in order. The statistics come on
// SIGUSR1 and at the end; the host exits once everything was acknowledged
// and its linger is over, and the guest, told bye, exits 0 too.
TEST(quonPeerTool, reliableLinesArriveWholeAndInOrderAndStatisticsComeOnRequest) {
    auto relay = runningServer::start();
    ASSERT_TRUE(relay.ok()) << relay.error().text;
    std::string server = "127.0.0.1:" + std::to_string(relay.value()->port);
    auto host = peerTool({"host", server, "--reliable", "--linger", "0.5"});
    ASSERT_TRUE(host);
    ASSERT_TRUE(host->waitForError("waiting for a partner", 10s)) << host->errors();
    auto guest = peerTool({"join", server, codeFrom(*host), "--reliable"});
    ASSERT_TRUE(guest);
    ASSERT_TRUE(host->waitForError("connected to the partner", 10s)) << host->errors();
    ASSERT_TRUE(guest->waitForError("connected to the partner", 10s)) << guest->errors();

    std::string sent;
    for (int i = 0; i < 300; ++i) sent += "line " + std::to_string(i) + "\n";
    sent += std::string(300000, 'm') + "\n";
    sent += std::string(1200000, 'g') + "\n";
    sent += "last\n";
    ASSERT_TRUE(host->write(sent));
    ASSERT_TRUE(guest->waitForOutput("last\n", 30s)) << guest->errors();
    EXPECT_EQ(guest->output().size(), sent.size());
    EXPECT_TRUE(guest->output() == sent) << "the guest's output differs from the host's input";

    guest->signal(SIGUSR1);
    EXPECT_TRUE(guest->waitForError("statistics: round trip", 10s)) << guest->errors();
    EXPECT_TRUE(guest->waitForError("retransmissions", 1s)) << guest->errors();
    EXPECT_TRUE(guest->waitForError("congestion window", 1s)) << guest->errors();

    host->closeInput();
    EXPECT_EQ(host->waitExit(40s), 0) << host->errors();
    EXPECT_EQ(guest->waitExit(10s), 0) << guest->errors();
    EXPECT_NE(host->errors().find("statistics: round trip"), std::string::npos) << host->errors();
    // 300 short lines, the 300 kB one, the long one in two, the last.
    EXPECT_NE(guest->errors().find("received 304 messages from the partner: 0 lost, 0 out of order"),
              std::string::npos)
        << guest->errors();
}

// A file of 12 MB, three times what a session may hold unacknowledged: the
// host's sends are refused with the queue full, wait for room and go on,
// and the guest's output (a file: nothing slows it down) is the host's
// input. The input stays in its file meanwhile, 4 MiB read ahead at most.
TEST(quonPeerTool, aReliableFileLargerThanTheSendBufferWaitsForRoomAndArrivesWhole) {
    auto relay = runningServer::start();
    ASSERT_TRUE(relay.ok()) << relay.error().text;
    std::string server = "127.0.0.1:" + std::to_string(relay.value()->port);
    quon::testing::scratchDir dir;
    auto input = dir.path() / "input.txt", output = dir.path() / "output.txt";
    std::string sent;
    for (int i = 0; sent.size() < 12000000; ++i) sent += std::to_string(i) + ":" + std::string(40 + i % 160, 'q') + "\n";
    {
        std::ofstream file(input, std::ios::binary);
        file << sent;
    }
    auto host = childProcess::start({"sh", "-c", "exec \"$0\" host \"$1\" --reliable --linger 0.5 < \"$2\"",
                                     peerBinary(), server, input.string()});
    ASSERT_TRUE(host.ok()) << host.error().text;
    ASSERT_TRUE(host.value()->waitForError("waiting for a partner", 10s)) << host.value()->errors();
    auto guest = childProcess::start({"sh", "-c", "exec \"$0\" join \"$1\" \"$2\" --reliable > \"$3\"", peerBinary(),
                                      server, codeFrom(*host.value()), output.string()});
    ASSERT_TRUE(guest.ok()) << guest.error().text;
    EXPECT_EQ(host.value()->waitExit(60s), 0) << host.value()->errors();
    EXPECT_EQ(guest.value()->waitExit(10s), 0) << guest.value()->errors();
    std::ifstream file(output, std::ios::binary);
    std::string got{std::istreambuf_iterator<char>(file), {}};
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "the guest's output differs from the host's input";
    // Everything was acknowledged before the bye.
    EXPECT_NE(host.value()->errors().find("queued 0 messages (0 B)"), std::string::npos) << host.value()->errors();
}

TEST(quonPeerTool, refusalsAreClearErrorsWithNonZeroStatus) {
    auto relay = runningServer::start();
    ASSERT_TRUE(relay.ok()) << relay.error().text;
    std::string server = "127.0.0.1:" + std::to_string(relay.value()->port);
    auto unused = freeUdpPort();
    ASSERT_TRUE(unused.ok());
    std::string nobody = "127.0.0.1:" + std::to_string(unused.value());

    struct {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string errorHas;
    } cases[] = {
        {"unknown code", {"join", server, "ZZZ-ZZZ-ACDEFGHJ"}, 1, "NOKEY"},
        {"code with a letter no code has", {"join", server, "ACB234-ACDEFGHJ"}, 2, "\"B\""},
        {"the server's six characters alone", {"join", server, "ACD234"}, 2, "only the server's part"},
        {"no server", {"host", nobody}, 1, "no answer from the server"},
        {"no server to ping", {"ping", nobody, "-c", "2", "-i", "0.1", "-W", "0.3"}, 1, "no answer from the server"},
        {"bad endpoint", {"ping", "127.0.0.1"}, 2, "HOST:PORT"},
        {"IPv6 address without a port", {"ping", "::1"}, 2, "write [::1]:PORT"},
        {"no command", {}, 2, "missing command"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto tool = peerTool(c.args);
        ASSERT_TRUE(tool);
        EXPECT_EQ(tool->waitExit(20s), c.status) << tool->errors();
        EXPECT_NE(tool->errors().find(c.errorHas), std::string::npos) << tool->errors();
        bool hinted = tool->errors().find("try 'quon-peer --help'") != std::string::npos;
        EXPECT_EQ(hinted, c.status == 2) << tool->errors();
    }

    // A full server: eight sessions held by eight other sockets.
    std::vector<udpSocket> holders;
    auto serverAddress = resolveEndpoint(server).value();
    for (int i = 0; i < 8; ++i) {
        auto s = udpSocket::open(0, socketMode::nonBlocking);
        ASSERT_TRUE(s.ok());
        ASSERT_FALSE(s.value().sendTo("host", serverAddress));
        holders.push_back(std::move(s.value()));
    }
    auto host = peerTool({"host", server});
    ASSERT_TRUE(host);
    EXPECT_EQ(host->waitExit(20s), 1) << host->errors();
    EXPECT_NE(host->errors().find("MAXCN:8"), std::string::npos) << host->errors();
}

// join without a code takes it from the first line of standard input (its
// CR and spaces trimmed); the lines after it are the session's, and the
// code itself never goes to the partner.
TEST(quonPeerTool, aJoinTakesTheCodeFromTheFirstLineOfInput) {
    auto relay = runningServer::start();
    ASSERT_TRUE(relay.ok()) << relay.error().text;
    std::string server = "127.0.0.1:" + std::to_string(relay.value()->port);
    auto host = peerTool({"host", server, "--linger", "0.5"});
    ASSERT_TRUE(host);
    ASSERT_TRUE(host->waitForError("waiting for a partner", 10s)) << host->errors();
    auto guest = peerTool({"join", server, "--linger", "0.5"});
    ASSERT_TRUE(guest);
    // The code and the first line of the session in one write: the tool
    // must not swallow what follows the code's line.
    ASSERT_TRUE(guest->write(codeFrom(*host) + " \r\nfrom the guest\n"));
    ASSERT_TRUE(guest->waitForError("connected to the partner", 10s)) << guest->errors();
    ASSERT_TRUE(host->waitForError("connected to the partner", 10s)) << host->errors();
    ASSERT_TRUE(host->write("from the host\n"));
    EXPECT_TRUE(guest->waitForOutput("from the host\n", 10s)) << guest->output();
    EXPECT_TRUE(host->waitForOutput("from the guest\n", 10s)) << host->output();
    guest->closeInput();
    EXPECT_EQ(guest->waitExit(10s), 0) << guest->errors();
    EXPECT_EQ(host->waitExit(10s), 0) << host->errors();
    EXPECT_EQ(host->output(), "from the guest\n");
}

// A code given as arguments is zeroed in the process's own copy of them as
// soon as it is read: /proc/PID/cmdline, what ps shows, holds it no more,
// and the other arguments are still there. Given as two words, with a
// single server and with a pool of one.
TEST(quonPeerTool, theCodeLeavesTheCommandLineOnceRead) {
    auto relay = runningServer::start();
    ASSERT_TRUE(relay.ok()) << relay.error().text;
    std::string server = "127.0.0.1:" + std::to_string(relay.value()->port);
    for (std::vector<std::string> where : {std::vector<std::string>{server}, {"--pool", server}}) {
        SCOPED_TRACE(where.front());
        auto host = peerTool({"host", server, "--linger", "0.5"});
        ASSERT_TRUE(host);
        ASSERT_TRUE(host->waitForError("waiting for a partner", 10s)) << host->errors();
        std::string code = codeFrom(*host);
        ASSERT_EQ(code.size(), 15u);
        std::string relayPart = code.substr(0, 6), secret = code.substr(7);
        std::vector<std::string> args{"join"};
        args.insert(args.end(), where.begin(), where.end());
        args.insert(args.end(), {relayPart, secret, "--linger", "0.5"});
        auto guest = peerTool(args);
        ASSERT_TRUE(guest);
        ASSERT_TRUE(guest->waitForError("connected to the partner", 10s)) << guest->errors();
        std::string commandLine = quon::testing::readFile("/proc/" + std::to_string(guest->id()) + "/cmdline");
        EXPECT_NE(commandLine.find(std::string{"--linger"} + '\0' + "0.5"), std::string::npos);
        EXPECT_NE(commandLine.find(server), std::string::npos);
        EXPECT_EQ(commandLine.find(secret), std::string::npos) << "the secret is still on the command line";
        EXPECT_EQ(commandLine.find(relayPart), std::string::npos) << "the server's part is still on the command line";
        guest->closeInput();
        EXPECT_EQ(guest->waitExit(10s), 0) << guest->errors();
        EXPECT_EQ(host->waitExit(10s), 0) << host->errors();
    }
}

// What standard input gives in place of a code is bad use, said clearly,
// and nothing is sent to the server.
TEST(quonPeerTool, aCodeLineThatIsNoCodeIsBadUse) {
    auto unused = freeUdpPort();
    ASSERT_TRUE(unused.ok());
    std::string server = "127.0.0.1:" + std::to_string(unused.value());
    struct {
        const char* name;
        std::vector<std::string> where;
        std::string input;  // then the input ends
        std::string errorHas;
    } cases[] = {
        {"end of input", {server}, "", "standard input ended before its first line"},
        {"end of input, pool", {"--pool", server}, "", "standard input ended before its first line"},
        {"empty line", {server}, "\nACD234-ACDEFGHJ\n", "the first line of standard input is empty"},
        {"blanks", {server}, " \t \r\n", "the first line of standard input is empty"},
        {"a letter no code has", {server}, "ACB234-ACDEFGHJ\n", "the share code on standard input: "},
        {"the server's part alone", {server}, "ACD234\r\n", "only the server's part"},
        {"a pool's code for a pool of one", {"--pool", server}, "3-ACD234-ACDEFGHJ\n", "pool"},
        {"no line feed in sight", {server}, std::string(300, 'A'), "longer than any share code"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"join"};
        args.insert(args.end(), c.where.begin(), c.where.end());
        auto tool = peerTool(args);
        ASSERT_TRUE(tool);
        ASSERT_TRUE(tool->write(c.input));
        tool->closeInput();
        EXPECT_EQ(tool->waitExit(10s), 2) << tool->errors();
        EXPECT_NE(tool->errors().find(c.errorHas), std::string::npos) << tool->errors();
        EXPECT_NE(tool->errors().find("try 'quon-peer --help'"), std::string::npos) << tool->errors();
    }
}

TEST(quonPeerTool, wrongSecretIsRefusedAndTheHostWaitsForTheRightGuest) {
    auto relay = runningServer::start();
    ASSERT_TRUE(relay.ok()) << relay.error().text;
    std::string server = "127.0.0.1:" + std::to_string(relay.value()->port);
    auto host = peerTool({"host", server});
    ASSERT_TRUE(host);
    ASSERT_TRUE(host->waitForError("waiting for a partner", 10s)) << host->errors();
    std::string code = codeFrom(*host);
    // Keeps the first seven characters, the server's part and the dash, so the relay still finds
    // the session and only the secret is wrong. If the real secret happens to be ACDEFGHJ the
    // guess ends in K instead, so it can't be right by chance.
    std::string guessed = code.substr(0, 7) + (code.substr(7) == "ACDEFGHJ" ? "ACDEFGHK" : "ACDEFGHJ");

    auto intruder = peerTool({"join", server, guessed, "--direct"});
    ASSERT_TRUE(intruder);
    EXPECT_EQ(intruder->waitExit(15s), 1) << intruder->errors();
    EXPECT_NE(intruder->errors().find("authentication failed"), std::string::npos) << intruder->errors();
    // Looks for the bare word, so neither a relay nor a direct connection may have been reported.
    EXPECT_EQ(intruder->errors().find("connected"), std::string::npos) << intruder->errors();

    // Uses the same code again: the failed attempt must not have ended the host's session or used
    // up its code.
    auto guest = peerTool({"join", server, code, "--linger", "0.5"});
    ASSERT_TRUE(guest);
    ASSERT_TRUE(host->waitForError("connected to the partner", 10s)) << host->errors();
    ASSERT_TRUE(guest->write("only for the host\n"));
    EXPECT_TRUE(host->waitForOutput("only for the host\n", 10s)) << host->output();
    // The guest ends; the host, its input still open, hears the bye.
    guest->closeInput();
    EXPECT_EQ(guest->waitExit(10s), 0) << guest->errors();
    EXPECT_EQ(host->waitExit(10s), 0) << host->errors();
    EXPECT_NE(host->errors().find("partner left"), std::string::npos) << host->errors();
    // One line was written, so one frame is counted; the failed attempt adds none.
    EXPECT_NE(host->errors().find("received 1 data frames from the partner: 0 lost"), std::string::npos)
        << host->errors();
    // The intruder's run was one guess at the secret: the summary says so.
    EXPECT_NE(host->errors().find("1 key exchanges failed"), std::string::npos) << host->errors();
}

TEST(quonPeerTool, pingPrintsEachAnswerAndASummary) {
    auto relay = runningServer::start();
    ASSERT_TRUE(relay.ok()) << relay.error().text;
    for (std::string ip : {"127.0.0.1", "[::1]"}) {
        SCOPED_TRACE(ip);
        auto ping = peerTool({"ping", ip + ":" + std::to_string(relay.value()->port), "-c", "3", "-i", "0.05"});
        ASSERT_TRUE(ping);
        EXPECT_EQ(ping->waitExit(20s), 0) << ping->errors();
        const auto& out = ping->output();
        // The space after each number keeps "seq=1 " from matching a longer number such as seq=10.
        for (const char* seq : {"seq=0 ", "seq=1 ", "seq=2 "}) EXPECT_NE(out.find(seq), std::string::npos) << out;
        EXPECT_NE(out.find("3 requests sent, 3 answers received, 0.0% loss"), std::string::npos) << out;
        EXPECT_NE(out.find("rtt min/avg/max/mdev = "), std::string::npos) << out;
    }
}

TEST(quonPeerTool, versionIsTheProjectVersion) {
    auto version = peerTool({"--version"});
    ASSERT_TRUE(version);
    EXPECT_EQ(version->waitExit(10s), 0);
    // QUON_VERSION has to be a string literal, since it is joined to its neighbours at compile
    // time. Comparing the whole output also rules out extra text.
    EXPECT_EQ(version->output(), "quon-peer " QUON_VERSION "\n");
}

TEST(quonPeerTool, helpForEachCommand) {
    for (std::string command : {"host", "join", "ping"}) {
        SCOPED_TRACE(command);
        // No server or share code is given, which would otherwise be a usage error with status 2.
        // Help has to win over that check, exit with 0 and print to standard output, not to the
        // error stream.
        auto help = peerTool({command, "--help"});
        ASSERT_TRUE(help);
        EXPECT_EQ(help->waitExit(10s), 0);
        EXPECT_NE(help->output().find("usage: quon-peer " + command), std::string::npos) << help->output();
    }
}

}  // namespace
}  // namespace quon::client
