#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quon/datagramSocket.h"
#include "quon/peerAddress.h"
#include "quon/clockSource.h"
#include "quon/result.h"
#include "relay/logSink.h"
#include "relay/ownAddressGuard.h"
#include "relay/protocol.h"
#include "relay/randomSource.h"
#include "relay/serverStats.h"
#include "store/memoryStore.h"

namespace quon {

class udpSocket;

// RFC 3339 in UTC with whole seconds, as every log line begins: 2026-12-15T06:40:38Z.
std::string timeStamp(std::chrono::system_clock::time_point when);

// "%d-%04d": Unix seconds and a draw below 10000; shared by both OPPADDR notices.
std::string generateSessionID(const clockSource& clock, randomSource& random);

// The one server object. Everything runs on the thread that calls start:
// each datagram is handled to the end before the next one. The loop takes
// the datagrams waiting in the socket together and sends what they produce
// together, in order, before it waits again and before any log line.
class relayServer {
public:
    relayServer(std::int64_t listenPort, memoryStore& sessions, std::int64_t sessionLimit, const clockSource& clocks,
                randomSource& draws, logSink& eventLog);

    std::int64_t port;
    memoryStore& store;
    std::int64_t maxActiveSessions;
    std::mutex logMu;
    // Counters for quon-relay-stats: in relay.stats once start has made it.
    serverStats stats;

    // Opens the socket, announces and serves; returns only when the socket
    // cannot be opened.
    std::optional<failure> start();
    // start's parts, for a program that serves its sockets in its own loop:
    // "Listening on", the own-address guard for the bound port and the
    // statistics file, in that order;
    void announce(std::int64_t boundPort);
    // the batched loop, which never returns;
    [[noreturn]] void serve(udpSocket& socket);
    // and what it does with each received datagram: the own-address guard,
    // then step; a receive that failed; a send that failed.
    void handleReceived(datagramSocket& socket, std::string_view datagram, const peerAddress& from);
    void receiveFailed(const failure& why);
    void sendFailed(const peerAddress& to, const failure& why);

    void step(datagramSocket& socket, std::string_view datagram, const peerAddress& from);
    void sendUDP(datagramSocket& socket, std::string_view bytes, const peerAddress& to);
    void show(std::string_view message);

    // Sends out what a batching loop has queued; show runs it before each
    // log line, so that the line of a failed send keeps its place among the
    // others. Called while it reports a failure, it must do nothing.
    std::function<void()> flushQueued;
    // Where announce writes the statistics: a server of many ports keeps one
    // file per port, each in the port's directory.
    std::string statsPath = statsFileName;

    // The socket is idle: a bounded share of the store's upkeep, then how
    // long to wait for a datagram (nullopt: as long as it takes).
    std::optional<std::chrono::milliseconds> upkeepWhileIdle(bool readClock);

    static std::pair<std::string_view, std::string_view> parseCommand(std::string_view trimmed);
    static addressKey packAddr(const peerAddress& address);
    static result<peerAddress> unpackAddr(std::string_view key);

    // Session records.
    std::int64_t sessionCount();
    bool hostAssignedGuestUnassigned(std::string_view code, std::string_view key);
    bool hostGuestAssigned(std::string_view key);
    bool guestHostAssigned(std::string_view key);
    void keepSessionAlive(std::string_view code);
    void deleteSession(std::string_view code);

    std::string genMatch(const peerAddress& host);

    void handleHost(datagramSocket& socket, const peerAddress& from, std::string_view key, std::string_view argument);
    void handleJoin(datagramSocket& socket, const peerAddress& from, std::string_view key, std::string_view argument);
    void handleRJoin(datagramSocket& socket, const peerAddress& from, std::string_view key, std::string_view argument);
    void handleForward(datagramSocket& socket, std::string_view datagram, std::string_view key);

private:
    void answerPing(datagramSocket& socket, std::string_view argument, const peerAddress& from);
    // What join and rjoin share: the NOKEY answer, the acceptance test and
    // the two guest records; true when the guest was recorded.
    bool admitGuest(datagramSocket& socket, const peerAddress& from, std::string_view key, std::string_view code,
                    std::string_view word);

    const clockSource& clock;
    randomSource& random;
    logSink& log;
    std::optional<ownAddressGuard> guard;  // from announce

    // Reused for values read on the forwarding path, so that it does not allocate.
    std::string peerKeyValue, hostKeyValue, guestKeyValue;
};

}  // namespace quon
