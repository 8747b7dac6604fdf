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
        return;
    }
    if (!store.get(fromHost ? codeGuestsKey(code) : codeHostsKey(code), peerKeyValue)) return;
    auto peer = unpackAddr(peerKeyValue);
    if (!peer.ok()) return;
    sendUDP(socket, datagram, peer.value());
    // Even after a failed send: the session is still in use.
    keepSessionAlive(code);
}

}  // namespace quon
