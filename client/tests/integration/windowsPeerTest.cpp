// quon-peer.exe for Windows, run under wine, against the Linux quon-relay and
// a Linux quon-peer on loopback. Runs when QUON_WINDOWS_PEER names the .exe
// (scripts/build-windows.sh test sets it); skipped otherwise.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/peerTool.h"
#include "tests/support/serverProcess.h"

namespace quon::client {
namespace {

using namespace std::chrono_literals;
using quon::testing::childProcess;
using quon::testing::peerTool;
using quon::testing::runningServer;

// Puts wine and the .exe in front of the tool's own arguments. QUON_WINDOWS_PEER must be set,
// since a std::string cannot be built from a null pointer; the fixture's SetUp skips the test
// otherwise, so call this only from windowsPeer tests. Returns null when the process did not
// start, which callers assert on.
std::unique_ptr<childProcess> windowsTool(std::vector<std::string> args) {
    args.insert(args.begin(), {"wine", std::getenv("QUON_WINDOWS_PEER")});
    auto child = childProcess::start(args);
    EXPECT_TRUE(child.ok()) << child.error().text;
    return child.ok() ? std::move(child.value()) : nullptr;
}

// Takes the code from the host's standard error, or "" when it is not there. It stops at CR as
// well as LF: a CR left on the end would make a 15-character code 16 long and be passed on to the
// joining peer.
std::string codeFrom(const childProcess& host) {
    const std::string marker = "match code: ";
    auto at = host.errors().find(marker);
    if (at == std::string::npos) return "";
    auto start = at + marker.size();
    auto end = host.errors().find_first_of("\r\n", start);
    return host.errors().substr(start, end - start);
}

class windowsPeer : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running at all, so no body has to check the
        // variable again.
        if (std::getenv("QUON_WINDOWS_PEER") == nullptr) GTEST_SKIP() << "QUON_WINDOWS_PEER is not set";
    }
};

TEST_F(windowsPeer, pingsTheLinuxServer) {
    auto relay = runningServer::start();
    ASSERT_TRUE(relay.ok()) << relay.error().text;
    auto ping = windowsTool({"ping", "127.0.0.1:" + std::to_string(relay.value()->port), "-c", "2"});
    ASSERT_TRUE(ping);
    // wine may have to set up its prefix on a first start, and that time counts against this
    // limit.
    EXPECT_EQ(ping->waitExit(60s), 0) << ping->errors();
    EXPECT_NE(ping->output().find("RPONG from 127.0.0.1"), std::string::npos) << ping->output();
}

// Lines both ways between a Windows and a Linux peer, each side as host, on
// the relay and with --direct.
TEST_F(windowsPeer, exchangesLinesWithALinuxPeer) {
    struct {
        const char* name;
        bool windowsHosts;
        bool direct;
    } cases[] = {
        {"Windows hosts", true, false},
        {"Linux hosts", false, false},
        {"Windows hosts, --direct", true, true},
        {"Linux hosts, --direct", false, true},
    };
    // Every case gets its own server. It is declared before the two peers, so at the end of a
    // round, or on an early return from an ASSERT, the peers are destroyed first and the server
    // last.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto relay = runningServer::start();
        ASSERT_TRUE(relay.ok()) << relay.error().text;
        std::string server = "127.0.0.1:" + std::to_string(relay.value()->port);
        std::vector<std::string> hostArgs{"host", server, "--linger", "1"};
        // The two choices here and at `guest` are opposites, so exactly one side runs under wine
        // in each case.
        auto host = c.windowsHosts ? windowsTool(hostArgs) : peerTool(hostArgs);
        ASSERT_TRUE(host);
        ASSERT_TRUE(host->waitForError("waiting for a partner", 60s)) << host->errors();
        std::string code = codeFrom(*host);
        // For a single server the code is 6 characters, a dash and 8 more, with no instance part.
        ASSERT_EQ(code.size(), 15u) << host->errors();
        std::vector<std::string> joinArgs{"join", server, code, "--linger", "1"};
        if (c.direct) joinArgs.push_back("--direct");
        auto guest = c.windowsHosts ? peerTool(joinArgs) : windowsTool(joinArgs);
        ASSERT_TRUE(guest);

        ASSERT_TRUE(guest->waitForError("connected to the partner", 30s)) << guest->errors();
        ASSERT_TRUE(host->waitForError("connected to the partner", 30s)) << host->errors();
        // Only the guest asked for --direct, yet both sides have to report the switch. The lines
        // are written after that, so in these cases they test the direct path. A failed switch is
        // recorded without ending the test, and the exchange is still tried.
        if (c.direct) {
            EXPECT_TRUE(guest->waitForError("switched to the direct path", 30s)) << guest->errors();
            EXPECT_TRUE(host->waitForError("switched to the direct path", 30s)) << host->errors();
        }
        ASSERT_TRUE(host->write("from the host\n"));
        ASSERT_TRUE(guest->write("from the guest\n"));
        // A Windows console writes its line ends as CR LF.
        EXPECT_TRUE(guest->waitForOutput("from the host", 30s)) << guest->output();
        EXPECT_TRUE(host->waitForOutput("from the guest", 30s)) << host->output();

        // Both inputs close before the first wait, so that each peer can finish while the other is
        // finishing too.
        host->closeInput();
        guest->closeInput();
        EXPECT_EQ(host->waitExit(30s), 0) << host->errors();
        EXPECT_EQ(guest->waitExit(30s), 0) << guest->errors();
    }
}

}  // namespace
}  // namespace quon::client
