#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace quon {

// The secret behind the store's hash. The server draws one per process, so
// that knowing the source does not let anyone choose keys that collide.
struct hashKey {
    std::uint64_t k0 = 0, k1 = 0;
};

// The three words that one table's hash mixes in, derived from a hashKey.
struct hashSeed {
    std::uint64_t s0, s1, s2;
};

// The store's hash of a key under a seed, the derivation of seeds from the
// secret key, and the comparison of keys. Inline where a lookup calls them:
// a forwarded datagram makes a dozen lookups.
struct keyedHash {
    static std::uint64_t hashOf(std::string_view key, const hashSeed& seed);
    // Each generation of a key gives other seeds: a table that meets a long
    // chain moves to the next generation.
    static hashSeed seedFor(const hashKey& key, std::uint32_t generation);
    // The fixed constants the hash used before it was keyed: keys that collide
    // under them are what an attacker could find offline.
    static constexpr hashSeed unkeyedSeed{0xa0761d6478bd642full, 0xe7037ed1a0b428dbull, 0x8ebc6af09c88c6e3ull};

    // Inline, eight bytes at a time: keys are short, and equal hashes make a
    // match all but certain, so a library call would cost more than the work.
    static bool sameKey(std::string_view a, std::string_view b) {
        std::size_t size = a.size();
        if (size != b.size()) return false;
        if (size < 8) return a == b;
        for (std::size_t at = 0; at + 8 <= size; at += 8)
            if (load8(a.data() + at) != load8(b.data() + at)) return false;
        return load8(a.data() + size - 8) == load8(b.data() + size - 8);
    }

    static std::uint64_t load8(const char* at) {
        std::uint64_t word;
        std::memcpy(&word, at, 8);
        return word;
    }
    static std::uint64_t load4(const char* at) {
        std::uint32_t word;
        std::memcpy(&word, at, 4);
        return word;
    }

private:
    // Both halves of the 128-bit product folded together: one multiplication
    // mixes 16 bytes.
    static std::uint64_t fold(std::uint64_t a, std::uint64_t b) {
        __extension__ using wideProduct = unsigned __int128;
        wideProduct product = static_cast<wideProduct>(a) * b;
        return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
    }
};

// Keys are a prefix and an address key or match code, 11 to about 100 bytes:
// 16 bytes per multiplication, the last 16 read overlapping the ones before.
// Every multiplication takes a seed word on both sides, so no input makes a
// factor zero without knowing the seed.
inline std::uint64_t keyedHash::hashOf(std::string_view key, const hashSeed& seed) {
    const char* at = key.data();
    std::size_t size = key.size();
    std::uint64_t state = seed.s0 ^ size;
    std::uint64_t a, b;
    if (size <= 16) {
        if (size >= 8) {
            a = load8(at);
            b = load8(at + size - 8);
        } else if (size >= 4) {
            a = load4(at);
            b = load4(at + size - 4);
        } else if (size > 0) {
            a = static_cast<std::uint64_t>(static_cast<unsigned char>(at[0])) << 16 |
                static_cast<std::uint64_t>(static_cast<unsigned char>(at[size / 2])) << 8 |
                static_cast<unsigned char>(at[size - 1]);
            b = 0;
        } else {
            a = b = 0;
        }
    } else {
        std::size_t left = size;
        if (left > 32) {
            // Two lanes, so that the multiplications of a long key overlap.
            std::uint64_t other = state;
            do {
                state = fold(load8(at) ^ seed.s1, load8(at + 8) ^ state);
                other = fold(load8(at + 16) ^ seed.s2, load8(at + 24) ^ other);
                at += 32;
                left -= 32;
            } while (left > 32);
            state ^= other;
        }
        if (left > 16) {
            state = fold(load8(at) ^ seed.s1, load8(at + 8) ^ state);
            at += 16;
            left -= 16;
        }
        a = load8(at + left - 16);
        b = load8(at + left - 8);
    }
    return fold(seed.s1 ^ size, fold(a ^ seed.s1, b ^ state));
}

}  // namespace quon
