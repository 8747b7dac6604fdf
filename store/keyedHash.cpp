/*
 * Derives a table's three seed words from the secret key and a generation, each word feeding the
 * next, so the same pair gives the same seed again.
 */
#include "store/keyedHash.h"

namespace quon {

namespace {

std::uint64_t splitMix(std::uint64_t z) {
    z += 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

}  // namespace

hashSeed keyedHash::seedFor(const hashKey& key, std::uint32_t generation) {
    std::uint64_t base = key.k0 ^ splitMix(key.k1 ^ generation);
    hashSeed seed;
    seed.s0 = splitMix(base);
    seed.s1 = splitMix(seed.s0 ^ key.k1);
    seed.s2 = splitMix(seed.s1 ^ key.k0);
    return seed;
}

}  // namespace quon
