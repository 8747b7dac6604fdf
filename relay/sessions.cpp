#include "relay/relayServer.h"
#include "relay/sessionKeys.h"

namespace quon {

std::int64_t relayServer::sessionCount() { return store.countPrefix(codeHostsPrefix); }

bool relayServer::hostAssignedGuestUnassigned(std::string_view code, std::string_view key) {
    if (!store.get(codeHostsKey(code), hostKeyValue)) return false;
    // Looked up even when the host is the sender, so an expired guest entry goes either way.
    bool alreadyGuest = store.exists(guestsCodeKey(key));
    return hostKeyValue != key && !alreadyGuest;
}

bool relayServer::hostGuestAssigned(std::string_view key) {
    std::string code;
    if (!store.get(hostsCodeKey(key), code)) return false;
    return store.exists(codeGuestsKey(code));
}

bool relayServer::guestHostAssigned(std::string_view key) {
    std::string code;
    if (!store.get(guestsCodeKey(key), code)) return false;
    return store.exists(codeHostsKey(code));
}

void relayServer::keepSessionAlive(std::string_view code) {
    store.get(codeHostsKey(code), hostKeyValue);
    store.get(codeGuestsKey(code), guestKeyValue);
    if (!hostKeyValue.empty()) store.expire(hostsCodeKey(hostKeyValue), activeLifetime);
    if (!guestKeyValue.empty()) store.expire(guestsCodeKey(guestKeyValue), activeLifetime);
    // The session's slot follows its code_hosts entry, renewed or lapsed, to
    // the instant the store gave it: no clock reading of its own.
    std::chrono::steady_clock::time_point hostUntil;
    bool hostLive = store.expire(codeHostsKey(code), activeLifetime, &hostUntil);
    stats.sessionRenewed(code, hostLive ? std::optional{hostUntil} : std::nullopt);
    store.expire(codeGuestsKey(code), activeLifetime);
}

void relayServer::deleteSession(std::string_view code) {
    store.get(codeHostsKey(code), hostKeyValue);
    store.get(codeGuestsKey(code), guestKeyValue);
    if (!hostKeyValue.empty()) store.del({hostsCodeKey(hostKeyValue)});
    if (!guestKeyValue.empty()) store.del({guestsCodeKey(guestKeyValue)});
    store.del({codeHostsKey(code), codeGuestsKey(code)});
    stats.sessionClosed(code);
    show(std::string{code} + ": Session Deleted");
}

}  // namespace quon
