#include "quon/shareCode.h"

#include <sodium.h>

#include "quon/cpace.h"
#include "quon/matchCode.h"

namespace quon::client {

std::string drawShareSecret() {
    std::string secret;
    (void)sodiumReady();
    for (std::size_t i = 0; i < shareSecretLength; ++i) {
        secret.push_back(matchCodeAlphabet[randombytes_uniform(static_cast<std::uint32_t>(matchCodeAlphabet.size()))]);
    }
    return secret;
}

result<shareCode> parseShareCode(std::string_view typed) {
    std::string code;
    for (char c : typed) {
        if (c == ' ' || c == '-' || c == '\t') continue;
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        code.push_back(c);
    }
    for (char c : code) {
        if (matchCodeAlphabet.find(c) == std::string_view::npos) {
            return failure{"share code \"" + std::string{typed} + "\" has \"" + std::string(1, c) +
                           "\", which no code contains (codes use " + std::string{matchCodeAlphabet} + ")",
                           errorKind::badInput};
        }
    }
    if (code.size() == matchCodeLength) {
        return failure{"share code \"" + std::string{typed} +
                       "\" is only the server's part; ask the host for the whole code (like 7KQ2MX-4F9AQ7KM)",
                       errorKind::badInput};
    }
    if (code.size() < matchCodeLength + shareSecretLength) {
        return failure{"share code \"" + std::string{typed} + "\" must have at least " +
                       std::to_string(matchCodeLength + shareSecretLength) + " characters (like 7KQ2MX-4F9AQ7KM)",
                       errorKind::badInput};
    }
    return shareCode{code.substr(0, matchCodeLength), code.substr(matchCodeLength)};
}

}  // namespace quon::client
