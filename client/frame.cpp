#include "quon/frame.h"

namespace quon::client {

std::string encodeFrame(frameKind kind, std::string_view body) {
    std::string out;
    out.reserve(body.size() + 1);
    out.push_back(static_cast<char>(kind));
    out.append(body);
    return out;
}

std::optional<frame> decodeFrame(std::string_view datagram) {
    if (datagram.empty()) return std::nullopt;
    std::string_view body = datagram.substr(1);
    switch (static_cast<frameKind>(datagram.front())) {
        case frameKind::data:
            if (body.size() > maxDataSize) return std::nullopt;
            return frame{frameKind::data, body};
        case frameKind::keepAlive:
        case frameKind::hello:
        case frameKind::helloAck:
            return frame{static_cast<frameKind>(datagram.front()), {}};
        case frameKind::punch:
        case frameKind::punchAck:
            // An empty identifier would match a session that never got one.
            if (body.empty()) return std::nullopt;
            return frame{static_cast<frameKind>(datagram.front()), body};
    }
    return std::nullopt;
}

}  // namespace quon::client
