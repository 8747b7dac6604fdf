#include "relay/serverStats.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quon {

serverStats::~serverStats() {
    if (published()) ::munmap(block, sizeof(statsBlock));
}

std::optional<failure> serverStats::publish(const std::string& path, std::int64_t port,
                                            std::int64_t maxActiveSessions, std::int64_t startedAt, std::int64_t pid) {
    memoryBlock.port = port;
    memoryBlock.maxActiveSessions = maxActiveSessions;
    memoryBlock.startedAt = startedAt;
    memoryBlock.pid = pid;
    if (published()) return failure{"statistics are already published"};

    std::string temporary = path + ".XXXXXX";
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return failure{"create " + temporary + ": " + std::strerror(errno)};
    auto fail = [&](std::string what, int error) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return failure{what + " " + temporary + ": " + std::strerror(error)};
    };
    // mkostemp makes it 0600; readers run as other users.
    if (::fchmod(fd, 0644) != 0) return fail("chmod", errno);
    // Blocks allocated now: a store into a mapped page that the disk has no
    // room for would kill the server with SIGBUS.
    if (int error = ::posix_fallocate(fd, 0, sizeof(statsBlock)); error != 0) return fail("allocate", error);
    void* mapped = ::mmap(nullptr, sizeof(statsBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) return fail("map", errno);
    std::memcpy(mapped, &memoryBlock, sizeof(statsBlock));
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        int error = errno;
        ::munmap(mapped, sizeof(statsBlock));
        ::close(fd);
        ::unlink(temporary.c_str());
        return failure{"rename " + temporary + " to " + path + ": " + std::strerror(error)};
    }
    ::close(fd);  // the mapping keeps the file
    block = static_cast<statsBlock*>(mapped);
    return std::nullopt;
}

std::optional<std::size_t> serverStats::slotOf(std::uint64_t packed) const {
    for (std::size_t slot = 0; slot < statsSessionSlots; ++slot)
        if (slotCode[slot] == packed) return slot;
    return std::nullopt;
}

void serverStats::sessionOpened(std::string_view code, timePoint expiresAt, timePoint now) {
    auto packed = pack(code);
    if (packed == 0) return;
    // A new code never names a live session, but it may name a lapsed slot.
    auto slot = slotOf(packed);
    if (!slot) {
        // Below the session limit a lapsed or free slot is there; otherwise
        // (a server built with a higher limit) the one that lapses first goes.
        std::size_t earliest = 0;
        for (std::size_t each = 0; each < statsSessionSlots; ++each)
            if (block->slotExpiry[each] < block->slotExpiry[earliest]) earliest = each;
        auto nowNs = nanoseconds(now);
        for (std::size_t each = 0; each < statsSessionSlots && !slot; ++each)
            if (block->slotExpiry[each] < nowNs) slot = each;
        if (!slot) slot = earliest;
    }
    slotCode[*slot] = packed;
    lastSlot = *slot;
    setSlot(*slot, nanoseconds(expiresAt));
}

void serverStats::receiveFailed(const failure& why) {
    // udpSocket's wording for a datagram that did not fit (a test holds it to that).
    if (why.text.find("datagram larger than") != std::string::npos) {
        add(&statsBlock::datagramsReceived);
        add(&statsBlock::droppedOverLong);
    } else {
        add(&statsBlock::receiveErrors);
    }
}

void serverStats::sessionClosed(std::string_view code) {
    auto packed = pack(code);
    auto slot = slotOf(packed);
    if (packed == 0 || !slot) return;
    slotCode[*slot] = 0;
    setSlot(*slot, 0);
}

}  // namespace quon
