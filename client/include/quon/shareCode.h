#pragma once

#include <string>
#include <string_view>

#include "quon/result.h"

namespace quon::client {

// What the host shows and the guest types: the server's match code, a dash
// and a secret from the same alphabet that never leaves the two peers.
// Eight characters of 26 give 37.6 bits; CPace allows one guess per
// exchange, and a host answers at most a few exchanges per code.
constexpr std::size_t shareSecretLength = 8;

// Zeroes every byte a string holds (its spare capacity, and the buffer
// inside the object that short strings use) and empties it. The library
// wipes its own copies of share codes; a caller wipes the ones it was
// given (peer::host(), peerSession::shareText(), a hostedEvent it copied)
// with this once it has shown them.
void wipeText(std::string& text) noexcept;

// "[INSTANCE-]RELAYCODE-SECRET", built in one buffer without temporaries.
std::string shareCodeText(std::string_view instance, std::string_view relayCode, std::string_view secret);

// The secret is wiped when a shareCode is destroyed.
struct shareCode {
    std::string relayCode;  // the six characters the server issued
    std::string secret;
    std::string instance{};  // in a pool, the characters that name the server; else empty

    ~shareCode() { wipeText(secret); }
    std::string text() const { return shareCodeText(instance, relayCode, secret); }
};

// A new secret from the system's random source; the caller wipes it.
std::string drawShareSecret();

// Any letter case, spaces and dashes, as people retype codes; the first six
// characters are the server's, the rest (at least eight) the secret. A code
// of 15 to 17 characters is a pool's, whose instance part leads it: refused,
// with the instance it names (relayPool::splitShareCode reads those).
result<shareCode> parseShareCode(std::string_view typed);

}  // namespace quon::client
