/*
 * Turns the messages between two peers into byte strings and back. A frame is one byte for its
 * kind followed by a body, with numbers most significant byte first. Outgoing frames are built by
 * the encode functions; incoming ones go through decodeFrame, which checks the body against its
 * kind, and then readU32, readU64, decodeMoveCodes or decodeCandidates take the body apart. The
 * functions keep no state, and the readers rely on decodeFrame having checked the length first.
 */
#include "client/frame.h"

#include <algorithm>

#include "client/matchCode.h"

namespace quon::client {

// Appends the highest byte first whatever the machine's own byte order: 0x01020304 becomes 01 02
// 03 04.
void putU32(std::string& out, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void putU64(std::string& out, std::uint64_t v) {
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The caller must pass at least 4 bytes, as nothing is checked here; decodeFrame lets a keepAlive
// or bye through only with exactly 4. Without the cast to unsigned char, a byte from 0x80 up could
// be sign-extended and overwrite the higher bits.
std::uint32_t readU32(std::string_view b) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b[i]);
    return v;
}

// Needs at least 8 bytes, which decodeFrame ensures for a punchAck.
std::uint64_t readU64(std::string_view b) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(b[i]);
    return v;
}

std::string encodeFrame(frameKind kind, std::string_view body) {
    std::string out;
    out.reserve(body.size() + 1);
    out.push_back(static_cast<char>(kind));
    out.append(body);
    return out;
}

std::string encodeKeepAlive(std::uint32_t reserved) {
    std::string out(1, static_cast<char>(frameKind::keepAlive));
    putU32(out, reserved);
    return out;
}

std::string encodePunch() { return encodeFrame(frameKind::punch); }

std::string encodePunchAck(std::uint64_t counter) {
    std::string out(1, static_cast<char>(frameKind::punchAck));
    putU64(out, counter);
    return out;
}

std::string encodeCandidatesFrame(const std::vector<peerAddress>& addresses) {
    return encodeFrame(frameKind::candidates, encodeCandidates(addresses));
}

std::string encodeFallback() { return encodeFrame(frameKind::fallback); }

std::string encodeBye(std::uint32_t total) {
    std::string out(1, static_cast<char>(frameKind::bye));
    putU32(out, total);
    return out;
}

std::string encodeMove(const std::vector<std::string>& privateCodes) {
    std::string body;
    // Codes are joined without separators or lengths, so each must be 6 characters or the later
    // ones are cut in the wrong place. Codes beyond maxMoveCodes are dropped, and an empty list
    // makes a frame that decodeFrame refuses.
    for (std::size_t i = 0; i < privateCodes.size() && i < maxMoveCodes; ++i) body += privateCodes[i];
    return encodeFrame(frameKind::move, body);
}

std::string encodeMoveFailed() { return encodeFrame(frameKind::moveFailed); }
std::string encodeReturnCode(std::string_view code) { return encodeFrame(frameKind::returnCode, code); }
std::string encodeResend() { return encodeFrame(frameKind::resend); }

std::vector<std::string> decodeMoveCodes(std::string_view body) {
    std::vector<std::string> codes;
    // Takes whole codes only: a body of 14 bytes gives two and the last 2 bytes are ignored. What
    // the codes contain is not looked at here but in decodeFrame.
    for (std::size_t at = 0; at + 6 <= body.size() && codes.size() < maxMoveCodes; at += 6) {
        codes.emplace_back(body.substr(at, 6));
    }
    return codes;
}
std::string encodeMoved(std::string_view privateCode) { return encodeFrame(frameKind::moved, privateCode); }

namespace {
// Same layout as a frame, but the first byte is a wireTag and not a frameKind, so the result is
// not meant for decodeFrame.
std::string tagged(wireTag tag, std::string_view message) {
    std::string out(1, static_cast<char>(tag));
    out.append(message);
    return out;
}
}  // namespace

std::string encodeOffer(std::string_view message) { return tagged(wireTag::offer, message); }
std::string encodeAnswer(std::string_view message) { return tagged(wireTag::answer, message); }
std::string encodeConfirm(std::string_view message) { return tagged(wireTag::confirm, message); }

std::optional<frame> decodeFrame(std::string_view plain) {
    if (plain.empty()) return std::nullopt;
    auto kind = static_cast<frameKind>(plain.front());
    std::string_view body = plain.substr(1);
    auto sized = [&](bool ok) { return ok ? std::optional<frame>{frame{kind, body}} : std::nullopt; };
    // The kind byte is cast unchecked; a value that matches no case leaves the switch and ends as
    // nullopt.
    switch (kind) {
        case frameKind::transport:
            // The 1 stands for the kind byte, so the frame still fits in maxFrameSize once the
            // channel's overhead is added.
            return sized(body.size() >= 4 && body.size() <= maxFrameSize - sealedChannel::overhead - 1);
        case frameKind::keepAlive:
        case frameKind::bye:
            return sized(body.size() == 4);
        case frameKind::punch:
        case frameKind::fallback:
        case frameKind::moveFailed:
        case frameKind::resend:
            return sized(body.empty());
        case frameKind::punchAck:
            return sized(body.size() == 8);
        case frameKind::candidates:
            // A candidate is 18 bytes, 16 of address and 2 of port. An empty list passes; one that
            // is too long is refused whole, not shortened.
            return sized(body.size() % 18 == 0 && body.size() / 18 <= maxCandidates);
        case frameKind::move: {
            // Each goes into a join request: only what the server could have issued.
            bool codes = !body.empty() && body.size() % 6 == 0 && body.size() / 6 <= maxMoveCodes;
            // Runs only when the length fits and stops at the first bad code, so substr never gets
            // a partial one and a single bad code refuses the frame.
            for (std::size_t at = 0; codes && at < body.size(); at += 6) codes = isMatchCode(body.substr(at, 6));
            return sized(codes);
        }
        case frameKind::moved:
        case frameKind::returnCode:
            return sized(isMatchCode(body));
    }
    return std::nullopt;
}

std::string encodeCandidates(const std::vector<peerAddress>& addresses) {
    std::string out;
    for (std::size_t i = 0; i < addresses.size() && i < maxCandidates; ++i) {
        out.append(reinterpret_cast<const char*>(addresses[i].ip.data()), addresses[i].ip.size());
        auto port = static_cast<std::uint16_t>(addresses[i].port);
        // High byte first: port 7000 is 0x1b58 and goes out as 1b 58.
        out.push_back(static_cast<char>(port >> 8));
        out.push_back(static_cast<char>(port & 0xff));
    }
    return out;
}

std::vector<peerAddress> decodeCandidates(std::string_view body) {
    std::vector<peerAddress> out;
    for (std::size_t at = 0; at + 18 <= body.size() && out.size() < maxCandidates; at += 18) {
        peerAddress a;
        std::copy_n(body.begin() + static_cast<std::ptrdiff_t>(at), 16, reinterpret_cast<char*>(a.ip.data()));
        a.port = static_cast<std::uint16_t>((static_cast<unsigned char>(body[at + 16]) << 8) |
                                            static_cast<unsigned char>(body[at + 17]));
        // An address with port 0 cannot be sent to, so it is left out, and the list can be shorter
        // than the body suggests.
        if (a.port != 0) out.push_back(a);
    }
    return out;
}

}  // namespace quon::client
