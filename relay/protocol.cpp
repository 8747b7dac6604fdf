#include "relay/protocol.h"

#include <array>

#include "common/hexDigits.h"
#include "relay/relayServer.h"

namespace quon {

namespace {

// The UTF-8 encodings of the Unicode White_Space characters above ASCII.
constexpr std::string_view wideWhiteSpace[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

bool isAsciiWhiteSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Each encoding starts with a lead byte and goes on with continuation bytes,
// so matching it at either end is the same as decoding the character there.
std::size_t whiteSpaceAtFront(std::string_view text) {
    auto c = static_cast<unsigned char>(text.front());
    if (c < 0x80) return isAsciiWhiteSpace(c) ? 1 : 0;
    if (c != 0xC2 && (c < 0xE1 || c > 0xE3)) return 0;
    for (auto ws : wideWhiteSpace)
        if (text.starts_with(ws)) return ws.size();
    return 0;
}

std::size_t whiteSpaceAtBack(std::string_view text) {
    auto c = static_cast<unsigned char>(text.back());
    if (c < 0x80) return isAsciiWhiteSpace(c) ? 1 : 0;
    if (c > 0xBF) return 0;  // a lead byte cannot end a character
    for (auto ws : wideWhiteSpace)
        if (text.ends_with(ws)) return ws.size();
    return 0;
}

using hex::isDigit;

struct decodedRune {
    char32_t value;
    std::size_t size;  // 0 when the bytes are not valid UTF-8
};

decodedRune decodeRune(std::string_view text) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    auto continuation = [&](std::size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
    unsigned char lead = byte(0);
    if (lead < 0x80) return {lead, 1};
    std::size_t size;
    char32_t value, minimum;
    if (lead >= 0xC2 && lead <= 0xDF) {
        size = 2, value = lead & 0x1Fu, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        size = 3, value = lead & 0x0Fu, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        size = 4, value = lead & 0x07u, minimum = 0x10000;
    } else {
        return {0, 0};
    }
    for (std::size_t i = 1; i < size; ++i) {
        if (!continuation(i)) return {0, 0};
        value = value << 6 | (byte(i) & 0x3Fu);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {0, 0};
    return {value, size};
}

}  // namespace

std::string_view trimWhiteSpace(std::string_view text) {
    while (!text.empty()) {
        auto n = whiteSpaceAtFront(text);
        if (n == 0) break;
        text.remove_prefix(n);
    }
    while (!text.empty()) {
        auto n = whiteSpaceAtBack(text);
        if (n == 0) break;
        text.remove_suffix(n);
    }
    return text;
}

std::optional<std::int64_t> parseDecimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    const std::uint64_t limit = negative ? 9223372036854775808ull : 9223372036854775807ull;
    std::uint64_t value = 0;
    for (char c : text) {
        if (!isDigit(c)) return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (limit - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (negative) return static_cast<std::int64_t>(0 - value);
    return static_cast<std::int64_t>(value);
}

std::string escapeForLog(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto escapeByte = [&](unsigned char c) {
        out += "\\x";
        out += hex::pairs[c][0];
        out += hex::pairs[c][1];
    };
    while (!text.empty()) {
        auto c = static_cast<unsigned char>(text.front());
        if (c == '\\') {
            out += "\\\\";
            text.remove_prefix(1);
            continue;
        }
        if (c < 0x20 || c == 0x7F) {
            escapeByte(c);
            text.remove_prefix(1);
            continue;
        }
        auto rune = decodeRune(text);
        if (rune.size == 0) {
            escapeByte(c);
            text.remove_prefix(1);
            continue;
        }
        if (rune.value >= 0x80 && rune.value <= 0x9F) {
            for (std::size_t i = 0; i < rune.size; ++i) escapeByte(static_cast<unsigned char>(text[i]));
        } else {
            out.append(text.substr(0, rune.size));
        }
        text.remove_prefix(rune.size);
    }
    return out;
}

std::pair<std::string_view, std::string_view> relayServer::parseCommand(std::string_view trimmed) {
    auto cut = trimmed.find(' ');
    if (cut == std::string_view::npos) cut = trimmed.find('|');
    // An empty argument still points into the datagram: callers copy from it.
    if (cut == std::string_view::npos) return {trimmed, trimmed.substr(trimmed.size())};
    return {trimmed.substr(0, cut), trimmed.substr(cut + 1)};
}

addressKey relayServer::packAddr(const peerAddress& address) {
    char text[maxIPTextLength + 1 + 20];
    std::size_t length = writeIPText(address, text);
    text[length++] = '|';
    // A real peer's port has no sign. Only an address decoded from a key can
    // carry a negative one; it is written with its "-" so that the key comes
    // back the same. The magnitude is taken unsigned: negating the most
    // negative 64-bit value would overflow.
    auto port = static_cast<std::uint64_t>(address.port);
    if (address.port < 0) port = 0 - port;
    char digits[20];
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + port % 10);
        port /= 10;
    } while (port != 0);
    if (address.port < 0 && length < sizeof text) text[length++] = '-';
    while (count > 0 && length < sizeof text) text[length++] = digits[--count];

    addressKey key;
    for (std::size_t i = 0; i < length; ++i) {
        const auto& pair = hex::pairs[static_cast<unsigned char>(text[i])];
        key.chars[2 * i] = pair[0];
        key.chars[2 * i + 1] = pair[1];
    }
    key.length = 2 * length;
    return key;
}

result<peerAddress> relayServer::unpackAddr(std::string_view key) {
    if (key.size() % 2 != 0) return failure{"odd length hex text"};
    // Keys of real peers are short; only made-up texts need the heap.
    char shortText[128];
    std::string longText;
    char* text = shortText;
    if (key.size() / 2 > sizeof shortText) {
        longText.resize(key.size() / 2);
        text = longText.data();
    }
    if (!hex::decode(key.data(), key.size(), text)) return failure{"invalid hex byte"};
    std::string_view decoded{text, key.size() / 2};

    auto bar = decoded.find('|');
    if (bar == std::string_view::npos) return failure{"invalid packed address"};
    // The port is a few bytes: a plain loop beats a second library search.
    for (std::size_t i = bar + 1; i < decoded.size(); ++i)
        if (decoded[i] == '|') return failure{"invalid packed address"};
    auto port = parseDecimal(decoded.substr(bar + 1));
    if (!port) return failure{"invalid port number"};

    peerAddress address;
    address.port = *port;
    if (!parseIPText(decoded.substr(0, bar), address.ip)) return failure{"invalid ip"};
    return address;
}

}  // namespace quon
