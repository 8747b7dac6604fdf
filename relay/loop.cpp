/*
 * Runs the server: start opens the socket, announce sets up what the loop relies on, and serve
 * takes batches of datagrams for good. A datagram that passes the own-address test goes to step,
 * which picks a handler by its command word or else forwards it. Answers gather in a send queue
 * that is flushed after each batch and before a log line is written. When no datagram is waiting,
 * the loop spends the time on the store's upkeep. Send failures, whether returned or reported at a
 * flush, end in sendFailed.
 */
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <string>

#include "quon/udpSocket.h"
#include "relay/datagramBatch.h"
#include "relay/relayServer.h"

namespace quon {

// Gives UTC with the fraction cut off: 97445.6 s after the epoch is day 1 with 11045 s left, so
// "1970-01-02T03:04:05Z".
std::string timeStamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    auto seconds = floor<std::chrono::seconds>(when);
    auto day = floor<days>(seconds);
    year_month_day date{day};
    hh_mm_ss clock{seconds - day};
    char text[32];
    // Fills from the right and pads with zeros: 7 in width 2 writes '7', then '0' before it. No
    // terminator is written, so the string is built with its length.
    auto put = [](char* at, long value, int width) {
        for (int i = width - 1; i >= 0; --i) {
            at[i] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
    };
    put(text, static_cast<int>(date.year()), 4);
    text[4] = '-';
    put(text + 5, static_cast<unsigned>(date.month()), 2);
    text[7] = '-';
    put(text + 8, static_cast<unsigned>(date.day()), 2);
    text[10] = 'T';
    put(text + 11, clock.hours().count(), 2);
    text[13] = ':';
    put(text + 14, clock.minutes().count(), 2);
    text[16] = ':';
    put(text + 17, static_cast<long>(clock.seconds().count()), 2);
    text[19] = 'Z';
    return std::string(text, 20);
}


relayServer::relayServer(std::int64_t listenPort, memoryStore& sessions, std::int64_t sessionLimit,
                         const clockSource& clocks, randomSource& draws, logSink& eventLog)
    : port(listenPort), store(sessions), maxActiveSessions(sessionLimit), clock(clocks), random(draws), log(eventLog) {
    for (auto* buffer : {&peerKeyValue, &hostKeyValue, &guestKeyValue})
        buffer->reserve(maxAddressKeyLength);
}

std::optional<failure> relayServer::start() {
    auto opened = udpSocket::open(port);
    if (!opened.ok()) return opened.error();
    udpSocket& socket = opened.value();
    announce(socket.boundPort());
    serve(socket);
}

void relayServer::announce(std::int64_t boundPort) {
    show("Listening on " + std::to_string(port));
    // The guard gets the port really bound; the log line and the statistics get the configured
    // one.
    guard.emplace(boundPort);
    auto startedAt = std::chrono::floor<std::chrono::seconds>(clock.wallNow().time_since_epoch()).count();
    if (auto failed = stats.publish(statsPath, port, maxActiveSessions, startedAt, ::getpid()))
        show("statistics unavailable: " + failed->text);
}

void relayServer::serve(udpSocket& socket) {
    const int fd = socket.descriptor();
    receiveBatch received;
    sendQueue sends{fd, [this](const peerAddress& to, const failure& why) { sendFailed(to, why); }};
    // Refers to the local queue, so it may be called only while serve runs. announce logs before
    // it is set, which is why show tests it first.
    flushQueued = [&sends] { sends.flush(); };
    // While the store has upkeep to do, the loop looks for datagrams without
    // waiting, and does a share of the upkeep whenever it finds none.
    bool upkeep = store.wantsUpkeep();
    bool waitedOut = false;  // no datagram came in the latest wait: the upkeep reads the clock
    for (;;) {
        auto taken = received.receive(fd, upkeep ? batchWait::dontWait : batchWait::block);
        if (!taken.ok()) {
            receiveFailed(taken.error());
            continue;
        }
        std::size_t count = taken.value();
        if (count == 0) {
            auto wait = upkeepWhileIdle(waitedOut);
            waitedOut = false;
            // No value means blocking in the next receive. A wait of 0 skips the poll and looks
            // for datagrams at once; a longer one ends early when a datagram comes.
            if (!wait) {
                upkeep = false;
            } else if (wait->count() > 0) {
                pollfd readable{fd, POLLIN, 0};
                waitedOut = ::poll(&readable, 1, static_cast<int>(wait->count())) == 0;
            }
            continue;
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (received.fits(i)) {
                handleReceived(sends, received.bytes(i), received.from(i));
            } else {
                receiveFailed(received.tooLong(i));
            }
        }
        // Before any wait: a lone datagram's answer goes out at once.
        sends.flush();
        // Asked again because handling the batch may have given the store new entries.
        upkeep = store.wantsUpkeep();
    }
}

std::optional<std::chrono::milliseconds> relayServer::upkeepWhileIdle(bool readClock) {
    // About 50 us of work here, so a datagram that comes meanwhile waits no longer.
    constexpr std::size_t upkeepBudget = 256;
    constexpr std::chrono::milliseconds longestWait{1000};
    auto due = store.upkeep(upkeepBudget, readClock);
    stats.set(&statsBlock::storeEntries, store.heldEntries());
    if (!due) return std::nullopt;
    // Rounded up, so the poll does not time out before the work is due: 0.4 ms gives 1, where 0
    // would keep the loop spinning. 5 s is cut to 1000 ms.
    return std::min(longestWait, std::chrono::ceil<std::chrono::milliseconds>(*due));
}

void relayServer::handleReceived(datagramSocket& socket, std::string_view datagram, const peerAddress& from) {
    // A forged source naming the server itself would loop: drop it unheard.
    if (guard && guard->isOwnAddress(from, clock)) {
        stats.droppedOwnAddress(datagram.size());
        return;
    }
    step(socket, datagram, from);
}

void relayServer::receiveFailed(const failure& why) {
    stats.receiveFailed(why);
    show("udp recv error: " + why.text);
}

void relayServer::step(datagramSocket& socket, std::string_view datagram, const peerAddress& from) {
    auto text = trimWhiteSpace(datagram);
    auto key = packAddr(from);
    auto [word, argument] = parseCommand(text);
    auto noted = stats.received(datagram.size());
    if (word == hostWord) {
        stats.add(&statsBlock::requestsHost);
        stats.add(&statsBlock::datagramsAnswered);  // a code or MAXCN, always
        handleHost(socket, from, key, argument);
    } else if (word == joinWord) {
        // Answers are not counted here: a join can be refused in silence, so admitGuest and the
        // join handlers count the ones they send.
        stats.add(&statsBlock::requestsJoin);
        handleJoin(socket, from, key, argument);
    } else if (word == rjoinWord) {
        stats.add(&statsBlock::requestsRJoin);
        handleRJoin(socket, from, key, argument);
    } else if (word == pingWord) {
        stats.add(&statsBlock::requestsPing);
        stats.add(&statsBlock::datagramsAnswered);
        answerPing(socket, argument, from);
    } else {
        // Passes the datagram as it came, not the trimmed text, so that the partner gets the
        // payload unchanged.
        handleForward(socket, datagram, key);
        // Payloads only renew and reclaim, so a sample now and then will do.
        if (noted % 64 != 0) return;
    }
    stats.set(&statsBlock::storeEntries, store.heldEntries());
}

void relayServer::answerPing(datagramSocket& socket, std::string_view argument, const peerAddress& from) {
    constexpr std::string_view pong = pongPrefix;
    if (argument.size() > receiveBufferSize) {  // never from the socket; only a direct caller
        sendUDP(socket, std::string{pong} + std::string{argument}, from);
        return;
    }
    std::array<char, pong.size() + receiveBufferSize> answer;
    std::memcpy(answer.data(), pong.data(), pong.size());
    if (!argument.empty()) std::memcpy(answer.data() + pong.size(), argument.data(), argument.size());
    sendUDP(socket, {answer.data(), pong.size() + argument.size()}, from);
}

void relayServer::sendUDP(datagramSocket& socket, std::string_view bytes, const peerAddress& to) {
    if (auto failed = socket.sendTo(bytes, to)) sendFailed(to, *failed);
}

void relayServer::sendFailed(const peerAddress& to, const failure& why) {
    stats.add(&statsBlock::sendErrors);
    show("udp send error to " + addressText(to) + ": " + why.text);
}

void relayServer::show(std::string_view message) {
    // Sends queued answers before the log is written. A failure in that flush comes back through
    // sendFailed into show, whose own flush then returns at once, so the failure's line is written
    // before this one. It must precede the lock, which the nested show takes too.
    if (flushQueued) flushQueued();
    std::string line = timeStamp(clock.wallNow());
    line += ": ";
    line += message;
    line += '\n';
    log.toConsole(line);
    std::lock_guard lock{logMu};
    // Straight to the console: going through show would try the same file again and recurse.
    if (auto failed = log.appendToFile(line)) log.toConsole("log open error: " + failed->text + "\n");
    stats.add(&statsBlock::logLines);
    stats.set(&statsBlock::consoleLinesDropped, log.consoleLinesDropped());
}

}  // namespace quon
