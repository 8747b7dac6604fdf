#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <csignal>
#include <string>
#include <string_view>

#include "relay/logSink.h"
#include "relay/protocol.h"
#include "relay/randomSource.h"
#include "relay/relayServer.h"
#include "relay/sessionKeys.h"
#include "quon/clockSource.h"
#include "store/memoryStore.h"

namespace {

void writeError(std::string_view text) {
    [[maybe_unused]] auto ignored = ::write(2, text.data(), text.size());
}

// With a standard stream closed, the socket or the log file would take its
// descriptor and receive writes meant for the console.
void keepStandardStreamsOpen() {
    for (int fd = 0; fd < 3; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) continue;
        int opened = ::open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

// The store's hash key, new for every process, so that nobody can work out
// offline which keys would share a bucket.
quon::hashKey drawHashKey(std::int64_t fallback) {
    quon::hashKey key;
    auto* into = reinterpret_cast<unsigned char*>(&key);
    std::size_t filled = 0;
    while (filled < sizeof key) {
        auto got = ::getrandom(into + filled, sizeof key - filled, 0);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            // No getrandom (a kernel before 3.17): a key that at least differs per run.
            key.k0 ^= static_cast<std::uint64_t>(fallback);
            key.k1 ^= static_cast<std::uint64_t>(::getpid()) * 0x9e3779b97f4a7c15ull;
            break;
        }
    }
    return key;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quon;
    systemClock clock{systemClock::grain::coarse};
    systemRandom random;

    // A console reader that went away must not end the server: write failures are ignored.
    std::signal(SIGPIPE, SIG_IGN);
    keepStandardStreamsOpen();

    if (argc < 2) {
        writeError("usage: quon-relay <port>\n");
        return 1;
    }
    auto port = parseDecimal(argv[1]);
    if (!port || *port < 1 || *port > 65535) {
        writeError("invalid port\n");
        return 1;
    }
    if (!systemRandom::available()) {
        writeError("relay failed: the kernel gives no random bytes (getrandom), and codes must not be guessable\n");
        return 1;
    }

    auto startNs = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wallNow().time_since_epoch()).count();
    memoryStore store{clock, drawHashKey(static_cast<std::int64_t>(startNs))};
    consoleAndFileLog log;
    relayServer server{*port, store, defaultMaxActiveSessions, clock, random, log};
    if (auto failed = server.start()) {
        writeError("relay failed: " + failed->text + "\n");
        return 1;
    }
    return 0;
}
