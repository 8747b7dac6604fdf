#include "quon/relayPool.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace quon::client {
namespace {

TEST(relayPool, parsesMapsAndNamesTheLineOfEveryError) {
    struct {
        const char* text;
        std::size_t instances;  // 0: refused
        std::string errorHas;
    } cases[] = {
        {"eu 10.0.0.1 7000\n", 1, ""},
        {"# a comment\n\neu relay1.example.net 7000-7009  # ten\nus 2001:db8::7 7000-7001\n", 12, ""},
        {"eu [2001:db8::7] 7000\r\nus Relay.Example.NET 7000\n", 2, ""},
        {"eu\t10.0.0.1\t7000-7000", 1, ""},
        {"127.0.0.1:7000", 1, ""},  // a plain HOST:PORT: a pool of one
        {"[::1]:7000", 1, ""},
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
            ASSERT_FALSE(pool.ok());
            EXPECT_EQ(pool.error().kind, errorKind::badPoolMap);
            EXPECT_NE(pool.error().text.find(c.errorHas), std::string::npos) << pool.error().text;
            continue;
        }
        ASSERT_TRUE(pool.ok()) << pool.error().text;
        EXPECT_EQ(pool.value().size(), c.instances);
    }
}

TEST(relayPool, numbersInstancesInFileOrderAndPortOrder) {
    auto pool = relayPool::parse("us 203.0.113.7 7100-7101\neu relay.example.net 7000\nus [2001:db8::1] 7200\n");
    ASSERT_TRUE(pool.ok()) << pool.error().text;
    const auto& p = pool.value();
    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(p[0].endpoint(), "203.0.113.7:7100");
    EXPECT_EQ(p[1].endpoint(), "203.0.113.7:7101");
    EXPECT_EQ(p[2].endpoint(), "relay.example.net:7000");
    EXPECT_EQ(p[2].region, "eu");
    EXPECT_EQ(p[3].endpoint(), "[2001:db8::1]:7200");
    EXPECT_EQ(p[3].line, 3u);
    EXPECT_EQ(p.regions(), (std::vector<std::string>{"us", "eu"}));
}

TEST(relayPool, loadsAFileAndNamesItInErrors) {
    std::string path = testing::TempDir() + "relayPoolTest.map";
    {
        std::ofstream out(path);
        out << "eu 10.0.0.1 7000-7001\neu 10.0.0.1 oops\n";
    }
    auto bad = relayPool::load(path);
    ASSERT_FALSE(bad.ok());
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
}

relayPool poolOf(std::size_t instances) {
    auto pool = relayPool::parse("eu 10.0.0.1 1-" + std::to_string(instances) + "\n");
    EXPECT_TRUE(pool.ok()) << pool.error().text;
    return pool.value();
}

TEST(relayPool, shareCodesNameEveryInstanceInAsFewCharactersAsTheMapNeeds) {
    struct {
        std::size_t instances;
        std::size_t prefix;
    } sizes[] = {{2, 1}, {26, 1}, {27, 2}, {676, 2}, {677, 3}, {17576, 3}};
    for (auto [instances, prefix] : sizes) {
        SCOPED_TRACE(instances);
        relayPool pool = poolOf(instances);
        EXPECT_EQ(pool.prefixLength(), prefix);
        for (std::size_t index : {std::size_t{0}, std::size_t{1}, instances / 2, instances - 1}) {
            std::string typed = pool.instanceCode(index) + "-7QX2MA-QWERTYXN";
            auto split = pool.splitShareCode(typed);
            ASSERT_TRUE(split.ok()) << typed << ": " << split.error().text;
            EXPECT_EQ(split.value().instance, index) << typed;
            EXPECT_EQ(split.value().code, "7QX2MA" "QWERTYXN");
        }
    }
    EXPECT_EQ(poolOf(676).instanceCode(27), "33");  // 1*26+1: the alphabet's second character twice
    EXPECT_EQ(poolOf(26).instanceCode(25), "Z");
}

TEST(relayPool, shareCodesAreTypedAsPeopleRetypeThem) {
    relayPool pool = poolOf(100);
    std::string shown = pool.instanceCode(42) + "-7QX2MA-QWERTYXN";
    for (std::string typed : {shown, std::string{"3n-7qx2ma-qwertyxn"}, std::string{" 3N 7QX 2MA QWER TYXN\t"},
                              std::string{"3N7QX2MAQWERTYXN"}, std::string{"3-N-7QX2MA--QWERTYXN"}}) {
        SCOPED_TRACE(typed);
        ASSERT_EQ(pool.instanceCode(42), "3N");
        auto split = pool.splitShareCode(typed);
        ASSERT_TRUE(split.ok()) << split.error().text;
        EXPECT_EQ(split.value().instance, 42u);
        EXPECT_EQ(split.value().code, "7QX2MAQWERTYXN");
    }
}

TEST(relayPool, aCodeForAnotherMapIsRefusedWithoutRepeatingTheSecret) {
    struct {
        std::size_t instances;
        std::string typed;
        std::string errorHas;
    } cases[] = {
        {27, "4-7QX2MA-QWERTYXN", "codes of this pool map have 16"},       // typed for a map of 26 or fewer
        {26, "44-7QX2MA-QWERTYXN", "codes of this pool map have 15"},      // typed for a larger map
        {20, "Z-7QX2MA-QWERTYXN", "names instance 25, but this pool map has 20"},
        {27, "ZZ-7QX2MA-QWERTYXN", "names instance 675"},
        {27, "ZZ-7QX2MA-QWERTYX8", "\"8\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        auto split = poolOf(c.instances).splitShareCode(c.typed);
        ASSERT_FALSE(split.ok());
        EXPECT_EQ(split.error().kind, errorKind::badInput);
        EXPECT_NE(split.error().text.find(c.errorHas), std::string::npos) << split.error().text;
        if (c.errorHas[0] != '"') {
            EXPECT_NE(split.error().text.find("same pool map"), std::string::npos);
        }
        EXPECT_EQ(split.error().text.find("QWERTY"), std::string::npos) << split.error().text;
    }
}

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
