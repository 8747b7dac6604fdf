/*
 * Makes the two random names a match needs: the session code, stored with its host as soon as it
 * is drawn, and the ID that both partners are sent.
 */
#include <chrono>
#include <cstdio>

#include "relay/relayServer.h"
#include "relay/sessionKeys.h"

namespace quon {

std::string relayServer::genMatch(const peerAddress& host) {
    std::string code(codeLength, ' ');
    // Unbounded, but with at most 7 codes in use a draw collides with a
    // chance of 7 in 26^6.
    do {
        for (auto& c : code)
            c = codeAlphabet[static_cast<std::size_t>(random.below(static_cast<std::int64_t>(codeAlphabet.size())))];
    } while (store.exists(codeHostsKey(code)));
    // Stored before returning, so that the next draw finds the code taken.
    store.set(codeHostsKey(code), packAddr(host), hostLifetime);
    return code;
}

std::string generateSessionID(const clockSource& clock, randomSource& random) {
    auto seconds = std::chrono::floor<std::chrono::seconds>(clock.wallNow().time_since_epoch()).count();
    auto draw = random.below(10000);
    char text[32];
    // Second 97445 and draw 42 give "97445-0042".
    int length = std::snprintf(text, sizeof text, "%lld-%04lld", static_cast<long long>(seconds),
                               static_cast<long long>(draw));
    return std::string(text, static_cast<std::size_t>(length));
}

}  // namespace quon
