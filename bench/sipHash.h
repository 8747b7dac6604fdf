/*
 * Computes a keyed 64-bit hash of a byte string: whole 8-byte words are absorbed first, then one
 * closing word with the leftover bytes and the length, and the finishing rounds fold the four
 * state words into the result.
 */
#pragma once

// SipHash-c-d (Aumasson and Bernstein), written from its published
// definition; here only to weigh it against the store's own keyed hash.

#include <cstdint>
#include <cstring>
#include <string_view>

namespace quon::bench {

template <int compressionRounds, int finalRounds>
std::uint64_t sipHash(std::uint64_t k0, std::uint64_t k1, std::string_view message) {
    std::uint64_t v0 = k0 ^ 0x736f6d6570736575ull, v1 = k1 ^ 0x646f72616e646f6dull;
    std::uint64_t v2 = k0 ^ 0x6c7967656e657261ull, v3 = k1 ^ 0x7465646279746573ull;
    auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
    auto round = [&] {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    };
    auto absorb = [&](std::uint64_t m) {
        v3 ^= m;
        for (int i = 0; i < compressionRounds; ++i) round();
        v0 ^= m;
    };
    const char* at = message.data();
    std::size_t size = message.size();
    for (std::size_t left = size; left >= 8; left -= 8, at += 8) {
        std::uint64_t m;
        // memcpy reads a word from any alignment.
        std::memcpy(&m, at, 8);
        absorb(m);
    }
    // The length's low byte takes the top 8 bits and at most 7 leftover bytes fill the rest: 10
    // bytes give 10 << 56 plus bytes 8 and 9.
    std::uint64_t last = static_cast<std::uint64_t>(size) << 56;
    for (std::size_t i = 0; i < size % 8; ++i) last |= static_cast<std::uint64_t>(static_cast<unsigned char>(at[i])) << (8 * i);
    absorb(last);
    v2 ^= 0xff;
    for (int i = 0; i < finalRounds; ++i) round();
    return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace quon::bench
