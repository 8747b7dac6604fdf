/*
 * Turns a peer's address into text and builds the mapped form in which IPv4 is held. isMappedIPv4
 * picks the notation: addressText adds brackets, zone and port around what ipText returns, and
 * ipText wraps writeIPText, which writes digits straight into the caller's buffer without
 * allocating. No state is kept between calls.
 */
#include "relay/peerAddress.h"

#include <net/if.h>

#include <charconv>

namespace quon {

bool peerAddress::isMappedIPv4() const {
    for (int i = 0; i < 10; ++i)
        if (ip[static_cast<std::size_t>(i)] != 0) return false;
    return ip[10] == 0xff && ip[11] == 0xff;
}

peerAddress peerAddress::fromIPv4(std::array<std::uint8_t, 4> octets, std::int64_t port) {
    peerAddress address;
    // Bytes 0 to 9 are already zero from the member initializer, which isMappedIPv4 relies on.
    address.ip[10] = 0xff;
    address.ip[11] = 0xff;
    for (std::size_t i = 0; i < 4; ++i) address.ip[12 + i] = octets[i];
    address.port = port;
    return address;
}

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

char* writeDecimalByte(std::uint8_t value, char* out) {
    if (value >= 100) *out++ = static_cast<char>('0' + value / 100);
    // Tests the whole value, not the tens digit, so 105 keeps its middle zero.
    if (value >= 10) *out++ = static_cast<char>('0' + value / 10 % 10);
    *out++ = static_cast<char>('0' + value % 10);
    return out;
}

char* writeGroup(unsigned group, char* out) {
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
        unsigned digit = (group >> shift) & 0xf;
        // Skips leading zeros but never the last digit: 0x0db8 gives "db8" and 0 gives "0".
        if (digit == 0 && !started && shift != 0) continue;
        started = true;
        *out++ = hexDigits[digit];
    }
    return out;
}

}  // namespace

// Needs room for maxIPTextLength bytes at `out`; no NUL is written, so callers must use the
// returned length.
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
        // Strictly greater, from a start of 1: a lone zero group stays "0", and
        // 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1.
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
            i += bestLength - 1;
            continue;
        }
        // The group after the "::" needs no colon of its own. Without a run the sum is -1 + 1 = 0,
        // so only group 0 goes without.
        if (i != 0 && i != bestStart + bestLength) *at++ = ':';
        at = writeGroup(groups[i], at);
    }
    return static_cast<std::size_t>(at - out);
}

std::string ipText(const peerAddress& address) {
    char text[maxIPTextLength];
    return std::string(text, writeIPText(address, text));
}

std::string addressText(const peerAddress& address) {
    std::string text;
    bool v6 = !address.isMappedIPv4();
    if (v6) text += '[';
    text += ipText(address);
    if (v6 && address.zone != 0) {
        char name[IF_NAMESIZE];
        text += '%';
        if (if_indextoname(address.zone, name) != nullptr) {
            text += name;
        } else {
            // The interface may be gone by now; its index still identifies the zone.
            text += std::to_string(address.zone);
        }
    }
    if (v6) text += ']';
    text += ':';
    text += std::to_string(address.port);
    return text;
}

}  // namespace quon
