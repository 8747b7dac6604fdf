/*
 * Ties one listening port to its store, log and server, and queues its replies for batched
 * sending. A reply is built in a slot shared by the loop's instances and waits in the instance's
 * queue until the loop flushes it; a send refused then comes back through sendFailed. Idle upkeep
 * is tracked per instance and sets how long the loop may sleep.
 */
#include "main/portInstance.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "relay/datagramBatch.h"
#include "relay/sessionKeys.h"
#include "relay/statsLayout.h"

namespace quon {

namespace {

int familyOf(const udpSocket& socket) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(socket.descriptor(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return AF_INET6;
    return local.ss_family;
}

}  // namespace

// Takes ownership of the directory descriptor. The family is read from the member socket because
// opened has been moved from, so socket must be initialised before family.
portInstance::portInstance(std::int64_t listenPort, udpSocket opened, int directory, std::string name,
                           const clockSource& clocks, hashKey key)
    : port(listenPort),
      socket(std::move(opened)),
      directoryFd(directory),
      directoryName(std::move(name)),
      clock(clocks),
      store(clocks, key),
      log(1, "relay.log", directory),
      server(listenPort, store, defaultMaxActiveSessions, clocks, random, log),
      family(familyOf(socket)) {
    server.statsPath = directoryName + "/" + statsFileName;
}

portInstance::~portInstance() {
    if (directoryFd >= 0) ::close(directoryFd);
}

void portInstance::sendFailed(const sendSlot& slot, int error) {
    // The sends after it wait until its line is written, as they would have
    // been made after it without batching.
    reportingFailure = true;
    server.sendFailed(slot.to, failure{std::strerror(error), errorKind::socketError});
    reportingFailure = false;
}

// The upkeepListed flag keeps an instance in the list at most once, however often it is noted.
void idleUpkeep::note(portInstance& instance) {
    if (instance.upkeepListed || !instance.store.wantsUpkeep()) return;
    instance.upkeepListed = true;
    due.push_back(&instance);
}

std::optional<std::chrono::milliseconds> idleUpkeep::beforeWait() {
    std::optional<std::chrono::milliseconds> wait;
    // Finished instances leave the list; the others shorten the wait to the smallest, so 500 ms
    // and 200 ms give 200 ms. With none left the result is empty, and epollLoop sleeps without a
    // timeout.
    std::erase_if(due, [&](portInstance* instance) {
        auto next = instance->server.upkeepWhileIdle(true);
        if (!next) {
            instance->upkeepListed = false;
            return true;
        }
        wait = wait ? std::min(*wait, *next) : *next;
        return false;
    });
    return wait;
}

std::optional<failure> batchedSocket::sendTo(std::string_view bytes, const peerAddress& to) {
    sockaddr_storage address;
    std::optional<failure> refused;
    socklen_t length = sendDestination(to, instance.family, address, refused);
    if (length == 0) return refused;
    auto& slots = *instance.slots;
    auto slot = bytes.size() <= sendSlotSize ? slots.take() : noSlot;
    if (slot == noSlot) {
        // Never from a datagram off the socket, and the loops keep slots free
        // for every datagram they hand to step; sent at once, after what is queued.
        if (instance.server.flushQueued) instance.server.flushQueued();
        return instance.socket.sendTo(bytes, to);
    }
    auto& out = slots[slot];
    out.to = to;
    out.address = address;
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!bytes.empty()) std::memcpy(out.bytes.data(), bytes.data(), bytes.size());
    out.part = iovec{out.bytes.data(), bytes.size()};
    out.header = msghdr{};
    // The header points into its own slot, so the slot must stay put and untouched until the
    // datagram is sent.
    out.header.msg_name = &out.address;
    out.header.msg_namelen = length;
    out.header.msg_iov = &out.part;
    out.header.msg_iovlen = 1;
    out.owner = instance.index;
    // Only the step from empty to non-empty calls markQueued.
    bool first = instance.queued.empty();
    instance.queued.push(slots, slot);
    if (first && instance.markQueued) instance.markQueued();
    // Success here means queued, not sent.
    return std::nullopt;
}

}  // namespace quon
