// quon-peer --pool against a few built quon-relay processes over loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "quon/endpoint.h"
#include "quon/udpSocket.h"
#include "tests/support/freePort.h"
#include "tests/support/peerTool.h"
#include "tests/support/serverProcess.h"

namespace quon::client {
namespace {

using namespace std::chrono_literals;
using quon::testing::childProcess;
using quon::testing::peerBinary;
using quon::testing::peerTool;
using quon::testing::runningServer;

// Returns what follows the first `marker` up to the end of its line, or "" when the marker is
// absent. If no newline has arrived yet, find gives npos and the huge count makes substr stop at
// the end of the text, so a line still being written comes back cut short.
std::string afterMarker(const std::string& text, const std::string& marker) {
    auto at = text.find(marker);
    if (at == std::string::npos) return "";
    auto start = at + marker.size();
    return text.substr(start, text.find('\n', start) - start);
}

// Pool map files in a fresh temporary directory, removed at the end.
class mapFiles {
public:
    mapFiles() {
        std::error_code ec;
        std::string pattern = (std::filesystem::temp_directory_path(ec) / "quon-pool-test-XXXXXX").string();
        // mkdtemp replaces the six X's inside `pattern` itself, which is why it needs the string's
        // own writable buffer. `dir` is set only on success, so an empty `dir` tells the
        // destructor that there is nothing to remove.
        if (::mkdtemp(pattern.data()) != nullptr) dir = pattern;
    }
    ~mapFiles() {
        std::error_code ec;
        // The error_code overload reports failure without throwing, which a destructor must not
        // do. The check matters because `dir` is the root of everything that gets deleted.
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
    std::string write(const std::string& name, const std::string& text) {
        std::string path = dir + "/" + name;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file. The path can therefore go straight to a child process that reads the whole
        // map.
        std::ofstream(path) << text;
        return path;
    }

private:
    std::string dir;
};

// Owns the started servers. The tests write their maps in list order, so index i here is also the
// instance number the tool prints. A stopped server stays in the list, so its port can still be
// read after stop().
struct relays {
    std::vector<std::unique_ptr<runningServer>> list;
    std::string port(std::size_t i) const { return std::to_string(list[i]->port); }
    std::string endpoint(std::size_t i) const { return "127.0.0.1:" + port(i); }
};

// Stops at the first server that fails to start and returns those it has. The ASSERT macros need a
// void function, so failures are recorded with EXPECT here and each caller asserts the list size
// before it indexes.
relays startRelays(std::size_t count) {
    relays out;
    for (std::size_t i = 0; i < count; ++i) {
        auto relay = runningServer::start();
        EXPECT_TRUE(relay.ok()) << relay.error().text;
        if (!relay.ok()) break;
        out.list.push_back(std::move(relay.value()));
    }
    return out;
}

// Eight sessions held by eight other sockets: the server answers MAXCN.
std::vector<udpSocket> fill(const std::string& server, int sessions = 8) {
    // The caller has to keep the returned vector for as long as the server should stay full: each
    // socket holds its own local port while open, and that port is what tells the eight senders
    // apart.
    std::vector<udpSocket> holders;
    auto address = resolveEndpoint(server).value();
    for (int i = 0; i < sessions; ++i) {
        auto s = udpSocket::open(0, socketMode::nonBlocking);
        EXPECT_TRUE(s.ok());
        if (!s.ok()) break;
        // sendTo gives a value that tests false when there was no error. No reply is read here, so
        // this checks the sending alone, not that the server took the session.
        EXPECT_FALSE(s.value().sendTo("host", address));
        holders.push_back(std::move(s.value()));
    }
    return holders;
}

// Instance 0 is full, so the host must land on 1 or 2. Both of those are in region far, so the
// guest cannot tell them apart by region and has to take the instance from the code.
TEST(quonPeerPool, hostSpillsOverAFullInstanceAndTheGuestFindsItsInstance) {
    auto r = startRelays(3);
    ASSERT_EQ(r.list.size(), 3u);
    mapFiles files;
    // Instances are numbered from 0 in map order and comment lines take no number: near is 0, the
    // two far lines are 1 and 2. The trailing comment on the last line must not be read as a
    // fourth field.
    std::string map = files.write("pool.map", "# a full instance near, two far\n"
                                              "near 127.0.0.1 " + r.port(0) + "\n"
                                              "far  127.0.0.1 " + r.port(1) + "\n"
                                              "far  127.0.0.1 " + r.port(2) + "  # the last\n");
    auto holders = fill(r.endpoint(0));

    // Only the full region: refused, and the message says it is full.
    auto refused = peerTool({"host", "--pool", map, "--region", "near"});
    ASSERT_TRUE(refused);
    // Status 1 is a run that failed; the bad-use test below expects 2 for arguments or maps that
    // are refused.
    EXPECT_EQ(refused->waitExit(30s), 1) << refused->errors();
    EXPECT_NE(refused->errors().find("region near of the pool is full"), std::string::npos) << refused->errors();

    // Only the guest is given --direct, in the second round. Instance 0 stays full in both rounds
    // because `holders` outlives the loop.
    for (bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "--direct" : "relay");
        auto host = peerTool({"host", "--pool", map, "--linger", "1"});
        ASSERT_TRUE(host);
        ASSERT_TRUE(host->waitForError("waiting for a partner", 30s)) << host->errors();
        // Instance 1 or 2, whichever far instance came first; never the full one.
        std::string chosen = afterMarker(host->errors(), "hosting on instance ");
        std::string code = afterMarker(host->errors(), "match code: ");
        bool onOne = chosen.starts_with("1 (far, " + r.endpoint(1) + ")");
        bool onTwo = chosen.starts_with("2 (far, " + r.endpoint(2) + ")");
        // Everything below picks the server from `onOne` alone, so a host on neither instance has
        // to end the test here instead of being taken for instance 2.
        ASSERT_TRUE(onOne || onTwo) << host->errors();
        // A pool's code is an instance part of 2 characters, then 6, a dash and 8: 2 + 6 + 1 + 8 =
        // 17.
        ASSERT_EQ(code.size(), 17u) << code;
        // The leading digit is the instance number plus 2: instance 1 gives "3-" and instance 2
        // gives "4-".
        EXPECT_EQ(code.substr(0, 2), onOne ? "3-" : "4-");

        std::vector<std::string> args{"join", "--pool", map, code, "--linger", "1"};
        if (direct) args.push_back("--direct");
        auto guest = peerTool(args);
        ASSERT_TRUE(guest);
        std::string server = r.endpoint(onOne ? 1 : 2);
        EXPECT_TRUE(guest->waitForError("joining on instance " + std::string(onOne ? "1" : "2") + " (far, " + server + ")",
                                        10s))
            << guest->errors();
        // Both ends must report the connection before a line is written. Even with --direct the
        // first connection is announced as going via the relay.
        ASSERT_TRUE(guest->waitForError("connected to the partner via the relay " + server, 10s)) << guest->errors();
        ASSERT_TRUE(host->waitForError("connected to the partner via the relay " + server, 10s)) << host->errors();
        ASSERT_TRUE(host->write("from the host\n"));
        ASSERT_TRUE(guest->write("from the guest\n"));
        EXPECT_TRUE(guest->waitForOutput("from the host\n", 10s)) << guest->output();
        EXPECT_TRUE(host->waitForOutput("from the guest\n", 10s)) << host->output();
        // Both inputs are closed before either exit is awaited, so neither peer is left waiting on
        // a partner whose input is still open.
        host->closeInput();
        guest->closeInput();
        EXPECT_EQ(host->waitExit(10s), 0) << host->errors();
        EXPECT_EQ(guest->waitExit(10s), 0) << guest->errors();
    }
}

TEST(quonPeerPool, aPoolWithNoRoomOrNobodyThereFailsWithItsReason) {
    auto r = startRelays(2);
    ASSERT_EQ(r.list.size(), 2u);
    mapFiles files;
    std::string map = files.write("pool.map", "eu 127.0.0.1 " + r.port(0) + "\nus 127.0.0.1 " + r.port(1) + "\n");
    // Both vectors are named so that they live to the end of the test; an unnamed result would
    // close its sockets at once.
    auto first = fill(r.endpoint(0));
    auto second = fill(r.endpoint(1));
    auto full = peerTool({"host", "--pool", map});
    ASSERT_TRUE(full);
    EXPECT_EQ(full->waitExit(30s), 1) << full->errors();
    EXPECT_NE(full->errors().find("the pool is full: all 2 instances answered MAXCN"), std::string::npos)
        << full->errors();

    // A full pool did answer, so the hint about blocked UDP would mislead here and must not
    // appear.
    EXPECT_EQ(full->errors().find("may be blocked"), std::string::npos) << full->errors();

    // Nothing at all comes back: a hint while it tries (after 3 s; four
    // silent instances take 5), and the failure says the same.
    for (auto& relay : r.list) relay->stop();
    std::string silent = files.write("silent.map", "eu 127.0.0.1 " + r.port(0) + "\neu 127.0.0.2 " + r.port(0) +
                                                       "\nus 127.0.0.1 " + r.port(1) + "\nus 127.0.0.2 " + r.port(1) + "\n");
    auto nobody = peerTool({"host", "--pool", silent});
    ASSERT_TRUE(nobody);
    EXPECT_EQ(nobody->waitExit(30s), 1) << nobody->errors();
    const std::string& said = nobody->errors();
    EXPECT_NE(said.find("4 instances did not answer; no instance of the pool answered anything: outgoing UDP to the "
                        "pool's ports may be blocked"),
              std::string::npos)
        << said;
    auto hint = said.find("answered anything yet: outgoing UDP to the pool's ports may be blocked; still trying");
    EXPECT_NE(hint, std::string::npos) << said;
    // The hint has to come before the final failure. A missing hint is npos, the largest value, so
    // it fails here too; a missing final message would pass this line but is caught by the first
    // check on `said`.
    EXPECT_LT(hint, said.find("4 instances did not answer")) << said;
}

TEST(quonPeerPool, pingReportsEveryInstanceAndFailsWhenOneIsDown) {
    auto r = startRelays(3);
    ASSERT_EQ(r.list.size(), 3u);
    mapFiles files;
    std::string map = files.write("pool.map", "eu-west 127.0.0.1 " + r.port(0) + "\n"
                                              "us      127.0.0.1 " + r.port(1) + "\n"
                                              "us      [::1]     " + r.port(2) + "\n");
    // The third instance is on [::1], so this run needs IPv6 loopback on the machine.
    auto healthy = peerTool({"ping", "--pool", map, "-W", "2"});
    ASSERT_TRUE(healthy);
    EXPECT_EQ(healthy->waitExit(20s), 0) << healthy->errors();
    const std::string& all = healthy->output();
    EXPECT_NE(all.find("3 instances in 2 regions"), std::string::npos) << all;
    // In map order, the region padded to the longest name.
    auto zero = all.find("instance 0  eu-west  127.0.0.1:" + r.port(0));
    // "eu-west" has 7 letters and "us" 2, so "us" gets 5 spaces of padding and then the 2 that
    // separate columns: 7 in all before the address.
    auto one = all.find("instance 1  us       127.0.0.1:" + r.port(1));
    auto two = all.find("instance 2  us       [::1]:" + r.port(2));
    // These end the test on a missing line, because comparing npos in the order check below would
    // say nothing useful.
    ASSERT_NE(zero, std::string::npos) << all;
    ASSERT_NE(one, std::string::npos) << all;
    ASSERT_NE(two, std::string::npos) << all;
    EXPECT_TRUE(zero < one && one < two) << all;
    EXPECT_EQ(all.find("no answer"), std::string::npos) << all;
    EXPECT_NE(all.find(" ms\n"), std::string::npos) << all;
    EXPECT_NE(all.find("3 of 3 instances answered"), std::string::npos) << all;

    // Stopping the middle instance shows that the ones before and after it are still reported.
    r.list[1]->stop();
    auto oneDown = peerTool({"ping", "--pool", map, "-W", "0.5"});
    ASSERT_TRUE(oneDown);
    EXPECT_EQ(oneDown->waitExit(20s), 1) << oneDown->errors();
    const std::string& out = oneDown->output();
    EXPECT_NE(out.find("instance 1  us       127.0.0.1:" + r.port(1) + "  no answer\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("instance 0  eu-west  127.0.0.1:" + r.port(0) + "  no answer"), std::string::npos) << out;
    EXPECT_NE(out.find("2 of 3 instances answered"), std::string::npos) << out;
    // The report goes to standard output, while the reason for status 1 goes to standard error.
    EXPECT_NE(oneDown->errors().find("1 of 3 instances did not answer"), std::string::npos) << oneDown->errors();
}

// Each case must be turned down as bad use: status 2, its own message and the pointer to --help.
TEST(quonPeerPool, mapsCodesAndRegionsThatDoNotFitAreBadUse) {
    mapFiles files;
    // The range makes two instances, 0 and 1. A code starting "4-" names instance 2, one past the
    // end, which the case near the end of the table relies on.
    std::string good = files.write("good.map", "eu 127.0.0.1 7000-7001\n");
    // Where a refusal that failed would send: a port nobody listens on.
    auto free = quon::testing::freeUdpPort();
    ASSERT_TRUE(free.ok()) << free.error().text;
    std::string port = std::to_string(free.value());
    struct {
        const char* name;
        std::vector<std::string> args;
        std::string errorHas;
    } cases[] = {
        {"the same instance twice", {"host", "--pool", files.write("twice.map", "eu 127.0.0.1 7000\n# x\neu 127.0.0.1 6999-7001\n")},
         "pool map line 3: 127.0.0.1:7000 is already instance 0 (line 1)"},
        {"a line of two words", {"ping", "--pool", files.write("short.map", "\neu 127.0.0.1\n")}, "pool map line 2: expected"},
        {"a range backwards", {"join", "--pool", files.write("back.map", "eu h 7001-7000\n"), "2-ACD234-ACDEFGHJ"},
         "pool map line 1: the range 7001-7000 runs backwards"},
        {"an empty map", {"host", "--pool", files.write("empty.map", "# nothing yet\n")}, "names no instances"},
        {"no such file", {"host", "--pool", "no-such.map"}, "cannot read the pool map no-such.map: No such file or directory"},
        {"a fourth field other than drain", {"host", "--pool", files.write("fourth.map", "eu 127.0.0.1 7000 drian\n")},
         "pool map line 1: expected REGION HOST PORT or REGION HOST FIRST-LAST, then nothing or drain, got \"eu 127.0.0.1 7000 drian\""},
        {"one server under two names",
         {"join", "--pool", files.write("names.map", "eu localhost " + port + "\nus 127.0.0.1 " + port + "\n"), "3-ACD234-ACDEFGHJ"},
         "pool map lines 1 and 2: localhost:" + port + " and 127.0.0.1:" + port + " are the same server (127.0.0.1:" + port + ")"},
        {"a pool's code for a single server", {"join", "127.0.0.1:" + port, "3-ACD234-ACDEFGHJ"},
         "it is a pool's code naming instance 1; open the peer on that pool's map"},
        {"a region the map lacks", {"host", "--pool", good, "--region", "us"}, "no region \"us\" (it has eu)"},
        {"an instance the map lacks", {"join", "--pool", good, "4-ACD234-ACDEFGHJ"}, "names instance 2"},
        {"a code of another map's size", {"join", "--pool", good, "ACD234-ACDEFGHJ"}, "same pool map"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto tool = peerTool(c.args);
        ASSERT_TRUE(tool);
        EXPECT_EQ(tool->waitExit(10s), 2) << tool->errors();
        EXPECT_NE(tool->errors().find(c.errorHas), std::string::npos) << tool->errors();
        EXPECT_NE(tool->errors().find("try 'quon-peer --help'"), std::string::npos) << tool->errors();
    }
}

// A plain HOST:PORT in place of a map file, or in one with any line end.
TEST(quonPeerPool, aHostAndPortIsAPoolOfOneAsArgumentOrFile) {
    auto r = startRelays(1);
    ASSERT_EQ(r.list.size(), 1u);
    mapFiles files;
    // The host gets the address as an argument and the guest gets this file, so they meet only if
    // both forms give the same pool and the CR is not taken as part of the port.
    std::string map = files.write("one.map", r.endpoint(0) + "\r\n");
    auto host = peerTool({"host", "--pool", r.endpoint(0), "--linger", "1"});
    ASSERT_TRUE(host);
    ASSERT_TRUE(host->waitForError("waiting for a partner", 10s)) << host->errors();
    std::string code = afterMarker(host->errors(), "match code: ");
    ASSERT_EQ(code.size(), 15u) << code;  // a single server's: no instance part
    auto guest = peerTool({"join", "--pool", map, code, "--linger", "1"});
    ASSERT_TRUE(guest);
    ASSERT_TRUE(guest->waitForError("connected to the partner via the relay " + r.endpoint(0), 10s)) << guest->errors();
    ASSERT_TRUE(host->waitForError("connected to the partner via the relay " + r.endpoint(0), 10s)) << host->errors();
    host->closeInput();
    guest->closeInput();
    EXPECT_EQ(host->waitExit(10s), 0) << host->errors();
    EXPECT_EQ(guest->waitExit(10s), 0) << guest->errors();
}

}  // namespace
}  // namespace quon::client
