/*
 * Checks the relay's counters from the event that moves them to the file another process reads.
 * The first tests feed datagrams to a server on the fixture's clock and socket, then compare its
 * statistics block before and after, or its live session count with the server's own. The later
 * ones use serverStats directly: counts gathered in memory are published to a file in a temporary
 * directory and read back with readInstance. Whoever publishes first holds that file until it is
 * destroyed, so the order of publish, add, read and reset carries the meaning of those tests.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quon/udpSocket.h"
#include "relay/serverStats.h"
#include "stats/statsReader.h"
#include "tests/support/serverFixture.h"

namespace quon {
namespace {

namespace fs = std::filesystem;
using counter = std::uint64_t statsBlock::*;

// The counters, in layout order, with their names for messages.
const std::vector<std::pair<const char*, counter>> allCounters = {
    {"datagramsReceived", &statsBlock::datagramsReceived},
    {"datagramsForwarded", &statsBlock::datagramsForwarded},
    {"datagramsAnswered", &statsBlock::datagramsAnswered},
    {"droppedNoSession", &statsBlock::droppedNoSession},
    {"droppedOverLong", &statsBlock::droppedOverLong},
    {"droppedOwnAddress", &statsBlock::droppedOwnAddress},
    {"bytesReceived", &statsBlock::bytesReceived},
    {"bytesForwarded", &statsBlock::bytesForwarded},
    {"requestsHost", &statsBlock::requestsHost},
    {"requestsJoin", &statsBlock::requestsJoin},
    {"requestsRJoin", &statsBlock::requestsRJoin},
    {"requestsPing", &statsBlock::requestsPing},
    {"refusedMaxcn", &statsBlock::refusedMaxcn},
    {"refusedNokey", &statsBlock::refusedNokey},
    {"joinsIgnored", &statsBlock::joinsIgnored},
    {"receiveErrors", &statsBlock::receiveErrors},
    {"sendErrors", &statsBlock::sendErrors},
    {"logLines", &statsBlock::logLines},
    {"consoleLinesDropped", &statsBlock::consoleLinesDropped},
};

// Converts to the unit liveSessions expects, a plain count of nanoseconds since the clock's epoch,
// so that the fixture's time can be compared with the expiries in the block.
std::int64_t nanoseconds(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Gives two independent answers to one question: live() derives the number of sessions from the
// statistics block and the clock alone, counted() asks the server. The tests hold them equal at
// the edges of expiry.
struct serverStatsTest : serverFixture {
    std::int64_t live() const { return liveSessions(server.stats.view(), nanoseconds(clock.monotonicNow())); }
    // What a host request would count now (its sweep changes no liveness).
    std::int64_t counted() { return server.sessionCount(); }
};

// A server of its own for each row of a table.
struct statsBed : serverStatsTest {
    // gtest leaves TestBody pure virtual; the empty override makes the fixture a concrete type
    // that a test can construct as a local variable.
    void TestBody() override {}
    // The session code that a row's setUp obtains and its act sends back; it stays empty for rows
    // that need none.
    std::string code;
};

// Runs one action per row and checks all the counters listed in allCounters, so a row fails both
// when an expected counter stands still and when an unlisted one moves.
TEST_F(serverStatsTest, eachEventMovesExactlyItsCounters) {
    struct event {
        const char* name;
        std::function<void(statsBed&)> setUp;  // not counted
        std::function<void(statsBed&)> act;
        std::vector<std::pair<counter, std::uint64_t>> moved;  // every other counter stays
    };
    // The length matters: the rows that send it expect exactly 24 in bytesReceived, and in
    // bytesForwarded where it is passed on.
    const std::string payload = "payload of 24 bytes ....";
    const event events[] = {
        {"RPING", {}, [](auto& t) { t.receive(v4(1), "RPING 42"); },
         {{&statsBlock::datagramsReceived, 1}, {&statsBlock::bytesReceived, 8}, {&statsBlock::requestsPing, 1},
          {&statsBlock::datagramsAnswered, 1}}},
        {"host", {}, [](auto& t) { t.receive(v4(1), "host"); },
         {{&statsBlock::datagramsReceived, 1}, {&statsBlock::bytesReceived, 4}, {&statsBlock::requestsHost, 1},
          {&statsBlock::datagramsAnswered, 1}, {&statsBlock::logLines, 1}}},
        {"host again tears down first", [](auto& t) { t.code = t.host(v4(1)); }, [](auto& t) { t.receive(v4(1), "host"); },
         {{&statsBlock::datagramsReceived, 1}, {&statsBlock::bytesReceived, 4}, {&statsBlock::requestsHost, 1},
          {&statsBlock::datagramsAnswered, 1}, {&statsBlock::logLines, 2}}},
        {"host refused with MAXCN",
         [](auto& t) {
             // Eight hosts reach the session limit, so the ninth request in act is refused. It
             // still counts as a request and as an answer, because MAXCN is sent back.
             for (std::uint8_t i = 1; i <= 8; ++i) t.host(v4(i));
         },
         [](auto& t) { t.receive(v4(9), "host"); },
         {{&statsBlock::datagramsReceived, 1}, {&statsBlock::bytesReceived, 4}, {&statsBlock::requestsHost, 1},
          {&statsBlock::datagramsAnswered, 1}, {&statsBlock::refusedMaxcn, 1}, {&statsBlock::logLines, 1}}},
        {"join of no session", {}, [](auto& t) { t.receive(v4(2), "join ABCDEF"); },
         {{&statsBlock::datagramsReceived, 1}, {&statsBlock::bytesReceived, 11}, {&statsBlock::requestsJoin, 1},
          {&statsBlock::refusedNokey, 1}, {&statsBlock::datagramsAnswered, 1}, {&statsBlock::logLines, 1}}},
        {"rjoin of no session", {}, [](auto& t) { t.receive(v4(2), "rjoin ABCDEF"); },
         {{&statsBlock::datagramsReceived, 1}, {&statsBlock::bytesReceived, 12}, {&statsBlock::requestsRJoin, 1},
          {&statsBlock::refusedNokey, 1}, {&statsBlock::datagramsAnswered, 1}, {&statsBlock::logLines, 1}}},
        {"join accepted", [](auto& t) { t.code = t.host(v4(1)); },
         [](auto& t) { t.receive(v4(2), "join " + t.code); },
         {{&statsBlock::datagramsReceived, 1}, {&statsBlock::bytesReceived, 11}, {&statsBlock::requestsJoin, 1},
          {&statsBlock::datagramsAnswered, 1}, {&statsBlock::logLines, 1}}},
        {"rjoin accepted: one answer, one notice to the host", [](auto& t) { t.code = t.host(v4(1)); },
         [](auto& t) { t.receive(v4(2), "rjoin " + t.code); },
         {{&statsBlock::datagramsReceived, 1}, {&statsBlock::bytesReceived, 12}, {&statsBlock::requestsRJoin, 1},
          {&statsBlock::datagramsAnswered, 1}, {&statsBlock::logLines, 3}}},
        {"repeated join: ignored, unanswered",
         [](auto& t) { t.code = t.joined(v4(1), v4(2)); },
         [](auto& t) { t.receive(v4(2), "join " + t.code); },
         {{&statsBlock::datagramsReceived, 1}, {&statsBlock::bytesReceived, 11}, {&statsBlock::requestsJoin, 1},
          {&statsBlock::joinsIgnored, 1}}},
        {"payload from a stranger", {}, [&](auto& t) { t.receive(v4(7), payload); },
         {{&statsBlock::datagramsReceived, 1}, {&statsBlock::bytesReceived, 24}, {&statsBlock::droppedNoSession, 1}}},
        {"payload from a host without guest", [](auto& t) { t.code = t.host(v4(1)); },
         [&](auto& t) { t.receive(v4(1), payload); },
         {{&statsBlock::datagramsReceived, 1}, {&statsBlock::bytesReceived, 24}, {&statsBlock::droppedNoSession, 1}}},
        {"payload forwarded, host to guest", [](auto& t) { t.joined(v4(1), v4(2)); },
         [&](auto& t) { t.receive(v4(1), payload); },
         {{&statsBlock::datagramsReceived, 1}, {&statsBlock::bytesReceived, 24}, {&statsBlock::datagramsForwarded, 1},
          {&statsBlock::bytesForwarded, 24}}},
        {"payload forwarded, guest to host, untrimmed", [](auto& t) { t.joined(v4(1), v4(2)); },
         [](auto& t) { t.receive(v4(2), " x\n"); },
         {{&statsBlock::datagramsReceived, 1}, {&statsBlock::bytesReceived, 3}, {&statsBlock::datagramsForwarded, 1},
          {&statsBlock::bytesForwarded, 3}}},
        {"forward whose send fails", [](auto& t) { t.joined(v4(1), v4(2)); },
         [&](auto& t) {
             // Makes the forward fail at the socket. The expected row still has 1 datagram and 24
             // bytes forwarded, with the failure told by sendErrors and one log line on top.
             t.socket.failNext("refused");
             t.receive(v4(1), payload);
         },
         {{&statsBlock::datagramsReceived, 1}, {&statsBlock::bytesReceived, 24}, {&statsBlock::datagramsForwarded, 1},
          {&statsBlock::bytesForwarded, 24}, {&statsBlock::sendErrors, 1}, {&statsBlock::logLines, 1}}},
        {"guest whose host entries lapsed",
         [](auto& t) {
             // The host's entries, made at 0 s, last till 120 s; the guest joins at 100 s and its
             // own last till 130 s. At 120 s and 1 ns the guest is still known but its host is
             // not, so the payload is dropped.
             auto code = t.host(v4(1));
             t.clock.advance(100s);
             t.receive(v4(2), "join " + code);
             t.clock.advance(20s + 1ns);
         },
         [&](auto& t) { t.receive(v4(2), payload); },
         {{&statsBlock::datagramsReceived, 1}, {&statsBlock::bytesReceived, 24}, {&statsBlock::droppedNoSession, 1}}},
    };
    for (const auto& e : events) {
        SCOPED_TRACE(e.name);
        // A new server for the row, so sessions, lapsed entries and counts of one row cannot leak
        // into the next.
        statsBed t;
        if (e.setUp) e.setUp(t);
        // Taken by value after setUp: it must keep the old numbers while act runs, and what setUp
        // counted drops out of the difference.
        statsBlock before = t.server.stats.view();
        e.act(t);
        const statsBlock& after = t.server.stats.view();
        for (const auto& [name, field] : allCounters) {
            std::uint64_t expected = 0;
            // Looks the counter up among the row's pairs by member pointer; one that is not listed
            // keeps the expected value 0.
            for (const auto& [moved, by] : e.moved)
                if (moved == field) expected = by;
            EXPECT_EQ(after.*field - before.*field, expected) << name;
        }
    }
}

// Follows two sessions with different expiries over time that passes without traffic, which shows
// that the count comes from the clock and not from an event that clears slots.
TEST_F(serverStatsTest, liveSessionsAreWhatAHostRequestWouldCountAndLapseWithoutTraffic) {
    EXPECT_EQ(live(), 0);
    host(v4(1));  // lapses after 120 s
    clock.advance(10s);
    auto code = joined(v4(2), v4(3));  // at 10 s; the guest entries last till 40 s
    clock.advance(20s);
    receive(v4(3), "x");  // at 30 s: all four renewed till 60 s
    EXPECT_EQ(live(), 2);

    // Instants around each expiry; nothing is received meanwhile.
    struct { std::chrono::nanoseconds by; std::int64_t live; } steps[] = {
        {30s, 2},         // 60 s: the joined session's last live instant
        {1ns, 1},         // lapsed; the other still waits for a guest
        {60s - 1ns, 1},   // 120 s
        {1ns, 0},
    };
    // An expiry is inclusive: at exactly 60 s the joined session still counts, 1 ns later it does
    // not. The steps add up, so 60 s + 1 ns and then 60 s - 1 ns land on 120 s, the waiting host's
    // last instant.
    for (const auto& s : steps) {
        clock.advance(s.by);
        // Read before counted(), whose sweep could otherwise tidy the entries first and hide a
        // count that depends on it.
        EXPECT_EQ(live(), s.live);
        EXPECT_EQ(counted(), s.live);
    }
    // A renewal of a lapsed session does not bring it back.
    server.keepSessionAlive(code);
    EXPECT_EQ(live(), 0);
}

// A waiting host's slot would last 120 s. Traffic at 0 s cuts it to 30 s, and traffic at 29 s
// moves the end to 59 s.
TEST_F(serverStatsTest, theFirstRenewalCutsTheSlotTo30SecondsAndEachLaterOneMovesIt) {
    joined(v4(1), v4(2));
    receive(v4(1), "x");
    clock.advance(29s);
    receive(v4(2), "x");
    // Now at 59 s, the last live instant after the second renewal; without that renewal the
    // session would have ended at 30 s.
    clock.advance(30s);
    EXPECT_EQ(live(), 1);
    EXPECT_EQ(counted(), 1);
    clock.advance(1ns);
    EXPECT_EQ(live(), 0);
    EXPECT_EQ(counted(), 0);
}

// Walks the slots through filling, replacement, refusal, deletion and lapse, with the block and
// the server agreeing on the way.
TEST_F(serverStatsTest, teardownFreesTheSlotAndEightSessionsFillEverySlot) {
    for (std::uint8_t i = 1; i <= 8; ++i) host(v4(i));
    EXPECT_EQ(live(), 8);
    host(v4(3));  // torn down and opened again: still eight
    EXPECT_EQ(server.stats.view().storeEntries, store.heldEntries());  // refreshed after every request
    EXPECT_EQ(live(), 8);
    EXPECT_EQ(counted(), 8);
    // The refused request must not take or disturb a slot.
    receive(v4(9), "host");  // MAXCN
    EXPECT_EQ(live(), 8);

    // Opens peer 4's session afresh because the loop above kept no codes, and deletion needs one.
    // The replacement keeps the count at eight, so the deletion leaves seven.
    auto code = host(v4(4));
    server.deleteSession(code);
    EXPECT_EQ(live(), 7);
    EXPECT_EQ(counted(), 7);

    // Lapsed slots are taken again by new sessions.
    clock.advance(121s);
    // One second past the 120 s of a waiting host, so all the sessions are gone without a
    // teardown.
    EXPECT_EQ(live(), 0);
    // Addresses not used before, so none of these requests tears down an old session; reaching
    // eight means the lapsed slots were reused.
    for (std::uint8_t i = 11; i <= 18; ++i) host(v4(i));
    EXPECT_EQ(live(), 8);
    EXPECT_EQ(counted(), 8);
}

// receiveFailed sorts failures by what the error says, so the test takes a genuine error from a
// loopback socket instead of writing the text itself.
TEST(serverStats, receiveFailuresTellOverLongDatagramsFromErrors) {
    // The wording that the real socket uses for a datagram that did not fit.
    auto server = udpSocket::open(0);
    auto client = udpSocket::open(0);
    ASSERT_TRUE(server.ok() && client.ok());
    auto to = peerAddress::fromIPv4({127, 0, 0, 1}, server.value().boundPort());
    // One byte more than the receive buffer holds. A false result means the send succeeded, so the
    // failure below belongs to the receiving side.
    ASSERT_FALSE(client.value().sendTo(std::string(receiveBufferSize + 1, 'x'), to));
    std::array<char, receiveBufferSize> buffer;
    auto received = server.value().receive(buffer);
    ASSERT_FALSE(received.ok());

    serverStats stats;
    stats.receiveFailed(received.error());
    // An ordinary socket error carries no datagram: it raises receiveErrors and leaves
    // datagramsReceived alone.
    stats.receiveFailed(failure{"read udp: Bad file descriptor", errorKind::socketError});
    stats.droppedOwnAddress(5);
    EXPECT_EQ(stats.view().droppedOverLong, 1u);
    EXPECT_EQ(stats.view().receiveErrors, 1u);
    EXPECT_EQ(stats.view().droppedOwnAddress, 1u);
    EXPECT_EQ(stats.view().datagramsReceived, 2u);  // the over-long one and the forged one
    // Just the 5 bytes of the datagram from the own address; the over-long one adds to the
    // datagrams but not to the bytes.
    EXPECT_EQ(stats.view().bytesReceived, 5u);
}

// A temporary directory that lives as long as the object and is removed with all it holds.
struct scratch {
    scratch() {
        std::string pattern = (fs::temp_directory_path() / "quon-stats-XXXXXX").string();
        // mkdtemp writes the chosen name over the X characters in place, hence the mutable buffer;
        // path stays empty if it fails.
        if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~scratch() {
        // Selects the overload that reports errors through a code, since a destructor should not
        // throw on a failed removal.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

TEST(serverStats, publishReplacesTheFileKeepsTheCountsAndReadersSeeEachStore) {
    scratch dir;
    auto file = (dir.path / statsFileName).string();
    {
        // The inner scope closes the stream, so the old content is on disk before publish meets
        // it.
        std::ofstream old{file};
        old << std::string(5000, 'x');  // an earlier run's file, of another size
    }

    serverStats stats;
    stats.add(&statsBlock::requestsPing, 3);
    // publish returns a failure or nothing, so false is success. The arguments after the path are
    // the port, the session limit, the start time and the pid.
    ASSERT_FALSE(stats.publish(file, 7000, 8, 1767225600, 1));
    EXPECT_TRUE(stats.published());

    struct stat info;
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type bits. Mode 0644 lets a reader under another account open the
    // file while only the owner writes.
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_EQ(static_cast<std::size_t>(info.st_size), sizeof(statsBlock));
    for (const auto& entry : fs::directory_iterator{dir.path})
        EXPECT_EQ(entry.path().filename(), statsFileName) << "left behind";

    stats.add(&statsBlock::datagramsForwarded, 41);
    stats.add(&statsBlock::datagramsForwarded);
    // There is no second publish after the additions: 41 plus the default step of 1 must show as
    // 42 straight from the file.
    auto read = readInstance(dir.path.string());
    ASSERT_TRUE(read.ok()) << read.error().text;
    EXPECT_EQ(read.value().block.port, 7000);
    EXPECT_EQ(read.value().block.maxActiveSessions, 8);
    EXPECT_EQ(read.value().block.startedAt, 1767225600);
    EXPECT_EQ(read.value().block.requestsPing, 3u);  // counted before the file existed
    EXPECT_EQ(read.value().block.datagramsForwarded, 42u);
}

// A second server in the same directory must not take the file of one that
// runs (the first would go on writing a file nobody can read); once the first
// is gone, its file is an old one like any other.
TEST(serverStats, aFileThatARunningServerHoldsIsLeftToIt) {
    scratch dir;
    auto file = (dir.path / statsFileName).string();
    // An optional, so that reset() below can end the first server's hold in the middle of the
    // test.
    std::optional<serverStats> first{std::in_place};
    ASSERT_FALSE(first->publish(file, 7000, 8, 1767225600, 4242));
    first->add(&statsBlock::requestsHost, 5);

    serverStats second;
    auto refused = second.publish(file, 7001, 8, 1767225601, 4343);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->text, file + " belongs to the running server with pid 4242");
    EXPECT_FALSE(second.published());
    auto read = readInstance(dir.path.string());
    ASSERT_TRUE(read.ok()) << read.error().text;
    EXPECT_TRUE(read.value().running);
    EXPECT_EQ(read.value().block.port, 7000);
    first->add(&statsBlock::requestsHost);
    // 5 + 1 seen through the path proves that the refused publish did not swap the file for
    // another.
    EXPECT_EQ(readInstance(dir.path.string()).value().block.requestsHost, 6u);  // still the file it writes

    // Destroying the object gives up the lock but leaves the file: it stays readable with running
    // false, and a third server may then replace it.
    first.reset();
    read = readInstance(dir.path.string());
    ASSERT_TRUE(read.ok()) << read.error().text;
    EXPECT_FALSE(read.value().running);
    serverStats third;
    ASSERT_FALSE(third.publish(file, 7002, 8, 1767225602, 4444));
    read = readInstance(dir.path.string());
    ASSERT_TRUE(read.ok()) << read.error().text;
    EXPECT_TRUE(read.value().running);
    EXPECT_EQ(read.value().block.port, 7002);
    EXPECT_EQ(std::distance(fs::directory_iterator{dir.path}, fs::directory_iterator{}), 1)
        << "no temporary file left behind";
}

// A failed publish must cost the file and nothing else: counting goes on in memory, with the port
// already filled in.
TEST(serverStats, aDirectoryWithoutRoomForTheFileLeavesTheCountsInMemory) {
    scratch dir;
    fs::create_directory(dir.path / statsFileName);  // the name is taken by a directory
    std::ofstream{dir.path / "plain"} << "a file, not a directory";
    struct {
        const char* name;
        fs::path at;
    } cases[] = {
        {"name taken by a directory", dir.path / statsFileName},
        {"parent is a file", dir.path / "plain" / statsFileName},
        {"parent missing", dir.path / "gone" / statsFileName},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serverStats stats;
        auto failed = stats.publish(c.at.string(), 7000, 8, 0, 1);
        ASSERT_TRUE(failed.has_value());
        // The message has to name the directory, so that an operator can tell where the file could
        // not be made.
        EXPECT_NE(failed->text.find(c.at.parent_path().string()), std::string::npos) << failed->text;
        EXPECT_FALSE(stats.published());
        stats.add(&statsBlock::datagramsForwarded);
        EXPECT_EQ(stats.view().datagramsForwarded, 1u);
        EXPECT_EQ(stats.view().port, 7000);
    }
    // The two entries are the ones made above, the directory with the file's name and "plain".
    EXPECT_EQ(std::distance(fs::directory_iterator{dir.path}, fs::directory_iterator{}), 2)
        << "no temporary file left behind";
}

}  // namespace
}  // namespace quon
