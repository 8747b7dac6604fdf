// What only quon-relay-ports shows: its arguments, a start that fails whole,
// and instances in one process that know nothing of each other.

#include <gtest/gtest.h>

#include <regex>

#include "tests/support/serverProcess.h"

namespace quon::testing {
namespace {

// Handed to serverProcess in place of default options, so that the arguments reach
// quon-relay-ports instead of the single-port server.
launchOptions portsProgram() { return launchOptions{.binary = defaultPortsBinary()}; }

// A quon-relay-ports process on `count` free ports, serving once each answers RPING.
struct runningPorts {
    // The free range comes back as a bare number and nothing holds its ports, so another process
    // can take one before the server binds it. A start that does not answer on every port is
    // therefore killed and tried again with a fresh range, five times at most. The constructor
    // returns only with a serving process and throws otherwise.
    explicit runningPorts(int count, std::vector<std::string> options = {"--threads", "2"}) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            auto free = freeUdpPortRange(count);
            if (!free.ok()) throw std::runtime_error(free.error().text);
            first = free.value();
            // Both ends belong to the range: first 7000 and count 3 give "7000-7002".
            std::vector<std::string> arguments{std::to_string(first) + "-" + std::to_string(first + count - 1)};
            arguments.insert(arguments.end(), options.begin(), options.end());
            process.emplace(arguments, scratch.path(), portsProgram());
            if (allAnswer(count)) return;
            process->kill();
        }
        // Reached only after the last attempt, whose process object still exists, so its error
        // text can be read.
        throw std::runtime_error("quon-relay-ports did not start: " + process->stderrText());
    }
    // Each instance keeps its log in a directory named after its port, below the working directory
    // of the process.
    std::string logOf(int port) const { return readFile(scratch.path() / std::to_string(port) / "relay.log"); }

    int first = 0;
    // Declared before the process and so destroyed after it: the directory outlives the server
    // that writes there.
    scratchDir scratch;
    std::optional<serverProcess> process;

private:
    // Pings the ports in turn, since one that answers says nothing about the next. Each gets up to
    // 100 tries of 50 ms, about five seconds; a process that has exited ends the wait at once.
    bool allAnswer(int count) {
        udpPeer probe;
        for (int port = first; port < first + count; ++port) {
            bool answered = false;
            for (int i = 0; i < 100 && !answered && process->running(); ++i) {
                probe.send("RPING ready", port);
                answered = probe.receive(50ms) == "RPONG ready";
            }
            if (!answered) return false;
        }
        return true;
    }
};

// Silence becomes a text of 11 characters, so it fails a comparison with an answer as well as a
// check for a code of 6 characters, and the failure message says what happened.
std::string ask(udpPeer& peer, const std::string& request, int port) {
    peer.send(request, port);
    return peer.receive().value_or("(no answer)");
}

TEST(ports, refusesBadUseWithoutStartingAnything) {
    // Each case breaks one rule and expects the exact text for it. The limits are tested one step
    // outside: 65536 as a port, 1025 as a thread count, and 1-4097, which holds 4097 - 1 + 1 =
    // 4097 ports. An option without its value gets the message for a bad value, while an unknown
    // option gets the usage line.
    struct {
        std::vector<std::string> arguments;
        std::string err;
    } cases[] = {
        {{}, "usage: quon-relay-ports FIRST-LAST [--threads N] [--epoll]\n"},
        {{""}, "invalid port range: FIRST-LAST, for example 7000-7999\n"},
        {{"x"}, "invalid port range: FIRST-LAST, for example 7000-7999\n"},
        {{"7000-"}, "invalid port range: FIRST-LAST, for example 7000-7999\n"},
        {{"+7000-7001"}, "invalid port range: FIRST-LAST, for example 7000-7999\n"},  // no signs
        {{"7000-7001-7002"}, "invalid port range: FIRST-LAST, for example 7000-7999\n"},
        {{"0-5"}, "invalid port range: ports are 1 to 65535\n"},
        {{"65535-65536"}, "invalid port range: ports are 1 to 65535\n"},
        {{"7999-7000"}, "invalid port range: 7999-7000 is backwards\n"},
        {{"1-4097"}, "invalid port range: 4097 ports, at most 4096 in one process\n"},
        {{"7000-7001", "--threads", "0"}, "invalid thread count: 1 to 1024\n"},
        {{"7000-7001", "--threads", "two"}, "invalid thread count: 1 to 1024\n"},
        {{"7000-7001", "--threads", "1025"}, "invalid thread count: 1 to 1024\n"},
        {{"7000-7001", "--threads"}, "invalid thread count: 1 to 1024\n"},
        {{"7000-7001", "--verbose"}, "usage: quon-relay-ports FIRST-LAST [--threads N] [--epoll]\n"},
    };
    for (const auto& c : cases) {
        std::string shown;
        // The quotes keep an empty argument visible in the trace, as ''.
        for (const auto& argument : c.arguments) shown += "'" + argument + "' ";
        SCOPED_TRACE(shown);
        scratchDir dir;
        serverProcess process{c.arguments, dir.path(), portsProgram()};
        auto outcome = process.wait();
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.err, c.err);
        EXPECT_EQ(outcome.out, "");
        // Nothing but the test's own two files: no instance directory was made.
        EXPECT_EQ(std::distance(fs::directory_iterator{dir.path()}, fs::directory_iterator{}), 2);
    }
}

// The obstacle sits at the second or third port of three, so the ports before it are usable. The
// start must still fail as a whole, without a log from any of them.
TEST(ports, aPortThatCannotBeBoundOrADirectoryThatIsALinkStopsTheStartWithItsReason) {
    struct {
        const char* name;
        std::function<int(const fs::path&, int first)> holdOne;  // returns a socket to close afterwards, or -1
        std::function<std::string(int first)> err;
    } cases[] = {
        {"port taken",
         [](const fs::path&, int first) {
             int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
             sockaddr_in any{};
             any.sin_family = AF_INET;
             // The address stays zero, which is INADDR_ANY, so the port is taken on every IPv4
             // interface.
             any.sin_port = htons(static_cast<std::uint16_t>(first + 1));
             EXPECT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
             return holder;
         },
         [](int first) {
             return "relay failed: listen udp :" + std::to_string(first + 1) + ": bind: Address already in use\n";
         }},
        // Its log and statistics would go wherever the link points.
        {"directory is a link",
         [](const fs::path& dir, int first) {
             // The target is a real directory, so the link resolves and can only be refused for
             // being a link.
             fs::create_directory(dir / "elsewhere");
             fs::create_directory_symlink(dir / "elsewhere", dir / std::to_string(first + 2));
             return -1;
         },
         [](int first) {
             return "relay failed: " + std::to_string(first + 2) + " is a symbolic link, which is never followed\n";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scratchDir dir;
        int first = freeUdpPortRange(3).value();
        int held = c.holdOne(dir.path(), first);
        serverProcess process{{std::to_string(first) + "-" + std::to_string(first + 2)}, dir.path(), portsProgram()};
        auto outcome = process.wait();
        // The port has to stay taken until the process has ended; closed earlier, it could be
        // bound and the start would succeed.
        if (held >= 0) ::close(held);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.err, c.err(first));
        // Nothing served and nothing logged, by any instance.
        EXPECT_EQ(outcome.out, "");
        for (int port = first; port <= first + 2; ++port)
            EXPECT_FALSE(fs::exists(dir.path() / std::to_string(port) / "relay.log")) << port;
        // Looks at the target itself, where a log written through the link would end up.
        EXPECT_FALSE(fs::exists(dir.path() / "elsewhere" / "relay.log"));
    }
}

TEST(ports, theStartSaysHowItServesAndEachInstanceLogsItsOwnListeningLine) {
    struct {
        std::vector<std::string> options;
        // A pattern for the end of the summary line. Whether io_uring can be used depends on the
        // machine, so the first case also accepts epoll with the reason in parentheses; with
        // --epoll the flag itself is the reason.
        std::string how;
    } cases[] = {
        {{"--threads", "2"}, R"((io_uring, 2 threads|epoll, 2 threads \(io_uring: [^\n]+\)))"},
        {{"--threads", "2", "--epoll"}, R"(epoll, 2 threads \(--epoll\))"},
        {{"--threads", "9"}, R"((io_uring|epoll), 3 threads( \([^\n]+\))?)"},  // no more threads than ports
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        runningPorts ports{3, c.options};
        std::string range = std::to_string(ports.first) + "-" + std::to_string(ports.first + 2);
        // The summary is the last line expected, so once it is there the whole output can be
        // compared.
        ASSERT_TRUE(ports.process->waitForOutput("Listening on ports " + range));
        auto out = ports.process->rawStdoutText();
        std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ: )";
        std::string expected;
        for (int port = ports.first; port <= ports.first + 2; ++port)
            expected += stamp + "Listening on " + std::to_string(port) + "\n";
        // The match covers the entire output: one line for each port in ascending order, then the
        // summary. The pings sent while waiting for the start must have left no line.
        expected += stamp + "Listening on ports " + range + " with " + c.how + "\n";
        EXPECT_TRUE(std::regex_match(out, std::regex{expected})) << out;
        for (int port = ports.first; port <= ports.first + 2; ++port)
            EXPECT_TRUE(std::regex_match(ports.logOf(port), std::regex{stamp + "Listening on " + std::to_string(port) + "\n"}))
                << ports.logOf(port);
        EXPECT_EQ(ports.process->stderrText(), "");
    }
}

TEST(ports, instancesAreIndependent) {
    for (const char* loop : {"", "--epoll"}) {
        SCOPED_TRACE(*loop ? loop : "default");
        std::vector<std::string> options{"--threads", "2"};
        if (*loop) options.push_back(loop);
        runningPorts ports{3, options};
        // The third port is left alone on purpose; its log is checked at the end.
        int full = ports.first, neighbour = ports.first + 1;

        // A code is known only to the instance that made it.
        udpPeer host, guest;
        auto code = ask(host, "host", full);
        ASSERT_EQ(code.size(), 6u);
        // The refused join must not use up the code: the same guest joins with it at the right
        // instance next.
        EXPECT_EQ(ask(guest, "join " + code, neighbour), "NOKEY");
        EXPECT_EQ(ask(guest, "join " + code, full), "START");

        // A full instance leaves its neighbour's room alone.
        std::vector<std::unique_ptr<udpPeer>> hosts;
        // Starts at 1 because the first host already has a session: 1 + 7 = 8 fills the instance.
        // The sockets stay open so that the system cannot give a later peer the port of an earlier
        // one.
        for (int i = 1; i < 8; ++i) {
            hosts.push_back(std::make_unique<udpPeer>());
            EXPECT_EQ(ask(*hosts.back(), "host", full).size(), 6u);
        }
        udpPeer ninth;
        EXPECT_EQ(ask(ninth, "host", full), "MAXCN:8");
        EXPECT_EQ(ask(ninth, "host", neighbour).size(), 6u);

        // Each instance's log has only its own events.
        EXPECT_NE(ports.logOf(full).find(code + ": "), std::string::npos);
        // The colon matters: the neighbour did log this code in its refusal, but there a line end
        // follows it. Only lines about a session have the code followed by ": ".
        EXPECT_EQ(ports.logOf(neighbour).find(code + ": "), std::string::npos);
        EXPECT_NE(ports.logOf(neighbour).find("No host assigned to join|" + code), std::string::npos);
        EXPECT_EQ(ports.logOf(full).find("No host assigned"), std::string::npos);
        EXPECT_NE(ports.logOf(full).find("Max Active Sessions Hit (8)"), std::string::npos);
        // This instance has seen nothing but the start's pings, so its listening line must be all
        // there is.
        auto untouched = ports.logOf(ports.first + 2);
        EXPECT_TRUE(std::regex_match(untouched, std::regex{R"(\S+: Listening on \d+\n)"})) << untouched;
    }
}

}  // namespace
}  // namespace quon::testing
