#pragma once

#include <optional>
#include <string_view>

#include "quon/peerAddress.h"
#include "quon/result.h"

namespace quon {

// The sending half of a socket: what the server's handlers and a peer's
// state machine need, so that tests can record what they send.
class datagramSocket {
public:
    virtual ~datagramSocket() = default;
    virtual std::optional<failure> sendTo(std::string_view bytes, const peerAddress& to) = 0;
};

}  // namespace quon
