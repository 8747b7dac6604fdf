#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quon/peerAddress.h"
#include "quon/result.h"
#include "common/wireWords.h"

namespace quon {

inline constexpr std::size_t receiveBufferSize = 2048;

// IP text (at most 39 bytes), "|" and a port of at most five digits, in hex.
inline constexpr std::size_t maxAddressKeyLength = 90;

// An address key held inline, so naming the sender of a datagram costs no allocation.
class addressKey {
public:
    std::string_view view() const { return {chars.data(), length}; }
    operator std::string_view() const { return view(); }

private:
    friend class relayServer;
    std::array<char, 2 * (maxIPTextLength + 1 + 20)> chars;  // room for any 64-bit port
    std::size_t length = 0;
};

// Removes Unicode white space (read as UTF-8) from both ends. Bytes that are
// not valid UTF-8 are not white space, so a lone 0x85 or 0xA0 stays.
std::string_view trimWhiteSpace(std::string_view text);

// An optional sign and one or more decimal digits within the signed 64-bit range.
std::optional<std::int64_t> parseDecimal(std::string_view text);

// Writes bytes a peer chose so that they stay on one log line and cannot
// drive a terminal: controls, C1 controls and invalid UTF-8 as \xHH, "\" as "\\".
std::string escapeForLog(std::string_view text);

}  // namespace quon
