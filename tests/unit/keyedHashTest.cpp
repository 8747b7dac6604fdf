#include "store/keyedHash.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace quon {
namespace {

const hashSeed seed = keyedHash::seedFor({0x243f6a8885a308d3, 0x13198a2e03707344}, 0);

std::string keyOfLength(std::size_t size) {
    std::string key;
    for (std::size_t i = 0; i < size; ++i) key += static_cast<char>('a' + i % 26);
    return key;
}

// Each length takes another path through the hash (short, 4 to 7, 8 to 16,
// 17 to 32, two lanes past 32); a byte that one path skipped would let keys
// that differ there collide everywhere.
TEST(keyedHash, everyByteOfEveryLengthCounts) {
    for (std::size_t size : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 48, 63, 64, 65, 100}) {
        SCOPED_TRACE(size);
        auto key = keyOfLength(size);
        auto original = keyedHash::hashOf(key, seed);
        for (std::size_t at = 0; at < size; ++at) {
            auto changed = key;
            changed[at] ^= 0x01;
            EXPECT_NE(keyedHash::hashOf(changed, seed), original) << "byte " << at;
        }
    }
}

TEST(keyedHash, lengthCountsEvenWhenTheBytesAgree) {
    std::set<std::uint64_t> seen;
    for (std::size_t size = 0; size <= 40; ++size) seen.insert(keyedHash::hashOf(std::string(size, '\0'), seed));
    EXPECT_EQ(seen.size(), 41u);
}

TEST(keyedHash, seedsDifferByKeyAndGeneration) {
    const hashKey a{1, 2}, b{1, 3}, c{2, 2};
    std::set<std::uint64_t> hashes;
    for (const auto& key : {a, b, c}) {
        for (std::uint32_t generation : {0u, 1u, 2u}) {
            hashes.insert(keyedHash::hashOf("guests_code:3132372e302e302e317c3430303030", keyedHash::seedFor(key, generation)));
        }
    }
    EXPECT_EQ(hashes.size(), 9u);
    // The same key and generation give the same seed: a table's entries stay findable.
    EXPECT_EQ(keyedHash::hashOf("k", keyedHash::seedFor(a, 1)), keyedHash::hashOf("k", keyedHash::seedFor(a, 1)));
}

TEST(keyedHash, sameKeyComparesEveryByte) {
    struct {
        std::string a, b;
        bool same;
    } cases[] = {
        {"", "", true},
        {"abc", "abc", true},
        {"abc", "abd", false},
        {"abc", "ab", false},
        {"code_hosts:ABCDEF", "code_hosts:ABCDEF", true},
        {"code_hosts:ABCDEF", "code_hosts:ABCDEG", false},  // last byte, in the overlapping read
        {"code_hosts:ABCDEF", "Code_hosts:ABCDEF", false},  // first byte
        {"hosts_code:3132372e302e302e317c3430303030", "hosts_code:3132372e302e302e327c3430303030", false},
        {std::string{"k\0x", 3}, std::string{"k\0y", 3}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " / " + c.b);
        EXPECT_EQ(keyedHash::sameKey(c.a, c.b), c.same);
        EXPECT_EQ(keyedHash::sameKey(c.b, c.a), c.same);
    }
}

}  // namespace
}  // namespace quon
