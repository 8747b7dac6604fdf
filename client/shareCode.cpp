#include "quon/shareCode.h"

#include <sodium.h>

#include "client/cpace.h"
#include "client/matchCode.h"

namespace quon::client {

std::string drawShareSecret() {
    std::string secret;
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
        sodium_memzero(code.data(), code.size());
        return *bad;
    }
    if (code.size() < matchCodeLength + shareSecretLength) sodium_memzero(code.data(), code.size());
    if (code.size() == matchCodeLength) {
        return failure{"the share code is only the server's part; ask the host for the whole code (like 7KQ2MX-4F9AQ7KM)",
                       errorKind::badInput};
    }
    if (code.size() < matchCodeLength + shareSecretLength) {
        return failure{"the share code must have at least " +
                       std::to_string(matchCodeLength + shareSecretLength) + " characters (like 7KQ2MX-4F9AQ7KM)",
                       errorKind::badInput};
    }
    shareCode parsed{code.substr(0, matchCodeLength), code.substr(matchCodeLength)};
    sodium_memzero(code.data(), code.size());
    return parsed;
}

}  // namespace quon::client
