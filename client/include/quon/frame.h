#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quon::client {

// Every datagram a peer sends through the relay starts with one of these tag
// bytes. None is a letter or white space, so no frame can ever read as a
// server request ("host", "join ...", "RPING ..."), whatever the application
// puts after it.
enum class frameKind : char {
    data = '#',
    keepAlive = '.',
    hello = '?',
    helloAck = '!',
    punch = '>',
    punchAck = '<',
};

// The server takes datagrams of up to 2048 bytes; the tag byte uses one.
constexpr std::size_t maxDataSize = 2047;

struct frame {
    frameKind kind;
    std::string_view body;  // data, or the session identifier of a punch
};

std::string encodeFrame(frameKind kind, std::string_view body = {});
std::optional<frame> decodeFrame(std::string_view datagram);

}  // namespace quon::client
