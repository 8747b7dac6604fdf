#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string>

#include "quon/udpSocket.h"
#include "relay/ownAddressGuard.h"
#include "relay/relayServer.h"

namespace quon {

namespace {

// RFC 3339 in UTC with whole seconds: 2026-12-15T06:40:38Z.
std::string timeStamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    auto seconds = floor<std::chrono::seconds>(when);
    auto day = floor<days>(seconds);
    year_month_day date{day};
    hh_mm_ss clock{seconds - day};
    char text[32];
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

}  // namespace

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
    show("Listening on " + std::to_string(port));
    ownAddressGuard guard{socket.boundPort()};
    auto startedAt = std::chrono::floor<std::chrono::seconds>(clock.wallNow().time_since_epoch()).count();
    if (auto failed = stats.publish(statsFileName, port, maxActiveSessions, startedAt, ::getpid()))
        show("statistics unavailable: " + failed->text);

    std::array<char, receiveBufferSize> buffer;
    for (;;) {
        auto received = socket.receive(buffer);
        if (!received.ok()) {
            stats.receiveFailed(received.error());
            show("udp recv error: " + received.error().text);
            continue;
        }
        // A forged source naming the server itself would loop: drop it unheard.
        if (guard.isOwnAddress(received.value().from, clock)) {
            stats.droppedOwnAddress(received.value().size);
            continue;
        }
        std::string datagram(buffer.data(), received.value().size);
        step(socket, datagram, received.value().from);
    }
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
    if (auto failed = socket.sendTo(bytes, to)) {
        stats.add(&statsBlock::sendErrors);
        show("udp send error to " + addressText(to) + ": " + failed->text);
    }
}

void relayServer::show(std::string_view message) {
    std::string line = timeStamp(clock.wallNow());
    line += ": ";
    line += message;
    line += '\n';
    log.toConsole(line);
    std::lock_guard lock{logMu};
    if (auto failed = log.appendToFile(line)) log.toConsole("log open error: " + failed->text + "\n");
    stats.add(&statsBlock::logLines);
    stats.set(&statsBlock::consoleLinesDropped, log.consoleLinesDropped());
}

}  // namespace quon
