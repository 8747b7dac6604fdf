// Trimming and splitting against a second implementation that is slow and
// plain on purpose: it decodes UTF-8 one code point at a time and looks each
// one up in the White_Space list, where the real one matches encodings.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "relay/protocol.h"
#include "relay/relayServer.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

bool isWhiteSpace(char32_t c) {
    if (c == 9 || c == 10 || c == 11 || c == 12 || c == 13 || c == 32) return true;
    if (c == 0x85 || c == 0xA0 || c == 0x1680) return true;
    if (c >= 0x2000 && c <= 0x200A) return true;
    return c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

struct character {
    std::size_t start, size;
    bool valid;
    char32_t value;
};

// One character at `at`: a valid UTF-8 sequence, or one byte that starts none.
character decodeAt(std::string_view text, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    character invalid{at, 1, false, 0};
    std::size_t size;
    char32_t value;
    if (lead < 0x80) return {at, 1, true, lead};
    if ((lead & 0xE0) == 0xC0) {
        size = 2, value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        size = 3, value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        size = 4, value = lead & 0x07;
    } else {
        return invalid;
    }
    if (at + size > text.size()) return invalid;
    for (std::size_t i = 1; i < size; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return invalid;
        value = value << 6 | (byte(at + i) & 0x3F);
    }
    const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < smallest[size] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return invalid;
    return {at, size, true, value};
}

std::string_view simpleTrim(std::string_view text) {
    std::vector<character> characters;
    for (std::size_t at = 0; at < text.size();) {
        characters.push_back(decodeAt(text, at));
        at += characters.back().size;
    }
    auto space = [](const character& c) { return c.valid && isWhiteSpace(c.value); };
    std::size_t first = 0, last = characters.size();
    while (first < last && space(characters[first])) ++first;
    while (last > first && space(characters[last - 1])) --last;
    if (first == last) return text.substr(text.size());
    auto begin = characters[first].start;
    auto end = characters[last - 1].start + characters[last - 1].size;
    return text.substr(begin, end - begin);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view datagram{reinterpret_cast<const char*>(data), size};

    auto trimmed = quon::trimWhiteSpace(datagram);
    auto expected = simpleTrim(datagram);
    // The same bytes at the same place: a view into the datagram, not a copy.
    check(trimmed.size() == expected.size());
    check(trimmed.empty() || trimmed.data() == expected.data());
    check(quon::trimWhiteSpace(trimmed) == trimmed);

    auto [word, argument] = quon::relayServer::parseCommand(trimmed);
    auto space = trimmed.find(' ');
    char separator = space != std::string_view::npos ? ' ' : '|';
    std::size_t cut = 0;
    while (cut < trimmed.size() && trimmed[cut] != separator) ++cut;
    if (cut == trimmed.size()) {
        check(word == trimmed && argument.empty());
    } else {
        check(word == trimmed.substr(0, cut));
        check(argument == trimmed.substr(cut + 1));
        // The argument begins right after the separator: nothing is trimmed again.
        check(argument.data() == trimmed.data() + cut + 1);
    }
    check(word.find(' ') == std::string_view::npos);
    if (separator == '|') check(word.find('|') == std::string_view::npos);
    return 0;
}
