#include "quon/peerAddress.h"

#include <cstring>

#include "common/hexDigits.h"
#include "common/platform/platform.h"

namespace quon {

bool peerAddress::isMappedIPv4() const {
    for (int i = 0; i < 10; ++i)
        if (ip[static_cast<std::size_t>(i)] != 0) return false;
    return ip[10] == 0xff && ip[11] == 0xff;
}

peerAddress peerAddress::fromIPv4(std::array<std::uint8_t, 4> octets, std::int64_t port) {
    peerAddress address;
    address.ip[10] = 0xff;
    address.ip[11] = 0xff;
    for (std::size_t i = 0; i < 4; ++i) address.ip[12 + i] = octets[i];
    address.port = port;
    return address;
}

// The port is stored unchecked; parsePartnerNotice tests its range before calling.
result<peerAddress> peerAddress::fromIpText(std::string_view text, std::int64_t port) {
    peerAddress address;
    if (!parseIPText(text, address.ip)) return failure{"invalid IP address: " + std::string{text}, errorKind::badInput};
    address.port = port;
    return address;
}

std::string peerAddress::ipText() const { return quon::ipText(*this); }

bool sameEndpoint(const peerAddress& a, const peerAddress& b) { return a.ip == b.ip && a.port == b.port; }

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

std::string endpointText(const peerAddress& address, bool withZone) {
    std::string text;
    bool v6 = !address.isMappedIPv4();
    if (v6) text += '[';
    text += ipText(address);
    if (v6 && withZone && address.zone != 0) {
        text += '%';
        text += platform::interfaceName(address.zone);
    }
    if (v6) text += ']';
    text += ':';
    text += std::to_string(address.port);
    return text;
}

char* writeDecimalByte(std::uint8_t value, char* out) {
    if (value >= 100) *out++ = static_cast<char>('0' + value / 100);
    // Tests the whole value, not the digit, so 105 keeps its middle zero.
    if (value >= 10) *out++ = static_cast<char>('0' + value / 10 % 10);
    *out++ = static_cast<char>('0' + value % 10);
    return out;
}

char* writeGroup(unsigned group, char* out) {
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
        unsigned digit = (group >> shift) & 0xf;
        // Skips leading zeros but keeps the last digit: 0x0db8 gives db8 and 0 gives 0.
        if (digit == 0 && !started && shift != 0) continue;
        started = true;
        *out++ = hexDigits[digit];
    }
    return out;
}

}  // namespace

// Writes no terminator; out needs room for maxIPTextLength characters.
std::size_t writeIPText(const peerAddress& address, char* out) {
    char* at = out;
    if (address.isMappedIPv4()) {
        for (std::size_t i = 12; i < 16; ++i) {
            if (i != 12) *at++ = '.';
            at = writeDecimalByte(address.ip[i], at);
        }
        return static_cast<std::size_t>(at - out);
    }
    unsigned groups[8];
    for (std::size_t i = 0; i < 8; ++i)
        groups[i] = static_cast<unsigned>(address.ip[2 * i] << 8 | address.ip[2 * i + 1]);
    // The longest run of two or more zero groups, the leftmost among equals.
    int bestStart = -1, bestLength = 1;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        // bestLength starts at 1, so a lone zero group never wins, and the strict comparison lets
        // an earlier run keep its place against an equal one.
        if (j - i > bestLength) {
            bestStart = i;
            bestLength = j - i;
        }
        i = j;
    }
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            *at++ = ':';
            *at++ = ':';
            // For 2001:db8:0:0:0:0:0:1 the run starts at 2 with length 5: i moves to 6, the loop
            // steps to 7, and the test below omits the colon there because 2 + 5 is 7. The result
            // is 2001:db8::1.
            i += bestLength - 1;
            continue;
        }
        if (i != 0 && i != bestStart + bestLength) *at++ = ':';
        at = writeGroup(groups[i], at);
    }
    return static_cast<std::size_t>(at - out);
}

std::string ipText(const peerAddress& address) {
    char text[maxIPTextLength];
    return std::string(text, writeIPText(address, text));
}

std::string addressText(const peerAddress& address) { return endpointText(address, true); }

std::string peerAddress::text() const { return endpointText(*this, false); }

namespace {

using hex::isDigit;

int hexValue(char c) { return hex::value(c); }

// Dotted decimal: four fields of 0 to 255, no leading zeros.
bool parseIPv4(std::string_view text, std::uint8_t* out) {
    for (int field = 0; field < 4; ++field) {
        if (field > 0) {
            if (text.empty() || text.front() != '.') return false;
            text.remove_prefix(1);
        }
        std::size_t digits = 0;
        unsigned value = 0;
        // Reads up to a fourth digit so that 1234 is seen as too long, while value stays far from
        // overflow.
        while (digits < text.size() && isDigit(text[digits]) && digits < 4) {
            value = value * 10 + static_cast<unsigned>(text[digits] - '0');
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text.front() == '0')) return false;
        out[field] = static_cast<std::uint8_t>(value);
        text.remove_prefix(digits);
    }
    return text.empty();
}

// The text forms of RFC 4291: groups of one to four hex digits, at most one
// "::" standing for one or more zero groups, optionally dotted decimal at the end.
bool parseIPv6(std::string_view text, std::uint8_t* out) {
    // Filled locally, so out keeps its old bytes when the text is refused.
    std::uint8_t ip[16] = {};
    int filled = 0;
    // Byte offset in ip where the :: stood, or -1 while none was seen.
    int ellipsis = -1;
    if (text.starts_with("::")) {
        ellipsis = 0;
        text.remove_prefix(2);
    }
    while (!text.empty() && filled < 16) {
        std::size_t digits = 0;
        unsigned group = 0;
        // Stops at a fifth digit, enough to refuse the group. The first field of a dotted tail
        // passes through here as hex too, but text is not advanced, so parseIPv4 reads that field
        // afresh.
        for (int value; digits < text.size() && digits < 5 && (value = hexValue(text[digits])) >= 0; ++digits)
            group = group << 4 | static_cast<unsigned>(value);
        if (digits < text.size() && text[digits] == '.') {
            if (filled > 12 || !parseIPv4(text, ip + filled)) return false;
            filled += 4;
            text = {};
            break;
        }
        if (digits == 0 || digits > 4) return false;
        ip[filled++] = static_cast<std::uint8_t>(group >> 8);
        ip[filled++] = static_cast<std::uint8_t>(group);
        text.remove_prefix(digits);
        if (text.empty()) break;
        if (text.front() != ':') return false;
        text.remove_prefix(1);
        // A text may end right after ::, as in 1::, but not after one colon.
        if (!text.empty() && text.front() == ':') {
            if (ellipsis >= 0) return false;
            ellipsis = filled;
            text.remove_prefix(1);
        } else if (text.empty()) {
            return false;  // a lone trailing colon
        }
    }
    if (!text.empty()) return false;
    if (filled < 16) {
        if (ellipsis < 0) return false;
        // 1::2 has filled 4 bytes with the :: at 2, so gap is 12: the two bytes of the last group
        // move from 2 to 14, and bytes 2 to 13 become zero. memmove is needed because the ranges
        // can overlap when the gap is short.
        int gap = 16 - filled;
        std::memmove(ip + ellipsis + gap, ip + ellipsis, static_cast<std::size_t>(filled - ellipsis));
        std::memset(ip + ellipsis, 0, static_cast<std::size_t>(gap));
    } else if (ellipsis >= 0) {
        return false;  // "::" must stand for at least one group
    }
    std::memcpy(out, ip, 16);
    return true;
}

}  // namespace

bool parseIPText(std::string_view text, std::array<std::uint8_t, 16>& ip) {
    // A plain loop: an IPv6 text has its first colon within five bytes, and an
    // IPv4 text is at most fifteen, so a library search would cost more.
    bool colon = false;
    for (char c : text) {
        if (c == ':') {
            colon = true;
            break;
        }
    }
    if (colon) return parseIPv6(text, ip.data());
    std::uint8_t octets[4];
    if (!parseIPv4(text, octets)) return false;
    // Clears the first ten bytes, which may hold an earlier address.
    ip = {};
    ip[10] = ip[11] = 0xff;
    std::memcpy(ip.data() + 12, octets, 4);
    return true;
}

}  // namespace quon
