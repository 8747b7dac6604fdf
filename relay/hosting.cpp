#include "relay/relayServer.h"
#include "relay/sessionKeys.h"

namespace quon {

void relayServer::handleHost(datagramSocket& socket, const peerAddress& from, std::string_view key,
                             std::string_view /*argument: has no effect*/) {
    std::string previous;
    if (store.get(hostsCodeKey(key), previous)) deleteSession(previous);

    // Counted after the teardown, so a host's own former session never counts against it.
    if (sessionCount() < maxActiveSessions) {
        auto code = genMatch(from);
        auto now = clock.monotonicNow();
        stats.sessionOpened(code, now + hostLifetime, now);
        store.set(hostsCodeKey(key), code, hostLifetime);
        show(code + ": " + std::string{key} + " assigned to P1");
        sendUDP(socket, code, from);
        return;
    }
    stats.add(&statsBlock::refusedMaxcn);
    auto limit = std::to_string(maxActiveSessions);
    show(std::string{key} + ": Max Active Sessions Hit (" + limit + ")");
    sendUDP(socket, std::string{serverFullPrefix} + limit, from);
}

}  // namespace quon
