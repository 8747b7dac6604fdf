/*
 * Runs the relay binary as a child process in its own temporary directory. start probes a port,
 * launches the child and waits for its output, in up to five rounds; stop ends the child but
 * leaves the directory, which the destructor removes.
 */
#include "tests/support/relayProcess.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quon::client {

result<std::unique_ptr<relayProcess>> relayProcess::start(const std::vector<std::string>& prefix) {
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) return failure{"no temporary directory: " + ec.message()};
    std::string pattern = (base / "quon-peer-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return failure{"mkdtemp failed"};

    std::unique_ptr<relayProcess> relay{new relayProcess};
    // Set before the first launch, so the destructor removes the directory on each failure return
    // below.
    relay->dir = pattern;
    // Another program may take the probed port before the server binds it:
    // try a few ports.
    std::string lastError = "no attempt";
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto port = freeUdpPort();
        if (!port.ok()) return port.error();
        std::vector<std::string> argv = prefix;
        argv.push_back(relayBinary());
        argv.push_back(std::to_string(port.value()));
        auto child = childProcess::start(argv, relay->dir);
        if (!child.ok()) return child.error();
        relay->child = std::move(child.value());
        if (relay->child->waitForOutput("Listening on", std::chrono::seconds(10))) {
            relay->listening = port.value();
            return relay;
        }
        // Read before the reset, which destroys the child that is asked for the text.
        lastError = relay->child->errors();
        relay->child.reset();
    }
    return failure{"quon-relay did not start: " + lastError};
}

void relayProcess::stop() {
    if (!child) return;
    child->signal(SIGTERM);
    // SIGKILL follows only after five seconds without an exit; child stays set, so process() can
    // still be called.
    if (!child->waitExit(std::chrono::seconds(5))) child->signal(SIGKILL);
    (void)child->waitExit(std::chrono::seconds(5));
}

relayProcess::~relayProcess() {
    child.reset();  // kills and reaps
    std::error_code ec;
    // Comes after the child is gone, which could otherwise still write here during the removal.
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

}  // namespace quon::client
