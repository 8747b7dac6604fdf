#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "main/portLoops.h"
#include "relay/datagramBatch.h"

namespace quon {

namespace {

// Datagrams taken per receive call; also the most sends one batch makes but
// rjoin's two notices, so the slots below never run out.
constexpr std::size_t batchSize = 64;
constexpr std::size_t slotCount = 4 * batchSize;
// Rounds of receives per ready socket before the others get their turn.
constexpr int roundsPerWake = 4;

failure systemFailure(const std::string& context, int error) {
    return failure{context + ": " + std::strerror(error), errorKind::socketError};
}

class epollLoop final : public portLoop {
public:
    epollLoop(std::vector<portInstance*> mine, int epoll) : instances(std::move(mine)), poller(epoll) {
        for (auto* instance : instances) {
            instance->slots = &slots;
            instance->upkeep = &upkeep;
            instance->server.flushQueued = [this, instance] { flush(*instance); };
        }
    }
    ~epollLoop() override { ::close(poller); }

    [[noreturn]] void serve() override {
        std::array<epoll_event, 256> ready;
        for (;;) {
            int room = static_cast<int>(ready.size());
            // Upkeep only when nothing waits, as in quon-relay's loop.
            int count = ::epoll_wait(poller, ready.data(), room, upkeep.pending() ? 0 : -1);
            if (count == 0) {
                auto limit = upkeep.beforeWait();
                count = ::epoll_wait(poller, ready.data(), room, limit ? static_cast<int>(limit->count()) : -1);
            }
            for (int e = 0; e < count; ++e) {
                auto& instance = *instances[ready[static_cast<std::size_t>(e)].data.u32];
                for (int round = 0; round < roundsPerWake && receive(instance); ++round) {
                }
            }
        }
    }

private:
    // Takes what is waiting, up to a batch, and handles it in arrival order;
    // true when the batch was full and more may wait.
    bool receive(portInstance& instance) {
        auto got = batch.receive(instance.descriptor(), batchWait::dontWait);
        if (!got.ok()) {
            instance.receiveFailed(got.error());
            return false;
        }
        for (std::size_t i = 0; i < got.value(); ++i) {
            if (batch.fits(i)) {
                instance.handle(batch.bytes(i), batch.from(i));
            } else {
                instance.receiveFailed(batch.tooLong(i));
            }
        }
        flush(instance);
        return got.value() == batchSize;
    }

    // Sends what the instance has queued, in order. A send the system refuses
    // is logged and the rest still go.
    void flush(portInstance& instance) {
        if (instance.reportingFailure) return;
        std::array<mmsghdr, batchSize> out;
        int interrupted = 0;
        while (!instance.queued.empty()) {
            unsigned count = 0;
            for (auto slot = instance.queued.head; slot != noSlot && count < batchSize; slot = slots[slot].next)
                out[count++] = mmsghdr{slots[slot].header, 0};
            int sent = ::sendmmsg(instance.descriptor(), out.data(), count, 0);
            if (sent < 0 && errno == EINTR && ++interrupted < 64) continue;
            if (sent < 0) {
                // The first of them failed: it leaves the queue before its
                // line is written, which sends the rest first.
                int error = errno;
                auto slot = instance.queued.pop(slots);
                instance.sendFailed(slots[slot], error);
                slots.give(slot);
                continue;
            }
            for (int i = 0; i < sent; ++i) slots.give(instance.queued.pop(slots));
        }
    }

    std::vector<portInstance*> instances;
    int poller;
    sendSlots slots{slotCount};
    idleUpkeep upkeep;
    receiveBatch batch{batchSize};
};

}  // namespace

result<std::unique_ptr<portLoop>> openEpollLoop(std::vector<portInstance*> instances) {
    int poller = ::epoll_create1(EPOLL_CLOEXEC);
    if (poller < 0) return systemFailure("epoll_create1", errno);
    for (std::uint32_t i = 0; i < instances.size(); ++i) {
        instances[i]->index = i;
        epoll_event interest{};
        interest.events = EPOLLIN;
        interest.data.u32 = i;
        if (::epoll_ctl(poller, EPOLL_CTL_ADD, instances[i]->descriptor(), &interest) != 0) {
            int error = errno;
            ::close(poller);
            return systemFailure("epoll_ctl", error);
        }
    }
    return std::unique_ptr<portLoop>{std::make_unique<epollLoop>(std::move(instances), poller)};
}

}  // namespace quon
