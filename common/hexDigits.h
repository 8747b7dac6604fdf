#pragma once

#include <array>
#include <cstddef>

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

}  // namespace quon::hex
