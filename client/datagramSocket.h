#pragma once

#include <optional>
#include <string_view>

#include "client/peerAddress.h"
#include "relay/result.h"

namespace quon::client {

// The sending half of a peer's socket; receiving is driven from outside so
// that the state machine never blocks.
class datagramSocket {
public:
    virtual ~datagramSocket() = default;
    virtual std::optional<failure> sendTo(std::string_view bytes, const peerAddress& to) = 0;
};

}  // namespace quon::client
