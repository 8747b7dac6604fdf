#include "relay/serverStats.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace quon {

namespace {

bool lockForWriting(int fd) {
    struct flock whole{};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &whole) == 0;
}

std::string ownerText(int fd, const std::string& path) {
    std::int64_t pid = 0;
    statsBlock header;
    if (::pread(fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) && header.magic == statsMagic)
        pid = header.pid;
    return path + " belongs to the running server" + (pid > 0 ? " with pid " + std::to_string(pid) : std::string{});
}

// Gives `temporary` the name `path` unless a running server holds the file
// of that name. The old file's lock is taken before the rename (and the name
// checked again once it is held), so of two servers starting at once in one
// directory only one gets the name; where no file is there, the rename must
// not replace one that appeared meanwhile.
std::optional<failure> takeName(const std::string& temporary, const std::string& path) {
    auto renameFailure = [&](int error) {
        return failure{"rename " + temporary + " to " + path + ": " + std::strerror(error)};
    };
    for (int attempt = 0; attempt < 8; ++attempt) {
        int old = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (old < 0 && errno == ENOENT) {
            if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
                return std::nullopt;
            if (errno == EEXIST) continue;  // another server made it just now: look at it
            if (errno != EINVAL && errno != ENOSYS) return renameFailure(errno);
        }
        // Not ours to write: its lock can still be seen, not taken.
        bool readOnly = old < 0 && errno == EACCES;
        if (readOnly) old = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        struct stat before;
        if (old >= 0 && ::fstat(old, &before) == 0 && S_ISREG(before.st_mode)) {
            bool held = readOnly ? statsWriterLock(old) == F_WRLCK : !lockForWriting(old) && errno != EINVAL;
            if (held) {
                auto owned = ownerText(old, path);
                ::close(old);
                return failure{owned};
            }
            struct stat now;
            if (::lstat(path.c_str(), &now) != 0 || now.st_dev != before.st_dev || now.st_ino != before.st_ino) {
                ::close(old);  // replaced while we looked: look again
                continue;
            }
        }
        int renamed = ::rename(temporary.c_str(), path.c_str());
        int error = errno;
        if (old >= 0) ::close(old);  // the lock on the old file goes with it
        if (renamed != 0) return renameFailure(error);
        return std::nullopt;
    }
    return failure{path + " keeps changing: other servers are starting in this directory"};
}

}  // namespace

serverStats::~serverStats() {
    if (published()) ::munmap(block, sizeof(statsBlock));
    if (lockedFd >= 0) ::close(lockedFd);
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
    // Locked before it has the name, so that no reader ever sees it unlocked
    // while this server runs. A file system without such locks still gets
    // the file; readers then call the server stopped.
    lockForWriting(fd);
    if (auto refused = takeName(temporary, path)) {
        ::munmap(mapped, sizeof(statsBlock));
        ::close(fd);
        ::unlink(temporary.c_str());
        return refused;
    }
    lockedFd = fd;  // the mapping keeps the file; the descriptor keeps its lock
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
