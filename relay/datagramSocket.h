#pragma once

#include <optional>
#include <string_view>

#include "relay/peerAddress.h"
#include "relay/result.h"

namespace quon {

// The sending half of the server's socket: what step and the handlers need.
class datagramSocket {
public:
    virtual ~datagramSocket() = default;
    virtual std::optional<failure> sendTo(std::string_view bytes, const peerAddress& to) = 0;
};

}  // namespace quon
