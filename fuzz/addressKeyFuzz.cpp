// Address keys from both ends. The input is read twice:
// - as an address (16 IP bytes, 2 port bytes, 4 zone bytes, one form byte):
//   its key must have the key form and come back whole through unpackAddr;
// - as a text handed to unpackAddr, and hex-encoded as the text a key
//   decodes to: never a crash, and where the text decodes to "ip|port" the IP
//   must be accepted exactly when the C library's inet_pton accepts it.

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "quon/peerAddress.h"
#include "relay/protocol.h"
#include "relay/relayServer.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

bool isKeyForm(std::string_view key) {
    if (key.empty() || key.size() % 2 != 0 || key.size() > quon::maxAddressKeyLength) return false;
    for (char c : key)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string hexDecode(std::string_view key) {
    auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    std::string text;
    for (std::size_t i = 0; i < key.size(); i += 2) text += static_cast<char>(value(key[i]) << 4 | value(key[i + 1]));
    return text;
}

void roundTrip(const std::uint8_t* data, std::size_t size) {
    if (size < 23) return;
    quon::peerAddress address;
    std::memcpy(address.ip.data(), data, 16);
    address.port = data[16] << 8 | data[17];
    std::memcpy(&address.zone, data + 18, 4);
    switch (data[22] % 3) {
        case 0: break;                                          // any IPv6 address
        case 1: std::memset(address.ip.data(), 0, 10);          // IPv4-mapped
                address.ip[10] = address.ip[11] = 0xff; break;
        case 2: std::memset(address.ip.data() + 12, 0, 4); break;  // long zero runs
    }

    auto key = quon::relayServer::packAddr(address);
    check(isKeyForm(key.view()));
    auto text = hexDecode(key.view());
    auto bar = text.find('|');
    check(bar != std::string::npos && text.find('|', bar + 1) == std::string::npos);
    check(text.substr(bar + 1) == std::to_string(address.port));

    // The IP text agrees with the C library wherever that one writes RFC 5952
    // (it writes some mapped and compatible forms in dotted decimal).
    char reference[INET6_ADDRSTRLEN];
    if (address.isMappedIPv4()) {
        check(::inet_ntop(AF_INET, address.ip.data() + 12, reference, sizeof reference) != nullptr);
        check(text.substr(0, bar) == reference);
    } else {
        check(::inet_ntop(AF_INET6, address.ip.data(), reference, sizeof reference) != nullptr);
        if (std::strchr(reference, '.') == nullptr) check(text.substr(0, bar) == reference);
    }

    auto back = quon::relayServer::unpackAddr(key.view());
    check(back.ok());
    check(back.value().ip == address.ip);
    check(back.value().port == address.port);
    check(back.value().zone == 0);
    check(quon::relayServer::packAddr(back.value()).view() == key.view());
}

bool libraryAccepts(const std::string& ip) {
    std::uint8_t out[16];
    if (ip.find(':') != std::string::npos) return ::inet_pton(AF_INET6, ip.c_str(), out) == 1;
    return ::inet_pton(AF_INET, ip.c_str(), out) == 1;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

void anyText(std::string_view text) {
    auto unpacked = quon::relayServer::unpackAddr(text);
    bool hex = text.size() % 2 == 0;
    for (char c : text) hex = hex && isHex(c);
    if (!hex) {
        check(!unpacked.ok());
        return;
    }
    std::string lower;
    for (char c : text) lower += (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
    auto decoded = hexDecode(lower);
    auto bar = decoded.find('|');
    if (bar == std::string::npos || decoded.find('|', bar + 1) != std::string::npos) {
        check(!unpacked.ok() && unpacked.error().text == "invalid packed address");
        return;
    }
    auto port = quon::parseDecimal(std::string_view{decoded}.substr(bar + 1));
    if (!port) {
        check(!unpacked.ok() && unpacked.error().text != "invalid ip");
        return;
    }
    // inet_pton stops at a NUL byte; a text with one is no address.
    auto ip = decoded.substr(0, bar);
    bool accepted = ip.find('\0') == std::string::npos && libraryAccepts(ip);
    check(unpacked.ok() == accepted);
    if (!unpacked.ok()) {
        check(unpacked.error().text == "invalid ip");
        return;
    }
    check(unpacked.value().port == *port);
    check(unpacked.value().zone == 0);
    std::uint8_t expected[16] = {};
    if (ip.find(':') != std::string::npos) {
        ::inet_pton(AF_INET6, ip.c_str(), expected);
    } else {
        expected[10] = expected[11] = 0xff;
        ::inet_pton(AF_INET, ip.c_str(), expected + 12);
    }
    check(std::memcmp(unpacked.value().ip.data(), expected, 16) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    roundTrip(data, size);
    std::string_view text{reinterpret_cast<const char*>(data), size};
    anyText(text);
    // Random bytes are seldom hex; encoding them lets the fuzzer write IP texts directly.
    static constexpr char digits[] = "0123456789abcdef";
    std::string encoded;
    for (char byte : text) {
        auto c = static_cast<unsigned char>(byte);
        encoded += digits[c >> 4];
        encoded += digits[c & 15];
    }
    anyText(encoded);
    return 0;
}
