/*
 * Exercises the pool map from text to share code: map text is parsed or loaded into numbered
 * instances, an instance number becomes a short letter-and-digit prefix, and a typed share code is
 * split back into instance and remaining code. The numbering is what ties these steps together,
 * since a prefix carries only a number and both sides must derive the same one from their own map.
 * The later tests therefore build pools of chosen sizes and compare codes across them. Parsing and
 * loading report failure through a result that has to be checked with ok() before its value or
 * error is read.
 */
#include "quon/relayPool.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace quon::client {
namespace {

// Each row is parsed on its own, so an instance count covers one text only. In the commented row,
// 7000-7009 gives ten instances and 7000-7001 two more, hence 12: ranges include both ends.
TEST(relayPool, parsesMapsAndNamesTheLineOfEveryError) {
    struct {
        const char* text;
        std::size_t instances;  // 0: refused
        // Searched for as a substring, so a row may give just the telling part of a message. It
        // stays empty for accepted rows, where it is not looked at.
        std::string errorHas;
    } cases[] = {
        {"eu 10.0.0.1 7000\n", 1, ""},
        {"# a comment\n\neu relay1.example.net 7000-7009  # ten\nus 2001:db8::7 7000-7001\n", 12, ""},
        {"eu [2001:db8::7] 7000\r\nus Relay.Example.NET 7000\n", 2, ""},
        {"eu\t10.0.0.1\t7000-7000", 1, ""},
        {"127.0.0.1:7000", 1, ""},  // a plain HOST:PORT: a pool of one
        {"[::1]:7000", 1, ""},
        {"127.0.0.1:7000\n", 1, ""},  // ... whatever ends its line
        {"127.0.0.1:7000\r\n", 1, ""},
        {"# the one server\n  relay.example.net:7000  \n\n", 1, ""},
        {"\xEF\xBB\xBF" "127.0.0.1:7000\n", 1, ""},  // a byte-order mark is no part of the text
        {"\xEF\xBB\xBF" "eu 10.0.0.1 7000-7001\n", 2, ""},
        {"# pool\nnonsense\n", 0, "line 2: expected HOST:PORT"},
        {"eu 10.0.0.1 7000 drain\n", 1, ""},
        {"eu 10.0.0.1 7000-7001\tdrain  # until the upgrade\r\n", 2, ""},
        {"eu 10.0.0.1 7000 Drain\n", 0, "line 1: expected REGION HOST PORT or REGION HOST FIRST-LAST, then nothing or drain, got \"eu 10.0.0.1 7000 Drain\""},
        {"eu 10.0.0.1 7000\nus 10.0.0.2 7000 drained\n", 0, "line 2: expected REGION HOST PORT"},
        {"eu 10.0.0.1 7000 drain drain\n", 0, "line 1: expected REGION HOST PORT"},
        {"", 0, "names no instances"},
        {"# only a comment\n\n", 0, "names no instances"},
        {"eu 10.0.0.1\n", 0, "line 1: expected REGION HOST PORT"},
        {"\neu 10.0.0.1 7000 7001\n", 0, "line 2: expected REGION HOST PORT"},
        {"eu 10.0.0.1:7000", 0, "line 1: expected REGION HOST PORT"},
        {"eu 10.0.0.1 0", 0, "line 1: invalid port \"0\""},
        {"eu 10.0.0.1 70000", 0, "invalid port"},
        {"eu 10.0.0.1 7000-", 0, "invalid port \"\""},
        {"eu 10.0.0.1 7010-7000", 0, "runs backwards"},
        {"eu 10.0.0.1 x-7000", 0, "invalid port"},
        {"eu bad_host! 7000", 0, "neither a host name nor an IP address"},
        {"eu 2001:db8::zz 7000", 0, "neither a host name nor an IP address"},
        {"e/u 10.0.0.1 7000", 0, "region"},
        {"eu 10.0.0.1 7000-7002\nus 10.0.0.1 7001\n", 0, "line 2: 10.0.0.1:7001 is already instance 1 (line 1)"},
        {"eu relay.example.net 7000\neu RELAY.example.net 7000\n", 0, "line 2: relay.example.net:7000 is already instance 0"},
        {"eu ::1 7000\neu 0:0::1 7000\n", 0, "already instance 0"},
        {"eu 10.0.0.1 1-17576\n", 17576, ""},
        {"eu 10.0.0.1 1-17576\neu 10.0.0.2 7000\n", 0, "line 2: more than 17576 instances"},
        {"eu 10.0.0.1 1-65535\n", 0, "line 1: more than 17576 instances"},
        {"nonsense", 0, "expected HOST:PORT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto pool = relayPool::parse(c.text);
        if (c.instances == 0) {
            // ASSERT leaves the whole test, not just this row. That is wanted here, because
            // error() is read next and has a meaning only for a refused map.
            ASSERT_FALSE(pool.ok());
            EXPECT_EQ(pool.error().kind, errorKind::badPoolMap);
            EXPECT_NE(pool.error().text.find(c.errorHas), std::string::npos) << pool.error().text;
            continue;
        }
        ASSERT_TRUE(pool.ok()) << pool.error().text;
        EXPECT_EQ(pool.value().size(), c.instances);
    }
}

// The number of an instance is its position: lines count in file order, and ports ascend within a
// line. Here 7100 and 7101 take 0 and 1, the second line takes 2 and the third takes 3. Share
// codes depend on these positions, so sorting or grouping by region would make existing codes
// point elsewhere.
TEST(relayPool, numbersInstancesInFileOrderAndPortOrder) {
    auto pool = relayPool::parse("us 203.0.113.7 7100-7101\neu relay.example.net 7000\nus [2001:db8::1] 7200\n");
    ASSERT_TRUE(pool.ok()) << pool.error().text;
    const auto& p = pool.value();
    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(p[0].endpoint(), "203.0.113.7:7100");
    EXPECT_EQ(p[1].endpoint(), "203.0.113.7:7101");
    EXPECT_EQ(p[2].endpoint(), "relay.example.net:7000");
    EXPECT_EQ(p[2].region, "eu");
    // An IPv6 host keeps its brackets in the endpoint, so that the port can be told from the
    // address.
    EXPECT_EQ(p[3].endpoint(), "[2001:db8::1]:7200");
    EXPECT_EQ(p[3].line, 3u);
    // A region is listed once, at its first appearance, though "us" stands on two lines with
    // another region between them.
    EXPECT_EQ(p.regions(), (std::vector<std::string>{"us", "eu"}));
}

// Draining must not remove an instance from the numbering: codes already given out for it, and for
// those after it, still have to resolve.
TEST(relayPool, aDrainMarkKeepsTheNumbersAndMarksOnlyItsLine) {
    auto pool = relayPool::parse("\xEF\xBB\xBF" "eu relay1.example.net 7000-7001\neu relay2.example.net 7000-7001 drain\n"
                                 "us 203.0.113.7 7000\n");
    ASSERT_TRUE(pool.ok()) << pool.error().text;
    const auto& p = pool.value();
    ASSERT_EQ(p.size(), 5u);
    EXPECT_EQ(p[0].region, "eu");  // the byte-order mark is not part of the name
    for (std::size_t i = 0; i < p.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(p[i].draining, i == 2 || i == 3);
    }
    EXPECT_EQ(p[3].endpoint(), "relay2.example.net:7001");
    EXPECT_EQ(p[4].line, 3u);
    auto one = relayPool::parse("127.0.0.1:7000\r\n");
    ASSERT_TRUE(one.ok());
    // Lines of a map count from 1, so 0 marks an instance that came from a plain HOST:PORT and not
    // from a map line.
    EXPECT_EQ(one.value()[0].line, 0u);
    EXPECT_FALSE(one.value()[0].draining);
}

// Uses one path through three states: a broken map, a rewritten good one, and no file. The order
// matters, as the last state relies on the removal just before it.
TEST(relayPool, loadsAFileAndNamesItInErrors) {
    std::string path = testing::TempDir() + "relayPoolTest.map";
    {
        std::ofstream out(path);
        out << "eu 10.0.0.1 7000-7001\neu 10.0.0.1 oops\n";
    }
    auto bad = relayPool::load(path);
    ASSERT_FALSE(bad.ok());
    // rfind with start position 0 can match only at the beginning, so this checks that the message
    // starts with the path and the line number, whatever detail follows.
    EXPECT_EQ(bad.error().text.rfind(path + ": pool map line 2", 0), 0u) << bad.error().text;
    {
        std::ofstream out(path);
        out << "eu 10.0.0.1 7000-7001\n";
    }
    auto good = relayPool::load(path);
    ASSERT_TRUE(good.ok()) << good.error().text;
    EXPECT_EQ(good.value().size(), 2u);
    std::remove(path.c_str());
    auto missing = relayPool::load(path);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, errorKind::badPoolMap);
    EXPECT_EQ(missing.error().text, "cannot read the pool map " + path + ": No such file or directory");
    // A directory can be opened for reading on some platforms and fails only when read, so it
    // needs its own check beside the missing file.
    auto directory = relayPool::load(testing::TempDir());
    ASSERT_FALSE(directory.ok());
    EXPECT_EQ(directory.error().text, "cannot read the pool map " + testing::TempDir() + ": Is a directory");
}

TEST(relayPool, aHostAndPortIsAPoolOfOneAsAFileOrInPlaceOfOne) {
    std::string path = testing::TempDir() + "relayPoolTest.one";
    for (std::string_view ending : {"", "\n", "\r\n", "\n\n"}) {
        SCOPED_TRACE(testing::PrintToString(ending));
        {
            // Binary mode keeps the line endings exactly as listed; text mode may translate "\n"
            // on some platforms and the rows would no longer differ as intended.
            std::ofstream out(path, std::ios::binary);
            out << "10.9.1.2:7003" << ending;
        }
        auto loaded = relayPool::load(path);
        ASSERT_TRUE(loaded.ok()) << loaded.error().text;
        ASSERT_EQ(loaded.value().size(), 1u);
        EXPECT_EQ(loaded.value()[0].endpoint(), "10.9.1.2:7003");
    }
    // The file goes away before the second half, which depends on its arguments not naming
    // existing files.
    std::remove(path.c_str());
    // No file of that name: the argument is the server.
    for (std::string server : {"10.9.1.2:7003", "[::1]:7003", "relay.example.net:7003"}) {
        SCOPED_TRACE(server);
        auto given = relayPool::load(server);
        ASSERT_TRUE(given.ok()) << given.error().text;
        ASSERT_EQ(given.value().size(), 1u);
        EXPECT_EQ(given.value()[0].endpoint(), server);
    }
    // With no port, this name cannot be read as a server either, so the error is about the file
    // and not about a malformed HOST:PORT.
    auto neither = relayPool::load("no-such-pool.map");
    ASSERT_FALSE(neither.ok());
    EXPECT_EQ(neither.error().text, "cannot read the pool map no-such-pool.map: No such file or directory");
}

// Builds a pool of the given size from a single port range starting at 1, so instance i has port i
// + 1. The size must be from 1 to maxPoolInstances, or the parse fails. EXPECT is used because
// ASSERT cannot be used in a function that returns a value.
relayPool poolOf(std::size_t instances) {
    auto pool = relayPool::parse("eu 10.0.0.1 1-" + std::to_string(instances) + "\n");
    EXPECT_TRUE(pool.ok()) << pool.error().text;
    return pool.value();
}

// Prefixes are plain base-26 numbers, most significant character first, with "2" as zero and "Z"
// as 25. So 26 is 1 * 26 + 0, written "32", and 17575 is 26 * 26 * 26 - 1, written "ZZZ".
TEST(relayPool, shareCodesNameEveryInstanceInAsFewCharactersAsItNeeds) {
    struct {
        std::size_t index;
        std::string code;
    } digits[] = {{0, "2"}, {3, "6"}, {25, "Z"}, {26, "32"}, {27, "33"}, {675, "ZZ"}, {676, "322"}, {17575, "ZZZ"}};
    // The last row asks for index 17575, so this pool has to hold at least 17576 instances.
    relayPool largest = poolOf(maxPoolInstances);
    for (const auto& d : digits) EXPECT_EQ(largest.instanceCode(d.index), d.code) << d.index;

    struct {
        std::size_t instances;
        // The sizes sit on both sides of each step: 26 instances end at index 25, which fits one
        // character, while the 27th has index 26 and needs two. The same happens between 676 and
        // 677.
        std::size_t prefix;  // the longest
    } sizes[] = {{2, 1}, {26, 1}, {27, 2}, {676, 2}, {677, 3}, {17576, 3}};
    for (auto [instances, prefix] : sizes) {
        SCOPED_TRACE(instances);
        relayPool pool = poolOf(instances);
        EXPECT_EQ(pool.prefixLength(), prefix);
        // The ends matter most: index 0 must still get a character, and the last index has the
        // longest prefix. For a pool of two the later entries repeat index 1, which is harmless.
        for (std::size_t index : {std::size_t{0}, std::size_t{1}, instances / 2, instances - 1}) {
            std::string typed = pool.instanceCode(index) + "-7QX2MA-QWERTYXN";
            auto split = pool.splitShareCode(typed);
            ASSERT_TRUE(split.ok()) << typed << ": " << split.error().text;
            EXPECT_EQ(split.value().instance, index) << typed;
            EXPECT_EQ(split.value().code, "7QX2MA" "QWERTYXN");
        }
    }
}

// The rest of the code has a fixed 14 characters, so whatever precedes it is the prefix, at
// whatever length. This is why a reader need not know how large the writer's map was.
TEST(relayPool, aGrownMapsCodesReadWithTheOlderMapForTheInstancesBothKnow) {
    // The host's map grew past 26 and past 676 instances; the guest's did
    // not. The code for an instance both maps have must name it for both,
    // and so must codes written with leading zero digits (older hosts wrote
    // every code of a map in as many characters as its last instance).
    struct {
        std::size_t older, newer, index;
    } cases[] = {
        {26, 27, 0}, {26, 27, 25}, {26, 700, 3}, {26, 17576, 25},
        {676, 677, 0}, {676, 677, 26}, {676, 677, 675}, {100, 17576, 99}, {27, 676, 26},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.older << " <- " << c.newer << ": " << c.index);
        relayPool older = poolOf(c.older);
        relayPool newer = poolOf(c.newer);
        std::string written = newer.instanceCode(c.index);
        // Padding with the zero digit leaves the value unchanged: index 25 is "Z" and also "22Z".
        // The subtraction is unsigned and needs a prefix of at most three characters, which holds
        // as the indexes here stay below 676.
        for (std::string prefix : {written, std::string(3 - written.size(), '2') + written}) {
            auto split = older.splitShareCode(prefix + "-7QX2MA-QWERTYXN");
            ASSERT_TRUE(split.ok()) << prefix << ": " << split.error().text;
            EXPECT_EQ(split.value().instance, c.index) << prefix;
            EXPECT_EQ(split.value().code, "7QX2MAQWERTYXN");
        }
        // And the other way: a code of the older map, read with the newer.
        auto back = newer.splitShareCode(older.instanceCode(c.index) + "-7QX2MA-QWERTYXN");
        ASSERT_TRUE(back.ok()) << back.error().text;
        EXPECT_EQ(back.value().instance, c.index);
    }
}

// Case, blanks and hyphens carry no meaning, wherever they fall, even inside the prefix. Index 42
// is 1 * 26 + 16, written "3N", and each spelling must split into that instance and the same
// upper-case remainder.
TEST(relayPool, shareCodesAreTypedAsPeopleRetypeThem) {
    relayPool pool = poolOf(100);
    std::string shown = pool.instanceCode(42) + "-7QX2MA-QWERTYXN";
    for (std::string typed : {shown, std::string{"3n-7qx2ma-qwertyxn"}, std::string{" 3N 7QX 2MA QWER TYXN\t"},
                              std::string{"3N7QX2MAQWERTYXN"}, std::string{"3-N-7QX2MA--QWERTYXN"}}) {
        SCOPED_TRACE(typed);
        // Guards the hand-written spellings below the first: they only mean instance 42 as long as
        // its prefix is "3N".
        ASSERT_EQ(pool.instanceCode(42), "3N");
        auto split = pool.splitShareCode(typed);
        ASSERT_TRUE(split.ok()) << split.error().text;
        EXPECT_EQ(split.value().instance, 42u);
        EXPECT_EQ(split.value().code, "7QX2MAQWERTYXN");
    }
}

// Covers a prefix beyond the pool, a wrong total length and a character outside the alphabet. "44"
// is 2 * 26 + 2, or 54, which a pool of 26 does not have. The two length rows have 14 characters,
// leaving none for the prefix, and 18, leaving four.
TEST(relayPool, aCodeForAnotherMapIsRefusedWithoutRepeatingTheSecret) {
    struct {
        std::size_t instances;
        std::string typed;
        std::string errorHas;
    } cases[] = {
        {26, "44-7QX2MA-QWERTYXN", "names instance 54, but this pool map has only 26 (0 to 25): it is older than the host's map, or another map"},
        {20, "Z-7QX2MA-QWERTYXN", "names instance 25, but this pool map has only 20"},
        {27, "ZZ-7QX2MA-QWERTYXN", "names instance 675"},
        {677, "ZZZ-7QX2MA-QWERTYXN", "names instance 17575, but this pool map has only 677"},
        {27, "7QX2MA-QWERTYXN", "has 14 characters, but codes of a pool have 15 to 17 (1 to 3 for the instance"},
        {27, "2222-7QX2MA-QWERTYXN", "has 18 characters"},
        {27, "ZZ-7QX2MA-QWERTYX8", "\"8\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        auto split = poolOf(c.instances).splitShareCode(c.typed);
        ASSERT_FALSE(split.ok());
        EXPECT_EQ(split.error().kind, errorKind::badInput);
        EXPECT_NE(split.error().text.find(c.errorHas), std::string::npos) << split.error().text;
        // The row expecting a quoted character is a typing mistake, so the hint that both sides
        // need the same map is required only of the others.
        if (c.errorHas[0] != '"') {
            EXPECT_NE(split.error().text.find("same pool map"), std::string::npos);
        }
        // Error text may end up on a screen or in a log, so the typed remainder must not be echoed
        // in it.
        EXPECT_EQ(split.error().text.find("QWERTY"), std::string::npos) << split.error().text;
    }
}

// With a single instance there is nothing to choose, so the prefix is empty and the typed text
// passes through as it is, with its lower case and hyphen. Larger pools return the remainder
// normalised instead.
TEST(relayPool, aPoolOfOneKeepsTodaysCodes) {
    auto pool = relayPool::parse("127.0.0.1:7000");
    ASSERT_TRUE(pool.ok());
    EXPECT_EQ(pool.value().prefixLength(), 0u);
    EXPECT_EQ(pool.value().instanceCode(0), "");
    auto split = pool.value().splitShareCode("7qx2ma-qwertyxn");
    ASSERT_TRUE(split.ok());
    EXPECT_EQ(split.value().instance, 0u);
    EXPECT_EQ(split.value().code, "7qx2ma-qwertyxn");  // parsed by the session, as today
}

}  // namespace
}  // namespace quon::client
