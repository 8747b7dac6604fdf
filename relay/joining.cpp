#include "common/partnerNotice.h"
#include "relay/relayServer.h"
#include "relay/sessionKeys.h"

namespace quon {

namespace {

// What a peer sent is shown only in part, so that one datagram can never
// write more than a short line to the log.
constexpr std::size_t shownArgumentBytes = 64;

// The code is whatever a peer sent: escaped, it cannot forge lines or drive terminals.
std::string codeForLog(std::string_view code) {
    if (code.size() <= shownArgumentBytes) return escapeForLog(code);
    return escapeForLog(code.substr(0, shownArgumentBytes)) + "...(" + std::to_string(code.size()) + " bytes)";
}

}  // namespace

bool relayServer::admitGuest(datagramSocket& socket, const peerAddress& from, std::string_view key,
                             std::string_view code, std::string_view word) {
    if (!store.exists(codeHostsKey(code))) {
        show("No host assigned to " + std::string{word} + "|" + codeForLog(code));
        stats.add(&statsBlock::refusedNokey);
        stats.add(&statsBlock::datagramsAnswered);
        sendUDP(socket, unknownCodeWord, from);
        return false;
    }
    // Refusals are silent: a repeated join from the live guest gets nothing.
    if (!hostAssignedGuestUnassigned(code, key)) {
        stats.add(&statsBlock::joinsIgnored);
        return false;
    }
    store.set(guestsCodeKey(key), code, activeLifetime);
    store.set(codeGuestsKey(code), key, activeLifetime);
    show(std::string{code} + ": " + std::string{key} + " assigned to P2");
    return true;
}

void relayServer::handleJoin(datagramSocket& socket, const peerAddress& from, std::string_view key,
                             std::string_view argument) {
    if (!admitGuest(socket, from, key, argument, joinWord)) return;
    stats.add(&statsBlock::datagramsAnswered);
    sendUDP(socket, startWord, from);
}

void relayServer::handleRJoin(datagramSocket& socket, const peerAddress& from, std::string_view key,
                              std::string_view argument) {
    const std::string_view code = argument;
    if (!admitGuest(socket, from, key, code, rjoinWord)) return;
    auto sessionID = generateSessionID(clock, random);
    auto guest = unpackAddr(key);
    std::string hostKey;
    if (!store.get(codeHostsKey(code), hostKey)) {
        show(std::string{code} + ": Missing host addr");
        return;
    }
    auto host = unpackAddr(hostKey);
    if (!guest.ok() || !host.ok()) {
        show(std::string{code} + ": OPPADDR unpack error");
        return;
    }
    show(std::string{code} + " GUEST: " + addressText(guest.value()));
    show(std::string{code} + " HOST: " + addressText(host.value()));
    stats.add(&statsBlock::datagramsAnswered);
    sendUDP(socket, writePartnerNotice(host.value(), sessionID), guest.value());
    sendUDP(socket, writePartnerNotice(guest.value(), sessionID), host.value());
}

}  // namespace quon
