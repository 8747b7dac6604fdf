// The server under hostile surroundings: a log file it cannot use, a console
// that is gone or full, datagrams too long to take, sends the system refuses.
// Each case expects its line in the right place and a server that still
// answers. Cases already covered elsewhere: relay.log as a directory and a
// port taken on either family (commandLineTest), a closed partner (relayTest).

#include <grp.h>
#include <pwd.h>

#include <regex>

#include <gtest/gtest.h>

#include "tests/integration/forgedDatagram.h"
#include "tests/integration/serverProcess.h"

namespace quon::testing {
namespace {

// How the child's standard output is set up; more kinds than serverProcess offers.
enum class console { file, closed, devFull, pipeWithoutReader };

constexpr int execFailed = 126;

// A quon-relay child with a chosen console, optionally without root's rights.
class faultyServer {
public:
    faultyServer(fs::path directory, console mode, bool unprivileged = false) : dir(std::move(directory)) {
        port = freeUdpPort();
        int pipeEnds[2] = {-1, -1};
        if (mode == console::pipeWithoutReader && ::pipe(pipeEnds) != 0) throw std::runtime_error("pipe failed");
        pid = ::fork();
        if (pid == 0) {
            if (::chdir(dir.c_str()) != 0) ::_exit(execFailed);
            int out = ::open((dir / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = ::open((dir / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(err, 2);
            switch (mode) {
                case console::file: ::dup2(out, 1); break;
                case console::closed: ::close(1); break;
                case console::devFull: ::dup2(::open("/dev/full", O_WRONLY), 1); break;
                case console::pipeWithoutReader:
                    ::dup2(pipeEnds[1], 1);
                    ::close(pipeEnds[0]);
                    break;
            }
            ::close(out);
            ::close(err);
            if (unprivileged) {
                passwd* nobody = ::getpwnam("nobody");
                if (nobody == nullptr || ::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
                    ::setuid(nobody->pw_uid) != 0)
                    ::_exit(execFailed);
            }
            std::string binary = QUON_RELAY_BINARY;
            std::string portText = std::to_string(port);
            char* argv[] = {binary.data(), portText.data(), nullptr};
            ::execv(binary.c_str(), argv);
            ::_exit(execFailed);
        }
        // The reader goes away before the server writes a byte.
        if (pipeEnds[0] >= 0) {
            ::close(pipeEnds[0]);
            ::close(pipeEnds[1]);
        }
    }
    faultyServer(const faultyServer&) = delete;
    ~faultyServer() { stop(); }

    // Serving, by the only sign every console mode leaves: an answered ping.
    bool answersPing() {
        udpPeer peer;
        for (int attempt = 0; attempt < 40 && running(); ++attempt) {
            peer.send("RPING ready", port);
            if (peer.receive(50ms) == "RPONG ready") return true;
        }
        return false;
    }
    bool running() {
        int status = 0;
        if (pid <= 0) return false;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            pid = -1;
            return false;
        }
        return true;
    }
    void stop() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
    std::string file(const char* name) const { return readFile(dir / name); }

    fs::path dir;
    int port = 0;
    pid_t pid = -1;
    int exitStatus = -1;
};

// A refused join gives one log line and an answer: the cheapest full event.
void expectEventAnswered(int port) {
    udpPeer peer;
    peer.send("join NOPE", port);
    EXPECT_EQ(peer.receive(), "NOKEY");
}

std::regex stamped(const std::string& message) {
    return std::regex{R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ: )" + message + "\n"};
}

TEST(faultInjection, aLogFileThatCannotBeUsedLeavesServingAndTheConsoleIntact) {
    const std::string event = R"(No host assigned to join\|NOPE)";
    struct {
        std::string name;
        std::function<void(const fs::path&)> prepare;
        bool unprivileged;
        std::string afterEachLine;  // on standard output, right after each event line
    } cases[] = {
        {"unwritable file",
         [](const fs::path& dir) {
             std::ofstream{dir / "relay.log"} << "kept\n";
             fs::permissions(dir / "relay.log", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
         },
         true, "log open error: open relay.log: Permission denied\n"},
        // Opened without blocking: with no reader the open fails instead of hanging.
        {"FIFO without a reader",
         [](const fs::path& dir) { ASSERT_EQ(::mkfifo((dir / "relay.log").c_str(), 0644), 0); }, false,
         "log open error: open relay.log: No such device or address\n"},
        // Opens, then every write fails: ignored, so no line at all.
        {"link to /dev/full", [](const fs::path& dir) { fs::create_symlink("/dev/full", dir / "relay.log"); }, false,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dir = makeTempDir();
        // The unprivileged server must reach its working directory.
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
        c.prepare(dir);
        faultyServer server{dir, console::file, c.unprivileged};
        if (!server.answersPing()) {
            if (c.unprivileged && server.exitStatus == execFailed)
                GTEST_SKIP() << "cannot run the server as nobody here (no such user, or the binary is out of its reach)";
            FAIL() << "not serving; stderr: " << server.file("stderr.txt");
        }
        expectEventAnswered(server.port);
        expectEventAnswered(server.port);  // serving goes on after the failed line
        server.stop();

        auto out = server.file("stdout.txt");
        std::string after = std::regex_replace(c.afterEachLine, std::regex{R"([.()|\\])"}, R"(\$&)");
        std::regex expected{R"(\S+: Listening on \d+\n)" + after + R"((\S+: )" + event + "\n" + after + "){2}"};
        EXPECT_TRUE(std::regex_match(out, expected)) << out;
        EXPECT_EQ(server.file("stderr.txt"), "");
        if (c.unprivileged) {
            EXPECT_EQ(server.file("relay.log"), "kept\n");
        }
    }
}

TEST(faultInjection, aConsoleThatIsClosedFullOrUnreadDoesNotStopTheServer) {
    struct {
        const char* name;
        console mode;
    } cases[] = {
        {"closed", console::closed},
        {"/dev/full", console::devFull},
        {"pipe whose reader is gone", console::pipeWithoutReader},  // SIGPIPE must not end it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        faultyServer server{makeTempDir(), c.mode};
        ASSERT_TRUE(server.answersPing()) << "exit status " << server.exitStatus;
        expectEventAnswered(server.port);
        expectEventAnswered(server.port);
        EXPECT_TRUE(server.running());
        // The log file still gets every line.
        auto log = server.file("relay.log");
        EXPECT_TRUE(std::regex_search(log, stamped(R"(Listening on \d+)"))) << log;
        auto eventLine = stamped(R"(No host assigned to join\|NOPE)");
        auto events = std::distance(std::sregex_iterator(log.begin(), log.end(), eventLine), std::sregex_iterator());
        EXPECT_EQ(events, 2) << log;
        EXPECT_EQ(server.file("stderr.txt"), "");
    }
}

TEST(faultInjection, everyOversizedDatagramIsOneReceiveErrorAndNeverHandled) {
    runningServer server;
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
TEST(faultInjection, aSendTheSystemRefusesIsLoggedAndServingGoesOn) {
    if (!canForge()) GTEST_SKIP() << "forging a source needs a raw socket (root or CAP_NET_RAW)";
    runningServer server;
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
