#pragma once

// One port of quon-relay-ports: everything quon-relay builds in main, once
// per port, plus the sends its thread batches. Only the thread that owns
// the port ever touches it, so nothing here takes a lock per datagram.

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quon/clockSource.h"
#include "quon/datagramSocket.h"
#include "quon/udpSocket.h"
#include "relay/logSink.h"
#include "relay/protocol.h"
#include "relay/randomSource.h"
#include "relay/relayServer.h"
#include "store/memoryStore.h"

namespace quon {

// The longest datagram a step can send: RPONG and a whole receive buffer.
inline constexpr std::size_t sendSlotSize = pongPrefix.size() + receiveBufferSize;
inline constexpr std::uint32_t noSlot = std::numeric_limits<std::uint32_t>::max();

// A datagram on its way out: a copy of its bytes (what step handed over may
// live on step's stack) and the message header the kernel reads, both kept
// until the send has completed.
struct sendSlot {
    peerAddress to;
    sockaddr_storage address;
    iovec part;
    msghdr header;
    std::uint32_t next = noSlot;
    std::uint32_t owner = 0;  // the instance's index in its thread
    bool cancelled = false;   // not sent: one before it in its chain failed (io_uring)
    std::array<char, sendSlotSize> bytes;
};

// A thread's send slots, made once.
class sendSlots {
public:
    explicit sendSlots(std::size_t count) : slots(count) {
        free.reserve(count);
        for (std::size_t i = count; i > 0; --i) free.push_back(static_cast<std::uint32_t>(i - 1));
    }
    std::uint32_t take() {
        if (free.empty()) return noSlot;
        auto slot = free.back();
        free.pop_back();
        return slot;
    }
    void give(std::uint32_t slot) { free.push_back(slot); }
    std::size_t available() const { return free.size(); }
    sendSlot& operator[](std::uint32_t slot) { return slots[slot]; }

private:
    std::vector<sendSlot> slots;
    std::vector<std::uint32_t> free;
};

// Slots in the order their sends were made.
struct slotQueue {
    std::uint32_t head = noSlot, tail = noSlot;
    std::size_t size = 0;

    bool empty() const { return size == 0; }
    void push(sendSlots& slots, std::uint32_t slot) {
        slots[slot].next = noSlot;
        if (tail == noSlot) {
            head = slot;
        } else {
            slots[tail].next = slot;
        }
        tail = slot;
        ++size;
    }
    std::uint32_t pop(sendSlots& slots) {
        auto slot = head;
        head = slots[slot].next;
        if (head == noSlot) tail = noSlot;
        --size;
        return slot;
    }
};

class portInstance;

// The instances of a thread whose stores hold more than a quiet server
// keeps (after a flood of joins): when the thread is about to wait, each
// does a share of its upkeep, and the wait ends when more falls due, so that
// memory comes back without traffic to pay for it.
class idleUpkeep {
public:
    // After a datagram of the instance was handled: one flag and one test.
    void note(portInstance& instance);
    // Before a wait: the shares of upkeep; how long the wait may last
    // (nullopt: until a datagram comes).
    std::optional<std::chrono::milliseconds> beforeWait();
    bool pending() const { return !due.empty(); }

private:
    std::vector<portInstance*> due;
};

// What step sends through: queued, sent by the owning thread in batches, in
// the order made. A send the system refuses is logged when it is sent, with
// the same line and counter as sendUDP's.
class batchedSocket final : public datagramSocket {
public:
    explicit batchedSocket(portInstance& owner) : instance(owner) {}
    std::optional<failure> sendTo(std::string_view bytes, const peerAddress& to) override;

private:
    portInstance& instance;
};

class portInstance {
public:
    // `directory`: the instance's own directory, open; it keeps relay.log and relay.stats.
    portInstance(std::int64_t listenPort, udpSocket opened, int directory, std::string directoryName,
                 const clockSource& clocks, hashKey key);
    portInstance(const portInstance&) = delete;
    ~portInstance();

    // "Listening on PORT" and relay.stats, as quon-relay does once its socket is open.
    void announce() { server.announce(socket.boundPort()); }
    // A datagram received whole.
    void handle(std::string_view datagram, const peerAddress& from) {
        server.handleReceived(out, datagram, from);
        if (upkeep != nullptr) upkeep->note(*this);
    }
    // A datagram longer than the receive buffer.
    void receiveFailed(const failure& why) { server.receiveFailed(why); }
    void sendFailed(const sendSlot& slot, int error);

    int descriptor() const { return socket.descriptor(); }

    const std::int64_t port;
    udpSocket socket;
    const int directoryFd;
    const std::string directoryName;
    const clockSource& clock;
    systemRandom random;
    memoryStore store;
    consoleAndFileLog log;  // relay.log in the instance's directory
    relayServer server;
    batchedSocket out{*this};

    // Set by the owning thread.
    sendSlots* slots = nullptr;
    std::uint32_t index = 0;
    std::function<void()> markQueued;  // the first send queued since the thread last looked
    slotQueue queued;
    std::uint32_t inFlight = 0;         // submitted, not yet completed (io_uring)
    std::vector<std::uint32_t> chain;   // those, in the order submitted (io_uring)
    bool reportingFailure = false;      // while a failed send's line is written
    bool listed = false;         // in the thread's list of instances with sends to make
    idleUpkeep* upkeep = nullptr;  // the thread's
    bool upkeepListed = false;     // in it
    int family;                  // of the socket: where IPv4 destinations are mapped
};

}  // namespace quon
