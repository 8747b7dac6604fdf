#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Hexadecimal digits for address keys and IPv6 text, by table: both sit on
// the per-datagram path. Private to the server and the shared library.
namespace quon::hex {

inline constexpr auto pairs = [] {
    constexpr char digits[] = "0123456789abcdef";
    std::array<std::array<char, 2>, 256> table{};
    for (std::size_t i = 0; i < 256; ++i) table[i] = {digits[i >> 4], digits[i & 15]};
    return table;
}();

inline constexpr auto values = [] {
    std::array<signed char, 256> table{};
    table.fill(-1);
    for (int i = 0; i < 10; ++i) table[static_cast<std::size_t>('0' + i)] = static_cast<signed char>(i);
    for (int i = 0; i < 6; ++i) {
        table[static_cast<std::size_t>('a' + i)] = static_cast<signed char>(10 + i);
        table[static_cast<std::size_t>('A' + i)] = static_cast<signed char>(10 + i);
    }
    return table;
}();

// 0 to 15, or -1 for a character that is no hexadecimal digit (either case).
inline int value(char c) { return values[static_cast<unsigned char>(c)]; }

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

namespace detail {

inline constexpr std::uint64_t ones = 0x0101010101010101ull;
inline constexpr std::uint64_t highBits = 0x8080808080808080ull;

// For eight bytes below 0x80: the high bit of each byte set where lo <= byte <= hi.
// No sum carries into the next byte.
inline std::uint64_t bytesWithin(std::uint64_t bytes, unsigned lo, unsigned hi) {
    std::uint64_t atLeastLo = bytes + ones * (0x80 - lo);
    std::uint64_t aboveHi = bytes + ones * (0x7f - hi);
    return atLeastLo & ~aboveHi & highBits;
}

// Eight hex digits, either case, to four bytes; false when any is no hex
// digit. The text's first byte is the word's lowest.
inline bool decodeEight(const char* in, char* out) {
    std::uint64_t chars;
    std::memcpy(&chars, in, 8);
    std::uint64_t lower = chars | ones * 0x20;
    std::uint64_t valid = bytesWithin(chars, '0', '9') | bytesWithin(lower, 'a', 'f');
    if ((chars & highBits) != 0 || valid != highBits) return false;
    // '0'-'9' keep their low nibble; letters have bit 6 set and gain 9.
    std::uint64_t nibbles = (chars & ones * 0x0f) + 9 * ((chars >> 6) & ones);
    // Join each pair of nibbles into a byte, then close the gaps between the bytes.
    std::uint64_t bytes = ((nibbles << 4) | (nibbles >> 8)) & 0x00ff00ff00ff00ffull;
    bytes = (bytes | (bytes >> 8)) & 0x0000ffff0000ffffull;
    bytes = (bytes | (bytes >> 16)) & 0x00000000ffffffffull;
    auto four = static_cast<std::uint32_t>(bytes);
    std::memcpy(out, &four, 4);
    return true;
}

}  // namespace detail

// `size` hex digits (an even count, either case) to size / 2 bytes; false
// when any character is no hex digit, and `out` is then not to be used.
// Eight digits at a time, since an address key has up to 90 of them.
inline bool decode(const char* in, std::size_t size, char* out) {
    std::size_t at = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; at + 8 <= size; at += 8)
            if (!detail::decodeEight(in + at, out + at / 2)) return false;
    }
    int invalid = 0;
    for (; at < size; at += 2) {
        int high = value(in[at]), low = value(in[at + 1]);
        invalid |= high | low;
        out[at / 2] = static_cast<char>(high << 4 | low);
    }
    return invalid >= 0;
}

}  // namespace quon::hex
