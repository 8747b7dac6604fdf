/*
 * Runs one relay on the port given as the sole required argument. The argument and the kernel's
 * random source are checked first, then the store, log and server are built on the stack and
 * start() takes over. The clock and random source are declared before the server that is given
 * them, so they outlive it. A refusal or failed start exits with 1.
 */
#include <chrono>
#include <csignal>
#include <string>
#include <string_view>

#include "main/processSetup.h"
#include "relay/logSink.h"
#include "relay/protocol.h"
#include "relay/randomSource.h"
#include "relay/relayServer.h"
#include "relay/sessionKeys.h"
#include "quon/clockSource.h"
#include "store/memoryStore.h"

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
    // The range is checked after parsing, so 0 and 65536 are refused like text that gives no
    // number.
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
