/*
 * Checks that two pool map lines leading to the same address and port are caught when names are
 * resolved, since the text of the map alone does not show it. The first test asks the resolver
 * directly, by number and by instance; the second goes through peer::join, where the same error
 * must come back to the caller.
 */
#include "client/instanceResolver.h"

#include <gtest/gtest.h>

#include "quon/peer.h"

namespace quon::client {
namespace {

relayPool parsed(std::string_view text) {
    auto pool = relayPool::parse(text);
    EXPECT_TRUE(pool.ok()) << pool.error().text;
    return pool.value();
}

// Names that resolve on this machine alone: localhost is 127.0.0.1 (the
// resolver prefers IPv4), never a lookup in the outside world.
TEST(instanceResolver, oneServerUnderTwoNamesIsRefusedForTheLaterLine) {
    // The port range makes two instances of the first line, numbers 0 and 1, so the lines after it
    // hold 2, 3 and 4.
    relayPool pool = parsed("eu localhost 7000-7001\n"
                            "eu 10.9.1.2 7000\n"
                            "us 127.0.0.1 7001\n"  // instance 3, the same server as instance 1
                            "us 127.0.0.1 7002\n");
    std::string expected =
        "pool map lines 1 and 3: localhost:7001 and 127.0.0.1:7001 are the same server (127.0.0.1:7001)";
    // Whichever instance is asked for first, the later line is the one refused.
    for (std::size_t first : {0, 3}) {
        SCOPED_TRACE(first);
        // A fresh resolver for each pass, so nothing resolved in the first order can influence the
        // second.
        instanceResolver resolve{pool};
        (void)resolve(first);
        auto twice = resolve(3);
        ASSERT_FALSE(twice.ok());
        EXPECT_EQ(twice.error().kind, errorKind::badPoolMap);
        EXPECT_EQ(twice.error().text, expected);
        auto byInstance = resolve(pool[3]);
        ASSERT_FALSE(byInstance.ok());
        EXPECT_EQ(byInstance.error().text, expected);
        struct {
            std::size_t instance;
            std::string address;
        } fine[] = {{0, "127.0.0.1:7000"}, {1, "127.0.0.1:7001"}, {2, "10.9.1.2:7000"}, {4, "127.0.0.1:7002"}};
        // One clash does not spoil the pool: the other instances still resolve, including number
        // 1, which the refused line duplicates.
        for (const auto& f : fine) {
            auto address = resolve(f.instance);
            ASSERT_TRUE(address.ok()) << f.instance << ": " << address.error().text;
            EXPECT_EQ(address.value().text(), f.address);
            EXPECT_EQ(resolve(pool[f.instance]).value().text(), f.address);
        }
    }
}

TEST(instanceResolver, aJoinToTheSecondNameIsRefusedBeforeAnythingIsSent) {
    relayPool pool = parsed("eu localhost 7000\neu 127.0.0.1 7000\n");
    auto opened = peer::open(pool);
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    // Instance 1 is the second line, the one that is refused.
    auto error = opened.value()->join(pool.instanceCode(1) + "-7QX2MA-QWERTYXN", joinMode::relay, std::chrono::seconds(0));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, errorKind::badPoolMap);
    EXPECT_EQ(error->text, "pool map lines 1 and 2: localhost:7000 and 127.0.0.1:7000 are the same server (127.0.0.1:7000)");
    // A refused join leaves the peer without a chosen instance.
    EXPECT_FALSE(opened.value()->instanceNumber());
}

}  // namespace
}  // namespace quon::client
