/*
 * Drives a relay server through a shared fixture: each test injects datagrams or log events, then
 * checks what the fake socket, log and store recorded. The cases run in loops against one server,
 * so sent datagrams and messages are drained between passes and state such as a joined pair
 * carries over.
 */
#include <gtest/gtest.h>

#include "tests/support/serverFixture.h"

namespace quon {
namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;

using stepTest = serverFixture;

TEST_F(stepTest, pingIsAnsweredAtOnceWithItsArgument) {
    // Either a space or a bar ends the request word, and just that one separator is dropped:
    // "RPING  42" keeps its second space. With no argument the answer still ends in a space.
    struct {
        std::string_view datagram, answer;
    } cases[] = {
        {"RPING", "RPONG "},
        {"RPING|42", "RPONG 42"},
        {"RPING 42\r\n", "RPONG 42"},
        {"RPING  42", "RPONG  42"},
        {"RPING a b", "RPONG a b"},
        {" \tRPING x|y", "RPONG x|y"},
        {"RPING \xff\x00z"sv, "RPONG \xff\x00z"sv},  // bytes pass through, a NUL included
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.datagram);
        receive(v4(1), c.datagram);
        auto sent = takeSent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].bytes, c.answer);
        EXPECT_EQ(sent[0].to, v4(1));
    }
    // A ping must leave no trace: no log line and no store entry.
    EXPECT_TRUE(log.file.empty());
    EXPECT_TRUE(log.console.empty());
    EXPECT_EQ(store.heldEntries(), 0u);
}

TEST_F(stepTest, requestWordsAreExactAndEverythingElseIsAPayload) {
    // From a joined guest, a payload reaches the host and a request does not.
    auto code = joined(v4(1), v4(2));
    // Drop what the joining itself produced, so the first case sees its own traffic alone.
    takeSent();
    takeMessages();
    struct {
        std::string_view datagram;
        bool relayed;
    } cases[] = {
        {"rping 1", true},     {"Host", true},        {"HOST", true},         {"JOIN ABC", true},
        {"RPONG x", true},     {"host\tx", true},     {"hostx", true},        {"join|AB C", true},
        {"", true},            {" \r\n ", true},      {"hello\n", true},      {"\xc2\xa0host", false},
        {"RPING", false},      {"\nRPING 7\n", false}, {"join", false},       {"rjoin|ZZZZZZ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.datagram);
        receive(v4(2), c.datagram);
        auto sent = takeSent();
        // The relayed bytes must equal the whole datagram, so "hello\n" keeps its newline and an
        // empty datagram is still sent on.
        bool relayed = sent.size() == 1 && sent[0].to == v4(1) && sent[0].bytes == c.datagram;
        EXPECT_EQ(relayed, c.relayed);
        if (!c.relayed) {
            // Replies to the guest itself are allowed here.
            for (const auto& s : sent) EXPECT_NE(s.to, v4(1));  // nothing reaches the host
        }
    }
}

TEST_F(stepTest, hostArgumentsAreAllTheSame) {
    for (std::string_view datagram : {"host", "host\n", "  host", "host anything at all", "host|x"}) {
        SCOPED_TRACE(datagram);
        // Each zero becomes the character '2', so six of them give the code 222222.
        random.add({0, 0, 0, 0, 0, 0});
        receive(v4(1), datagram);
        auto sent = takeSent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].bytes, "222222");
    }
}

TEST_F(stepTest, showStampsInUtcAndWritesBothPlacesAlike) {
    // The 999 ms must be cut off, not rounded up to second 04.
    clock.setWall(std::chrono::sys_days{std::chrono::year{2026} / 3 / 9} + 7h + 5min + 3s + 999ms);
    server.show("hello");
    ASSERT_EQ(log.console.size(), 1u);
    EXPECT_EQ(log.console[0], "2026-03-09T07:05:03Z: hello\n");
    EXPECT_EQ(log.file, log.console);

    clock.setWall(std::chrono::system_clock::time_point{});
    server.show("epoch");
    EXPECT_EQ(log.file.back(), "1970-01-01T00:00:00Z: epoch\n");
}

TEST_F(stepTest, showReportsAFileThatCannotBeOpenedOnTheConsoleOnly) {
    log.openFailure = "open relay.log: Is a directory";
    server.show("event");
    ASSERT_EQ(log.console.size(), 2u);
    // The event still reaches the console, ahead of the error, which carries no timestamp.
    EXPECT_EQ(log.console[0], "2026-01-01T00:00:00Z: event\n");
    EXPECT_EQ(log.console[1], "log open error: open relay.log: Is a directory\n");
    EXPECT_TRUE(log.file.empty());
}

TEST_F(stepTest, aFailedSendIsLoggedWithTheDestinationInTextForm) {
    auto ipv6 = v6(1, 7000);
    struct {
        peerAddress to;
        // IPv6 addresses are bracketed to keep the port's colon distinct.
        std::string line;
    } cases[] = {
        {v4(9, 0), "udp send error to 192.0.2.9:0: Invalid argument"},
        {ipv6, "udp send error to [2001:db8::1]:7000: Invalid argument"},
    };
    for (const auto& c : cases) {
        // Armed again on each pass, before the ping whose answer is to fail.
        socket.failNext("Invalid argument");
        receive(c.to, "RPING");
        EXPECT_EQ(takeMessages(), std::vector<std::string>{c.line});
    }
}

}  // namespace
}  // namespace quon
