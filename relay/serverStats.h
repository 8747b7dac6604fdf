#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "quon/result.h"
#include "relay/statsLayout.h"

namespace quon {

// The server's counters, in relay.stats once publish succeeded and in a block
// of its own memory before that or when the file could not be made. Only the
// receive loop's thread writes; each update is a load and a plain store of
// one word (no locked instruction, no system call), which readers in other
// processes see whole.
class serverStats {
public:
    using timePoint = std::chrono::steady_clock::time_point;

    serverStats() = default;
    serverStats(const serverStats&) = delete;
    serverStats& operator=(const serverStats&) = delete;
    ~serverStats();

    // Replaces the file at `path` with one holding the counters so far and
    // moves them there. The file is complete before it takes the name (made
    // under a temporary name, then renamed), its blocks are allocated at once,
    // so a full disk fails here and never later, and it never grows. On
    // failure the counters stay in memory.
    //
    // While published, the file carries a write lock (an open file
    // description lock, held until this object or the process ends): that is
    // how readers tell a running server, and a file that a running server
    // holds is never replaced, so a second server started in the same
    // directory fails here and the first keeps its file.
    std::optional<failure> publish(const std::string& path, std::int64_t port, std::int64_t maxActiveSessions,
                                   std::int64_t startedAt, std::int64_t pid);
    bool published() const { return block != &memoryBlock; }

    void add(std::uint64_t statsBlock::*field, std::uint64_t by = 1) {
        std::atomic_ref<std::uint64_t> word{block->*field};
        word.store(word.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
    }
    void set(std::uint64_t statsBlock::*field, std::uint64_t value) {
        std::atomic_ref<std::uint64_t>{block->*field}.store(value, std::memory_order_relaxed);
    }

    // A session slot follows the code's host entry (code_hosts:), the entry
    // whose liveness makes a session count. The codes stay in this process:
    // a match code is what lets a stranger join, and the file is readable by all.
    void sessionOpened(std::string_view code, timePoint expiresAt, timePoint now);
    // After a renewal: the new expiry, or nullopt when the entry had lapsed.
    void sessionRenewed(std::string_view code, std::optional<timePoint> expiresAt) {
        auto packed = pack(code);
        if (packed == 0) return;
        if (slotCode[lastSlot] != packed) {
            auto found = slotOf(packed);
            if (!found) return;
            lastSlot = *found;
        }
        setSlot(lastSlot, expiresAt ? nanoseconds(*expiresAt) : 0);
    }
    void sessionClosed(std::string_view code);

    // A datagram that reached step; returns how many have, counting this one.
    std::uint64_t received(std::size_t bytes) {
        add(&statsBlock::bytesReceived, bytes);
        add(&statsBlock::datagramsReceived);
        return block->datagramsReceived;
    }
    void droppedOwnAddress(std::size_t bytes) {
        add(&statsBlock::datagramsReceived);
        add(&statsBlock::bytesReceived, bytes);
        add(&statsBlock::droppedOwnAddress);
    }
    // A failed receive: a datagram too long for the buffer, or the system's error.
    void receiveFailed(const failure& why);

    const statsBlock& view() const { return *block; }

private:
    static std::int64_t nanoseconds(timePoint t) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    }
    // Match codes are six characters, never NUL: one word each, 0 for none.
    static std::uint64_t pack(std::string_view code) {
        std::uint64_t packed = 0;
        if (!code.empty() && code.size() <= sizeof packed) std::memcpy(&packed, code.data(), code.size());
        return packed;
    }
    std::optional<std::size_t> slotOf(std::uint64_t packed) const;
    void setSlot(std::size_t slot, std::int64_t expiry) {
        std::atomic_ref<std::int64_t>{block->slotExpiry[slot]}.store(expiry, std::memory_order_relaxed);
    }

    static statsBlock emptyBlock() {
        statsBlock empty{};
        empty.magic = statsMagic;
        empty.version = statsVersion;
        empty.size = sizeof(statsBlock);
        empty.sessionSlots = statsSessionSlots;
        return empty;
    }

    statsBlock memoryBlock = emptyBlock();
    statsBlock* block = &memoryBlock;
    int lockedFd = -1;  // the published file, open for its lock
    std::uint64_t slotCode[statsSessionSlots]{};
    std::size_t lastSlot = 0;  // a session's datagrams come in runs: its slot is checked first
};

static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free);

}  // namespace quon
