/*
 * Start-up helpers without shared state: errors go unbuffered to descriptor 2, gaps among
 * descriptors 0 to 2 are filled with /dev/null, and hash keys come from the kernel's random bytes.
 */
#include "main/processSetup.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

namespace quon {

void writeError(std::string_view text) {
    [[maybe_unused]] auto ignored = ::write(2, text.data(), text.size());
}

void keepStandardStreamsOpen() {
    for (int fd = 0; fd < 3; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) continue;
        int opened = ::open("/dev/null", O_RDWR);
        // open returns the lowest free descriptor and those below fd are already taken, so opened
        // normally equals fd and must then stay open.
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

hashKey drawHashKey(std::int64_t fallback) {
    hashKey key;
    auto* into = reinterpret_cast<unsigned char*>(&key);
    std::size_t filled = 0;
    while (filled < sizeof key) {
        // A short count or EINTR only repeats the loop, which asks for the bytes still missing.
        auto got = ::getrandom(into + filled, sizeof key - filled, 0);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            // No getrandom (a kernel before 3.17): a key that at least differs per run.
            key.k0 ^= static_cast<std::uint64_t>(fallback);
            // The pid separates processes that were given the same fallback.
            key.k1 ^= static_cast<std::uint64_t>(::getpid()) * 0x9e3779b97f4a7c15ull;
            break;
        }
    }
    return key;
}

}  // namespace quon
