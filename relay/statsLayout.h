#pragma once

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace quon {

// The file relay.stats that the server keeps beside relay.log, and that
// quon-relay-stats reads while the server runs. Every field is one naturally
// aligned 64-bit word, stored whole by the server's one thread, so that a
// reader in another process loads each word whole: a value may be a few
// datagrams old, never torn. Fields are only ever added at the end, with a
// new version; the size says how much there is.
inline constexpr std::uint64_t statsMagic = 0x5441'5453'4e4f'5551;  // "QUONSTAT" in little-endian bytes
inline constexpr std::uint64_t statsVersion = 1;
inline constexpr std::size_t statsSessionSlots = 8;
inline constexpr const char* statsFileName = "relay.stats";

struct statsBlock {
    std::uint64_t magic;
    std::uint64_t version;
    std::uint64_t size;          // bytes of this block
    std::uint64_t sessionSlots;  // entries of slotExpiry
    std::int64_t startedAt;      // wall clock, Unix seconds
    std::int64_t port;
    std::int64_t maxActiveSessions;
    std::int64_t pid;  // of the writer, for people; whether it runs is told by the file's lock

    std::uint64_t datagramsReceived;  // every datagram the socket delivered, also those dropped below
    std::uint64_t datagramsForwarded;
    std::uint64_t datagramsAnswered;  // requests answered: code, MAXCN, RPONG, NOKEY, START, OPPADDR to the guest
    std::uint64_t droppedNoSession;   // payloads from a peer in no joined session
    std::uint64_t droppedOverLong;    // longer than the receive buffer
    std::uint64_t droppedOwnAddress;  // forged with the server's own address as source
    std::uint64_t bytesReceived;      // of the datagrams handled (not the over-long ones)
    std::uint64_t bytesForwarded;

    std::uint64_t requestsHost;
    std::uint64_t requestsJoin;
    std::uint64_t requestsRJoin;
    std::uint64_t requestsPing;
    std::uint64_t refusedMaxcn;
    std::uint64_t refusedNokey;
    std::uint64_t joinsIgnored;  // join or rjoin from a live guest or the code's host: no answer at all

    std::uint64_t receiveErrors;  // failed receives other than over-long datagrams
    std::uint64_t sendErrors;
    std::uint64_t logLines;
    std::uint64_t consoleLinesDropped;  // lines that standard output could not take at once
    std::uint64_t storeEntries;         // held, as of the last request or within the last 64 datagrams

    // For each session slot, the expiry of its host entry on CLOCK_MONOTONIC
    // in nanoseconds (the server reads the coarse variant, which shares its
    // origin); 0 for a slot never used or torn down. A session is live while
    // now <= expiry, exactly as the server counts it when a host asks.
    std::int64_t slotExpiry[statsSessionSlots];
};

static_assert(std::is_standard_layout_v<statsBlock> && std::is_trivially_copyable_v<statsBlock>);
static_assert(sizeof(statsBlock) % sizeof(std::uint64_t) == 0);
inline constexpr std::size_t statsWords = sizeof(statsBlock) / sizeof(std::uint64_t);

// A running server holds a write lock on the whole of its file (an open file
// description lock, which the kernel drops when the process ends): a zombie,
// a pid used again by another process and a file left by a crash all show no
// lock. fd may be open for reading only: the test takes no lock itself.
// Returns the kind of lock held, F_UNLCK for none, or -1 when the file system
// cannot tell.
inline int statsWriterLock(int fd) {
    struct flock query{};
    query.l_type = F_RDLCK;  // conflicts with a writer's lock only
    query.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_GETLK, &query) != 0) return -1;
    return query.l_type;
}

// Sessions live at `now` (CLOCK_MONOTONIC nanoseconds).
inline std::int64_t liveSessions(const statsBlock& block, std::int64_t now) {
    std::int64_t live = 0;
    for (auto expiry : block.slotExpiry) live += expiry != 0 && now <= expiry;
    return live;
}

}  // namespace quon
