#include "relay/relayServer.h"
#include "relay/sessionKeys.h"

namespace quon {

void relayServer::handleForward(datagramSocket& socket, std::string_view datagram, std::string_view key) {
    std::string code;
    bool fromHost;
    // The host direction wins for a peer that hosts one session and is the guest of another.
    if (hostGuestAssigned(key)) {
        store.get(hostsCodeKey(key), code);
        fromHost = true;
    } else if (guestHostAssigned(key)) {
        store.get(guestsCodeKey(key), code);
        fromHost = false;
    } else {
        stats.add(&statsBlock::droppedNoSession);
        return;
    }
    // The partner's entry lapsed since the test, or its key is damaged: no session either.
    if (!store.get(fromHost ? codeGuestsKey(code) : codeHostsKey(code), peerKeyValue))
        return stats.add(&statsBlock::droppedNoSession);
    auto peer = unpackAddr(peerKeyValue);
    if (!peer.ok()) return stats.add(&statsBlock::droppedNoSession);
    stats.add(&statsBlock::datagramsForwarded);
    stats.add(&statsBlock::bytesForwarded, datagram.size());
    sendUDP(socket, datagram, peer.value());
    // Even after a failed send: the session is still in use.
    keepSessionAlive(code);
}

}  // namespace quon
