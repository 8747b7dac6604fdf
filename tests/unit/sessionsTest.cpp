/*
 * Drives the relay server with datagrams from made-up addresses and checks its replies, log lines
 * and stored records. A session is up to four linked records: code_hosts and hosts_code tie a code
 * to its host for 120 seconds, code_guests and guests_code tie it to a guest for 30, and
 * forwarding finds the other peer through them. Time moves only by clock.advance, and a record is
 * still live at exactly its limit, hence the many steps of one extra nanosecond. takeSent and
 * takeMessages empty what has gathered, so tests call them after the setup to leave just the step
 * being checked.
 */
#include <gtest/gtest.h>

#include <set>

#include "tests/support/serverFixture.h"

namespace quon {
namespace {

using namespace std::chrono_literals;
using strings = std::vector<std::string>;

using sessionsTest = serverFixture;

// Builds expected log text for escaped bytes, where the repeated unit is longer than the single
// character that std::string's own constructor repeats: four characters taken 64 times give 256.
// Zero times gives an empty string.
std::string repeated(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// --- match codes and session identifiers

TEST_F(sessionsTest, matchCodesAreSixCharactersOfTheAlphabet) {
    // One draw picks one character, so the draws work inwards from both ends of the alphabet: 0
    // gives 2, 25 gives Z, 1 gives 3 and 24 gives Y. A bound other than 26 would either miss
    // characters or run past the alphabet.
    random.add({0, 25, 1, 24, 2, 23});
    EXPECT_EQ(server.genMatch(v4(1)), "2Z3Y4X");
    EXPECT_EQ(std::set<std::int64_t>(random.bounds.begin(), random.bounds.end()), std::set<std::int64_t>{26});

    // The clock stands still here, so all 200 codes are live together, far more than the eight
    // sessions that hosting allows: genMatch itself does not apply that limit.
    seededRandom real{12345};
    relayServer seeded{9000, store, 8, clock, real, log};
    for (int i = 0; i < 200; ++i) {
        auto code = seeded.genMatch(v4(1));
        ASSERT_EQ(code.size(), 6u);
        for (char c : code) ASSERT_NE(codeAlphabet.find(c), std::string_view::npos) << code;
    }
}

TEST_F(sessionsTest, genMatchDrawsAgainWhileTheCodeIsLive) {
    random.add({0, 0, 0, 0, 0, 0});
    EXPECT_EQ(server.genMatch(v4(1)), "222222");
    // Twelve draws make two codes. The first six spell 222222, which is still live, so genMatch
    // throws it away and takes the next six, whose final 1 turns the last character into 3.
    random.add({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    EXPECT_EQ(server.genMatch(v4(2)), "222223");
    std::string holder;
    store.get("code_hosts:222222", holder);
    EXPECT_EQ(holder, keyOf(v4(1)));  // the live entry is untouched

    clock.advance(120s + 1ns);  // lapsed: free again, for a fresh 120 s
    random.add({0, 0, 0, 0, 0, 0});
    EXPECT_EQ(server.genMatch(v4(3)), "222222");
    store.get("code_hosts:222222", holder);
    EXPECT_EQ(holder, keyOf(v4(3)));
    // Exactly 120 seconds after the second issue the record still exists. It goes one nanosecond
    // later, which shows that reissuing the code started a full new term.
    clock.advance(120s);
    EXPECT_TRUE(store.exists("code_hosts:222222"));
    clock.advance(1ns);
    EXPECT_FALSE(store.exists("code_hosts:222222"));
}

TEST_F(sessionsTest, sessionIdentifierIsUnixSecondsAndFourDigits) {
    // The 999 milliseconds check that the time is cut to whole seconds: rounding would give
    // 1767225601.
    clock.setWall(std::chrono::system_clock::time_point{1767225600s + 999ms});
    struct {
        std::int64_t draw;
        std::string id;
    } cases[] = {{0, "1767225600-0000"}, {42, "1767225600-0042"}, {9999, "1767225600-9999"}};
    // The draw is padded with zeros to four digits, so 42 becomes 0042. The bound of 10000 keeps
    // the largest draw at 9999, which still fits.
    for (const auto& c : cases) {
        random.add({c.draw});
        EXPECT_EQ(generateSessionID(clock, random), c.id);
        EXPECT_EQ(random.bounds.back(), 10000);
    }
}

// --- hosting

TEST_F(sessionsTest, hostGetsACodeAndIsRecordedFor120Seconds) {
    random.add({3, 4, 5, 6, 7, 8});
    receive(v4(1), "host");
    auto sent = takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, "679ACD");
    EXPECT_EQ(sent[0].to, v4(1));
    EXPECT_EQ(takeMessages(), strings{"679ACD: " + keyOf(v4(1)) + " assigned to P1"});

    std::string value;
    EXPECT_TRUE(store.get("hosts_code:" + keyOf(v4(1)), value));
    EXPECT_EQ(value, "679ACD");
    clock.advance(120s);
    EXPECT_EQ(server.sessionCount(), 1);
    clock.advance(1ns);
    EXPECT_EQ(server.sessionCount(), 0);
    // heldEntries counts what the store still holds, lapsed records included, so zero means that
    // both host records were removed and not merely treated as missing.
    EXPECT_EQ(store.heldEntries(), 0u);
}

TEST_F(sessionsTest, theNinthHostIsRefusedUntilASessionLapses) {
    // A length of six tells a code from the refusal MAXCN:8, which has seven characters.
    for (std::uint8_t i = 1; i <= 8; ++i) EXPECT_EQ(host(v4(i)).size(), 6u);
    clock.advance(10s);
    takeSent();
    takeMessages();
    receive(v6(9), "host");
    auto sent = takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, "MAXCN:8");
    EXPECT_EQ(takeMessages(), strings{keyOf(v6(9)) + ": Max Active Sessions Hit (8)"});
    EXPECT_FALSE(store.exists("hosts_code:" + keyOf(v6(9))));

    clock.advance(110s + 1ns);  // all eight lapse
    EXPECT_EQ(host(v6(9)).size(), 6u);
    // The eight lapsed hosts left sixteen records. The two that remain are the new host's
    // code_hosts and hosts_code.
    EXPECT_EQ(store.heldEntries(), 2u);  // the sweep took every lapsed entry
}

TEST_F(sessionsTest, aFullServerStillServesAHostThatAsksAgain) {
    std::string first;
    // After the loop, first holds the code of the eighth host, the one that asks again below.
    for (std::uint8_t i = 1; i <= 8; ++i) first = host(v4(i));
    takeMessages();
    auto second = host(v4(8));
    EXPECT_NE(second, "MAXCN:8");
    // The order of the lines matters: the old session is deleted before the new one is assigned,
    // which brings the count from eight to seven and leaves room under the limit.
    EXPECT_EQ(takeMessages(), (strings{first + ": Session Deleted", second + ": " + keyOf(v4(8)) + " assigned to P1"}));
}

TEST_F(sessionsTest, hostingAgainTearsDownTheOldSession) {
    auto old = joined(v4(1), v4(2));
    takeSent();
    auto fresh = host(v4(1));
    EXPECT_NE(fresh, old);
    takeSent();

    receive(v4(2), "to the old host");  // the old guest's records are gone
    EXPECT_TRUE(takeSent().empty());
    takeMessages();
    receive(v4(3), "join " + old);
    EXPECT_EQ(takeSent()[0].bytes, "NOKEY");
    EXPECT_EQ(takeMessages(), strings{"No host assigned to join|" + old});
}

// One address can be a host and a guest at once, under separate records. Hosting again clears the
// session that the address hosts, not its guests_code record, so a payload that finds no guest in
// its own session falls through to the guest direction.
TEST_F(sessionsTest, hostingLeavesTheHostsGuestRecordsAlone) {
    auto a = joined(v4(1), v4(2));
    host(v4(2));  // the guest of a hosts a session of its own
    takeSent();
    receive(v4(2), "payload");
    auto sent = takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, v4(1));  // its own session has no guest: it still reaches a's host
}

// --- joining

TEST_F(sessionsTest, joinRecordsTheGuestFor30SecondsAndAnswersStart) {
    auto code = host(v4(1));
    takeSent();
    takeMessages();
    receive(v6(2), "join " + code);
    auto sent = takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, "START");
    EXPECT_EQ(sent[0].to, v6(2));
    EXPECT_EQ(takeMessages(), strings{code + ": " + keyOf(v6(2)) + " assigned to P2"});
    std::string value;
    EXPECT_TRUE(store.get("guests_code:" + keyOf(v6(2)), value));
    EXPECT_EQ(value, code);
    EXPECT_TRUE(store.get("code_guests:" + code, value));
    EXPECT_EQ(value, keyOf(v6(2)));
    // The join put 30 seconds on the guest records alone. The host records keep the 120 seconds
    // they got from hosting, so the code can still be joined.
    clock.advance(30s + 1ns);
    EXPECT_FALSE(store.exists("code_guests:" + code));
    EXPECT_TRUE(store.exists("code_hosts:" + code));
}

// Exactly one character after the verb is skipped, whether a space or a bar, so a second space
// stays in the code that is looked up. The 64-byte limit counts raw bytes before escaping: 64
// control bytes still log as 256 characters. The count in brackets is the full raw length, as in
// 63 + 2 + 4 = 69 for the split character.
TEST_F(sessionsTest, unknownCodesGetNokeyAndAnEscapedLine) {
    host(v4(1));
    takeSent();
    takeMessages();
    struct {
        std::string datagram, line;
    } cases[] = {
        {"join ZZZZZZ", "No host assigned to join|ZZZZZZ"},
        {"rjoin ZZZZZZ", "No host assigned to rjoin|ZZZZZZ"},
        {"join", "No host assigned to join|"},
        {"join ", "No host assigned to join|"},
        {"rjoin|", "No host assigned to rjoin|"},
        {"join  X", "No host assigned to join| X"},
        {"join a\n2026-01-01T00:00:00Z: forged", "No host assigned to join|a\\x0a2026-01-01T00:00:00Z: forged"},
        {"rjoin \x1b]0;t\x07 \xc2\x9b \\", "No host assigned to rjoin|\\x1b]0;t\\x07 \\xc2\\x9b \\\\"},
        // At most the first 64 bytes of the peer's text, escaped, then its full length.
        {"join " + std::string(64, 'A'), "No host assigned to join|" + std::string(64, 'A')},
        {"join " + std::string(65, 'A'), "No host assigned to join|" + std::string(64, 'A') + "...(65 bytes)"},
        {"rjoin " + std::string(2042, '\x01'),
         "No host assigned to rjoin|" + repeated("\\x01", 64) + "...(2042 bytes)"},
        {"join " + std::string(63, 'A') + "\xc3\xa9" + "tail", // a character cut in two is escaped
         "No host assigned to join|" + std::string(63, 'A') + "\\xc3...(69 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.datagram);
        receive(v4(2), c.datagram);
        auto sent = takeSent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].bytes, "NOKEY");
        EXPECT_EQ(sent[0].to, v4(2));
        EXPECT_EQ(takeMessages(), strings{c.line});
    }
    // Codes are matched with case: a live code sent with its letters in lower case is not found.
    auto lower = host(v4(3));
    for (auto& c : lower) c = static_cast<char>(std::tolower(c));
    takeSent();
    receive(v4(4), "join " + lower);
    EXPECT_EQ(takeSent()[0].bytes, "NOKEY");
}

TEST_F(sessionsTest, silentRefusalsSendAndLogNothing) {
    auto a = joined(v4(1), v4(2));
    auto b = host(v4(3));
    takeSent();
    takeMessages();
    struct {
        peerAddress from;
        std::string datagram;
    } cases[] = {
        {v4(1), "join " + a},   // the host joins its own code
        {v4(1), "rjoin " + a},
        {v4(2), "join " + a},   // the live guest repeats its join
        {v4(2), "rjoin " + a},
        {v4(2), "join " + b},   // the live guest joins another session
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.datagram);
        // The clock does not move inside the loop, so no record can lapse and hide an added one.
        // The count stays at six: four records for the joined session and two for the session
        // without a guest.
        auto before = store.heldEntries();
        receive(c.from, c.datagram);
        EXPECT_TRUE(takeSent().empty());
        EXPECT_TRUE(takeMessages().empty());
        EXPECT_EQ(store.heldEntries(), before);
    }

    clock.advance(30s + 1ns);  // once the guest entry lapses, the same join is accepted
    receive(v4(2), "join " + a);
    EXPECT_EQ(takeSent().at(0).bytes, "START");
}

TEST_F(sessionsTest, aHostMayJoinAnotherSession) {
    auto a = host(v4(1));
    auto b = host(v4(2));
    takeSent();
    receive(v4(1), "join " + b);
    EXPECT_EQ(takeSent().at(0).bytes, "START");
    // Session a has no guest yet, so the host direction finds nobody and the payload goes out by
    // the sender's guest record for b.
    receive(v4(1), "to b's host");
    auto sent = takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, v4(2));
    receive(v4(3), "join " + a);  // now a has a guest: the host direction wins
    takeSent();
    receive(v4(1), "to a's guest");
    sent = takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, v4(3));
}

TEST_F(sessionsTest, aThirdPeerReplacesTheGuest) {
    auto code = joined(v4(1), v4(2));
    takeSent();
    takeMessages();
    receive(v4(3), "join " + code);
    EXPECT_EQ(takeSent().at(0).bytes, "START");
    EXPECT_EQ(takeMessages(), strings{code + ": " + keyOf(v4(3)) + " assigned to P2"});

    receive(v4(1), "from host");
    auto sent = takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, v4(3));

    // The earlier guest still reaches the host until its own entry lapses:
    // renewals cover only the newest guest.
    clock.advance(20s);
    // This datagram renews the session's current records, among them the guests_code of v4(3), to
    // 50 seconds. The sender's own guests_code is not one of them and still ends at 30, so at 30
    // seconds and a nanosecond v4(2) is dropped while v4(3) gets through.
    receive(v4(2), "from earlier guest");
    EXPECT_EQ(takeSent().size(), 1u);
    clock.advance(10s + 1ns);
    receive(v4(2), "dropped");
    EXPECT_TRUE(takeSent().empty());
    receive(v4(3), "newest guest still live");
    EXPECT_EQ(takeSent().size(), 1u);
}

TEST_F(sessionsTest, rjoinIntroducesThePeersWithOneIdentifier) {
    auto hostAddress = v4(1, 40000);
    auto guestAddress = v6(0xabc, 50000);
    auto code = host(hostAddress);
    takeSent();
    takeMessages();
    clock.setWall(std::chrono::system_clock::time_point{1767225600s});
    // A single queued draw serves both notices, because the two peers must receive the same
    // identifier.
    random.add({42});
    receive(guestAddress, "rjoin " + code);
    EXPECT_EQ(takeMessages(), (strings{code + ": " + keyOf(guestAddress) + " assigned to P2",
                                       code + " GUEST: [2001:db8::abc]:50000", code + " HOST: 192.0.2.1:40000"}));
    auto sent = takeSent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].to, guestAddress);
    EXPECT_EQ(sent[0].bytes, "OPPADDR 192.0.2.1:40000:1767225600-0042");
    EXPECT_EQ(sent[1].to, hostAddress);
    // The notice carries an IPv6 address without the brackets used in the log, so its colons run
    // into the separators. The port and the identifier are the last two fields, counted from the
    // right.
    EXPECT_EQ(sent[1].bytes, "OPPADDR 2001:db8::abc:50000:1767225600-0042");

    receive(guestAddress, "relayed as after join");
    EXPECT_EQ(takeSent().at(0).to, hostAddress);
}

TEST_F(sessionsTest, rjoinSendsTheSecondNoticeAfterAFailedFirst) {
    auto code = host(v4(1));
    takeSent();
    takeMessages();
    socket.failNext("Network is unreachable");
    receive(v4(2), "rjoin " + code);
    // The socket's list holds attempts, failed ones included, so two entries mean that the host's
    // notice was still tried after the guest's had failed.
    EXPECT_EQ(socket.sent.size(), 2u);
    auto messages = takeMessages();
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[3], "udp send error to 192.0.2.2:5000: Network is unreachable");
}

TEST_F(sessionsTest, rjoinWithAnUndecodableHostKeyLogsAndSendsNothing) {
    auto code = host(v4(1));
    // Overwrites the host's key in place, so the code is still found but its address cannot be
    // decoded. The guest is recorded before the decoding, which is why its record and its log line
    // remain after the error.
    store.set("code_hosts:" + code, "not a key", 120s);
    takeSent();
    takeMessages();
    receive(v4(2), "rjoin " + code);
    EXPECT_TRUE(takeSent().empty());
    EXPECT_EQ(takeMessages(), (strings{code + ": " + keyOf(v4(2)) + " assigned to P2", code + ": OPPADDR unpack error"}));
    EXPECT_TRUE(store.exists("guests_code:" + keyOf(v4(2))));  // nothing is undone
}

// --- forwarding

TEST_F(sessionsTest, payloadsArriveByteForByteInBothDirections) {
    auto code = joined(v4(1), v6(2));
    takeSent();
    takeMessages();
    // Holds each byte value once, zero included, so a payload treated as a C string would be cut
    // at its first byte. The other payloads would show trimming of spaces or line ends, and the
    // empty one must still be forwarded as a datagram.
    std::string binary;
    for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
    for (const std::string& payload : {binary, std::string{"line\r\n"}, std::string{" \t\n"}, std::string{},
                                       std::string(2048, 'x'), std::string{"\xc2\xa0"}}) {
        receive(v4(1), payload);
        receive(v6(2), payload);
        auto sent = takeSent();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].bytes, payload);
        EXPECT_EQ(sent[0].to, v6(2));
        EXPECT_EQ(sent[1].bytes, payload);
        EXPECT_EQ(sent[1].to, v4(1));
    }
    EXPECT_TRUE(takeMessages().empty());
}

TEST_F(sessionsTest, dropsAreSilent) {
    auto lonely = host(v4(1));
    auto code = joined(v4(2), v4(3));
    takeSent();
    takeMessages();
    receive(v4(9), "stranger");
    receive(v4(1), "no guest yet");
    // Nothing was forwarded between the pair, so their host records still have their 120 seconds.
    // Only the guest half is gone, and that alone stops both directions.
    clock.advance(30s + 1ns);  // the joined pair's guest lapses
    receive(v4(2), "its guest lapsed");
    receive(v4(3), "lapsed guest");
    EXPECT_TRUE(takeSent().empty());
    EXPECT_TRUE(takeMessages().empty());
    (void)lonely;
    (void)code;
}

TEST_F(sessionsTest, guestOfALapsedHostIsDropped) {
    clock.advance(0s);
    auto code = host(v4(1));
    clock.advance(100s);  // a late join outlives the host entries
    receive(v4(2), "join " + code);
    takeSent();
    // The time is now just past 120 seconds: the host records are gone, but the guest's, made at
    // 100, last until 130. A dropped datagram must not renew them, or the guest record would reach
    // 150 and the last check would fail.
    clock.advance(20s + 1ns);
    receive(v4(2), "to the lapsed host");
    receive(v4(1), "from the lapsed host");
    EXPECT_TRUE(takeSent().empty());
    EXPECT_TRUE(store.exists("guests_code:" + keyOf(v4(2))));  // until 130 s
    clock.advance(10s);
    EXPECT_FALSE(store.exists("guests_code:" + keyOf(v4(2))));
}

TEST_F(sessionsTest, aFailedSendStillRenewsTheSession) {
    joined(v4(1), v4(2));
    takeSent();
    takeMessages();
    clock.advance(25s);
    socket.failNext("No buffer space available");
    receive(v4(2), "lost");
    EXPECT_EQ(takeMessages(), strings{"udp send error to 192.0.2.1:5000: No buffer space available"});
    clock.advance(29s);
    receive(v4(1), "still joined");
    // Two entries: the failed attempt and this one. The failed send at 25 seconds moved the limit
    // to 55, so the host still has its guest at 54. Without that renewal the guest records would
    // have ended at 30.
    EXPECT_EQ(takeSent().size(), 2u);
}

// --- timing

TEST_F(sessionsTest, aSessionLivesWhileDatagramsFlowLessThan30SecondsApart) {
    auto code = joined(v4(1), v4(2));
    takeSent();
    // Ten steps of 29 seconds add up to 290, well past the 120 that hosting grants, so only the
    // renewals keep the session alive. The senders alternate, guest first, to show that either
    // direction renews.
    for (int i = 0; i < 10; ++i) {
        clock.advance(29s);
        receive(i % 2 ? v4(1) : v4(2), "tick");
        ASSERT_EQ(takeSent().size(), 1u) << i;
    }
    clock.advance(30s);
    for (auto key : {"code_hosts:" + code, "code_guests:" + code, "hosts_code:" + keyOf(v4(1)),
                     "guests_code:" + keyOf(v4(2))}) {
        EXPECT_TRUE(store.exists(key)) << key;  // live at exactly 30 s
    }
    clock.advance(1ns);
    receive(v4(1), "too late");
    receive(v4(2), "too late");
    EXPECT_TRUE(takeSent().empty());
    EXPECT_EQ(server.sessionCount(), 0);
}

// Renewal sets a new limit of 30 seconds from now; it does not add to the old one. The forward at
// 1 second therefore moves the end of the host records from 120 back to 31.
TEST_F(sessionsTest, theFirstForwardCutsTheHostEntriesTo30Seconds) {
    auto code = joined(v4(1), v4(2));
    clock.advance(1s);
    receive(v4(1), "first");
    clock.advance(30s + 1ns);
    EXPECT_FALSE(store.exists("code_hosts:" + code));
    EXPECT_FALSE(store.exists("hosts_code:" + keyOf(v4(1))));
}

TEST_F(sessionsTest, aJoinDoesNotLengthenTheHostEntries) {
    auto code = host(v4(1));
    clock.advance(100s);
    receive(v4(2), "join " + code);
    clock.advance(20s);
    // sessionCount goes by the host records: it drops to zero just after 120 seconds although
    // code_guests, made at 100, lasts until 130.
    EXPECT_EQ(server.sessionCount(), 1);
    clock.advance(1ns);
    EXPECT_EQ(server.sessionCount(), 0);
    EXPECT_TRUE(store.exists("code_guests:" + code));
    clock.advance(10s);
    EXPECT_FALSE(store.exists("code_guests:" + code));
}

TEST_F(sessionsTest, aJoinedSessionWithoutTrafficLosesItsGuestAndCanBeJoinedAgain) {
    auto code = joined(v4(1), v4(2));
    clock.advance(30s + 1ns);
    takeSent();
    receive(v4(3), "join " + code);
    EXPECT_EQ(takeSent().at(0).bytes, "START");
}

// --- the record operations on their own

TEST_F(sessionsTest, keepSessionAliveRenewsOnlyLiveEntriesAndCreatesNothing) {
    auto code = joined(v4(1), v4(2));
    // Removes one of the four records, so that a renewal which wrote records, and did not just
    // extend live ones, would bring it back.
    store.del({"guests_code:" + keyOf(v4(2))});
    clock.advance(10s);
    server.keepSessionAlive(code);
    EXPECT_FALSE(store.exists("guests_code:" + keyOf(v4(2))));
    clock.advance(30s);
    EXPECT_TRUE(store.exists("code_guests:" + code));  // 30 s from the renewal, not the join
    EXPECT_TRUE(store.exists("code_hosts:" + code));

    server.keepSessionAlive("NOSUCH");
    // The three are code_hosts, hosts_code and code_guests, live at exactly 40 seconds after their
    // renewal at 10. The unknown code added none.
    EXPECT_EQ(store.heldEntries(), 3u);
}

TEST_F(sessionsTest, deleteSessionRemovesTheRecordsAndAlwaysLogs) {
    auto code = joined(v4(1), v4(2));
    receive(v4(3), "join " + code);  // v4(2) is now an earlier guest
    takeMessages();
    server.deleteSession(code);
    EXPECT_EQ(takeMessages(), strings{code + ": Session Deleted"});
    // There were five records: the second join replaced code_guests and added a guests_code for
    // v4(3). Deletion finds the guest through code_guests, which names just the newest one, so the
    // record of v4(2) is left over.
    EXPECT_EQ(store.heldEntries(), 1u);
    EXPECT_TRUE(store.exists("guests_code:" + keyOf(v4(2))));  // lapses on its own

    server.deleteSession("NOSUCH");
    EXPECT_EQ(takeMessages(), strings{"NOSUCH: Session Deleted"});
}

TEST_F(sessionsTest, theForwardingTestsLookAtTheirOwnRecordsOnly) {
    auto code = joined(v4(1), v4(2));
    EXPECT_TRUE(server.hostGuestAssigned(keyOf(v4(1))));
    EXPECT_FALSE(server.guestHostAssigned(keyOf(v4(1))));
    EXPECT_TRUE(server.guestHostAssigned(keyOf(v4(2))));
    EXPECT_FALSE(server.hostGuestAssigned(keyOf(v4(2))));
    // The last test is true when the code has a live host and the address is neither that host nor
    // already a guest. That the code has another guest does not matter, which is what lets v4(3)
    // take the place of v4(2).
    EXPECT_FALSE(server.hostAssignedGuestUnassigned(code, keyOf(v4(1))));
    EXPECT_FALSE(server.hostAssignedGuestUnassigned(code, keyOf(v4(2))));
    EXPECT_TRUE(server.hostAssignedGuestUnassigned(code, keyOf(v4(3))));
    EXPECT_FALSE(server.hostAssignedGuestUnassigned("NOSUCH", keyOf(v4(3))));
}

// After a crowd of guests has lapsed, datagrams from strangers alone (no
// session, no request) remove the lapsed records, a share per lookup.
TEST_F(sessionsTest, strangersAloneReclaimLapsedRecords) {
    auto code = host(v4(1));
    for (std::uint16_t i = 1; i <= 300; ++i) receive(v6(i), "join " + code);
    // Each guest leaves its own guests_code, while code_hosts, hosts_code and code_guests exist
    // once for the code.
    ASSERT_EQ(store.heldEntries(), 300u + 3);
    takeSent();
    takeMessages();
    clock.advance(120s + 1ns);
    // Two lookups per datagram: a reading within the first few, then 32 records per lookup.
    const std::size_t bound = (memoryStore::operationsPerReading + (303 + memoryStore::reclaimPerOperation - 1) /
                                                                       memoryStore::reclaimPerOperation) / 2 + 1;
    // At 32 records per lookup, 303 records need ten lookups, since (303 + 31) / 32 is 10. The
    // loop may run to ten times the bound so that a store which reclaims too slowly fails the
    // checks below and does not loop forever.
    std::size_t datagrams = 0;
    while (store.heldEntries() > 0 && datagrams < 10 * bound) {
        receive(v4(200, 7000), "payload");
        ++datagrams;
    }
    EXPECT_EQ(store.heldEntries(), 0u);
    EXPECT_LE(datagrams, bound);
    EXPECT_TRUE(takeSent().empty());
    EXPECT_TRUE(takeMessages().empty());
}

TEST_F(sessionsTest, forwardingTakesTheStoreOperationsInTheirOrder) {
    joined(v4(1), v4(2));
    // Every store operation with an expiry test reads the monotonic clock; the
    // count pins the sequence: hosts_code, code_guests, hosts_code again,
    // code_guests for the address, then the renewal's two gets and four expires.
    auto before = clock.reads;
    receive(v4(1), "x");
    // Four lookups, two gets and four expires at two clock reads each make 14. Adding, dropping or
    // merging a store operation on the forwarding path changes this sum, so the test has to be
    // changed along with it.
    EXPECT_EQ(clock.reads - before, 4 + 2 + 4 * 2);
    before = clock.reads;
    receive(v4(2), "x");  // the host test first fails on its first lookup
    EXPECT_EQ(clock.reads - before, 1 + 4 + 2 + 4 * 2 - 1);
}

}  // namespace
}  // namespace quon
