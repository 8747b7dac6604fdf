#include "quon/shareCode.h"

#include <sodium.h>

#include "client/cpace.h"
#include "client/matchCode.h"

namespace quon::client {

void wipeText(std::string& text) noexcept {
    sodium_memzero(text.data(), text.capacity());
    text.clear();
    // Back into the object's own buffer (the heap one is freed, zeroed),
    // which may still hold a short value from before the string grew.
    text.shrink_to_fit();
    sodium_memzero(text.data(), text.capacity());
}

std::string shareCodeText(std::string_view instance, std::string_view relayCode, std::string_view secret) {
    std::string out;
    out.reserve(instance.size() + 1 + relayCode.size() + 1 + secret.size());
    if (!instance.empty()) {
        out.append(instance);
        out.push_back('-');
    }
    out.append(relayCode);
    out.push_back('-');
    out.append(secret);
    return out;
}

std::string drawShareSecret() {
    std::string secret;
    secret.reserve(shareSecretLength);
    (void)sodiumReady();
    for (std::size_t i = 0; i < shareSecretLength; ++i) {
        secret.push_back(matchCodeAlphabet[randombytes_uniform(static_cast<std::uint32_t>(matchCodeAlphabet.size()))]);
    }
    return secret;
}

// The errors never repeat what was typed: it holds the secret.
result<shareCode> parseShareCode(std::string_view typed) {
    std::string code = compactTypedCode(typed);
    if (auto bad = outsideAlphabet(code)) {
        wipeText(code);
        return *bad;
    }
    std::size_t length = code.size();
    auto instance = poolInstanceOf(code);
    if (length < matchCodeLength + shareSecretLength || instance) wipeText(code);
    if (instance) {
        // Read as a server's code, its instance part would go to the server
        // as the match code and come back as NOKEY.
        return failure{"the share code has " + std::to_string(length) + " characters: it is a pool's code naming instance " +
                           std::to_string(*instance) + "; open the peer on that pool's map (a single server's code has " +
                           std::to_string(matchCodeLength + shareSecretLength) + ", like 7KQ2MX-4F9AQ7KM)",
                       errorKind::badInput};
    }
    if (length == matchCodeLength) {
        return failure{"the share code is only the server's part; ask the host for the whole code (like 7KQ2MX-4F9AQ7KM)",
                       errorKind::badInput};
    }
    if (length < matchCodeLength + shareSecretLength) {
        return failure{"the share code must have at least " +
                       std::to_string(matchCodeLength + shareSecretLength) + " characters (like 7KQ2MX-4F9AQ7KM)",
                       errorKind::badInput};
    }
    result<shareCode> parsed{shareCode{code.substr(0, matchCodeLength), code.substr(matchCodeLength)}};
    wipeText(code);
    return parsed;
}

}  // namespace quon::client
