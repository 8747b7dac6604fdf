#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "relay/protocol.h"

namespace quon {

using namespace std::chrono_literals;

// A session lives in four kinds of store entry: a prefix followed directly by
// a match code or an address key.
inline constexpr std::string_view codeHostsPrefix = "code_hosts:";    // code -> host key
inline constexpr std::string_view hostsCodePrefix = "hosts_code:";    // host key -> code
inline constexpr std::string_view codeGuestsPrefix = "code_guests:";  // code -> guest key
inline constexpr std::string_view guestsCodePrefix = "guests_code:";  // guest key -> code

// Host entries when a session is created.
inline constexpr std::chrono::nanoseconds hostLifetime = 120s;
// Guest entries when a guest joins, and every entry on each forwarded datagram.
inline constexpr std::chrono::nanoseconds activeLifetime = 30s;

inline constexpr std::int64_t defaultMaxActiveSessions = 8;

// A store key built on the stack: the hot path looks entries up without
// allocating. Sized for the longest text a peer can name (a join argument).
class storeKey {
public:
    // In the header, so that the forwarding path can inline it and copy each
    // constant prefix with a fixed-size move (measured: 10 to 15 ns a datagram).
    storeKey(std::string_view prefix, std::string_view suffix) : size(prefix.size() + suffix.size()) {
        if (size > bytes.size()) {
            longKey.reserve(size);
            longKey.append(prefix).append(suffix);
            return;
        }
        // An empty view may carry a null pointer, which memcpy must not see.
        if (!prefix.empty()) std::memcpy(bytes.data(), prefix.data(), prefix.size());
        if (!suffix.empty()) std::memcpy(bytes.data() + prefix.size(), suffix.data(), suffix.size());
    }
    std::string_view view() const { return size <= bytes.size() ? std::string_view{bytes.data(), size} : longKey; }
    operator std::string_view() const { return view(); }

private:
    std::array<char, 16 + receiveBufferSize> bytes;
    std::size_t size;
    std::string longKey;  // only for texts longer than a datagram, which step never passes
};

inline storeKey codeHostsKey(std::string_view code) { return {codeHostsPrefix, code}; }
inline storeKey hostsCodeKey(std::string_view hostKey) { return {hostsCodePrefix, hostKey}; }
inline storeKey codeGuestsKey(std::string_view code) { return {codeGuestsPrefix, code}; }
inline storeKey guestsCodeKey(std::string_view guestKey) { return {guestsCodePrefix, guestKey}; }

}  // namespace quon
