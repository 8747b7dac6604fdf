#pragma once

// The loops of quon-relay-ports: one thread serves its share of the ports,
// waiting on all their sockets at once and batching its system calls across
// them. Each is set up first (a failure there means nothing was served),
// then serves for ever.

#include <memory>
#include <string>
#include <vector>

#include "main/portInstance.h"
#include "quon/result.h"

namespace quon {

class portLoop {
public:
    virtual ~portLoop() = default;
    [[noreturn]] virtual void serve() = 0;
};

// epoll with recvmmsg and sendmmsg: per ready socket one call takes what is
// waiting, one sends what handling it produced.
result<std::unique_ptr<portLoop>> openEpollLoop(std::vector<portInstance*> instances);

// Whether this build has io_uring at all.
bool uringBuilt();
// Whether the kernel gives multishot receives with provided buffers (tried on
// a loopback socket of its own); the reason when it does not.
std::optional<failure> uringUsable();
// One ring per thread: a multishot receive on every socket into a ring of
// provided buffers, the sends of all sockets submitted together.
result<std::unique_ptr<portLoop>> openUringLoop(std::vector<portInstance*> instances);

}  // namespace quon
