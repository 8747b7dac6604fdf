#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/childProcess.h"
#include "tests/support/freePort.h"

namespace quon::client {

using quon::testing::freeUdpPort;

// The built quon-relay in a fresh temporary directory on a free port, ready
// once it logged "Listening on". prefix runs it through another program
// (ip netns exec NAME).
class relayProcess {
public:
    static result<std::unique_ptr<relayProcess>> start(const std::vector<std::string>& prefix = {});
    ~relayProcess();
    std::uint16_t port() const { return listening; }
    childProcess& process() { return *child; }
    void stop();

private:
    relayProcess() = default;
    std::unique_ptr<childProcess> child;
    std::string dir;
    std::uint16_t listening = 0;
};

inline std::string relayBinary() { return QUON_RELAY_BINARY; }
#ifdef QUON_PEER_BINARY
inline std::string peerBinary() { return QUON_PEER_BINARY; }
#endif

}  // namespace quon::client
