#include "main/portLoops.h"

#ifndef QUON_HAVE_URING

namespace quon {

bool uringBuilt() { return false; }
std::optional<failure> uringUsable() { return failure{"built without io_uring"}; }
result<std::unique_ptr<portLoop>> openUringLoop(std::vector<portInstance*>) {
    return failure{"built without io_uring"};
}

}  // namespace quon

#else

#include <arpa/inet.h>
#include <liburing.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "common/platform/socketAddress.h"
#include "relay/datagramBatch.h"

namespace quon {

namespace {

constexpr std::uint64_t sendTag = std::uint64_t{1} << 63;
constexpr unsigned short bufferGroup = 0;
// Room for the kernel's header, an IPv6 source and exactly a receive buffer
// of payload: a longer datagram comes with MSG_TRUNC, as from recvmsg.
constexpr std::size_t nameRoom = sizeof(sockaddr_in6);
constexpr std::size_t bufferSize = sizeof(io_uring_recvmsg_out) + nameRoom + receiveBufferSize;
constexpr std::size_t bufferStride = (bufferSize + 63) / 64 * 64;
// rjoin's two notices are the most one datagram makes.
constexpr std::size_t sendsPerDatagram = 2;
constexpr std::size_t slotCount = 4096;
// Sends to one socket go as one linked chain, each after the one before,
// and the next chain only once it has completed: a send that has to wait for
// room in the socket must not be overtaken by a later one to the same peer.
// A failed send cancels the rest of its chain, which goes again once the
// failure is logged, in the order an unbatched server keeps.
constexpr unsigned longestChain = 32;
// Rounds of waiting for an instance's sends before one of its lines.
constexpr int flushRounds = 10000;
constexpr unsigned submissionEntries = 1024;
constexpr unsigned completionEntries = 16384;
// A receive re-armed onto an empty buffer ring would stop again at once.
constexpr std::size_t buffersToRearm = 32;

failure systemFailure(const std::string& context, int error) {
    return failure{context + ": " + std::strerror(error), errorKind::socketError};
}

// Waiting for one completion per enter, with the kernel's work run then:
// waiting for many raised latency to hundreds of milliseconds in a trial.
int initRing(io_uring& ring) {
    unsigned tries[] = {IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN, IORING_SETUP_COOP_TASKRUN, 0};
    int result = -EINVAL;
    for (unsigned flags : tries) {
        io_uring_params params{};
        params.flags = flags | IORING_SETUP_CQSIZE | IORING_SETUP_SUBMIT_ALL;
        params.cq_entries = completionEntries;
        result = io_uring_queue_init_params(submissionEntries, &ring, &params);
        if (result != -EINVAL) return result;
    }
    return result;
}

// The provided buffers: a ring the kernel takes from and the memory behind it.
class bufferRing {
public:
    static result<std::unique_ptr<bufferRing>> make(io_uring& ring, unsigned count) {
        auto made = std::unique_ptr<bufferRing>{new bufferRing(count)};
        void* memory = nullptr;
        if (::posix_memalign(&memory, 4096, count * sizeof(io_uring_buf)) != 0) return failure{"out of memory"};
        made->entries = static_cast<io_uring_buf_ring*>(memory);
        io_uring_buf_ring_init(made->entries);
        io_uring_buf_reg registration{};
        registration.ring_addr = reinterpret_cast<std::uintptr_t>(memory);
        registration.ring_entries = count;
        registration.bgid = bufferGroup;
        // liburing 2.3 has no io_uring_setup_buf_ring: registered by hand.
        if (int error = io_uring_register_buf_ring(&ring, &registration, 0); error != 0)
            return systemFailure("io_uring_register_buf_ring", -error);
        made->ring = &ring;
        for (unsigned id = 0; id < count; ++id) made->give(static_cast<unsigned short>(id));
        made->publish();
        return made;
    }
    ~bufferRing() {
        if (ring != nullptr) io_uring_unregister_buf_ring(ring, bufferGroup);
        std::free(entries);
    }
    char* at(unsigned id) { return memory.data() + id * bufferStride; }
    void give(unsigned short id) {
        io_uring_buf_ring_add(entries, at(id), bufferSize, id, io_uring_buf_ring_mask(count), given++);
    }
    void publish() {
        if (given == 0) return;
        io_uring_buf_ring_advance(entries, given);
        given = 0;
    }
    const unsigned count;

private:
    explicit bufferRing(unsigned buffers) : count(buffers), memory(buffers * bufferStride) {}
    io_uring* ring = nullptr;
    io_uring_buf_ring* entries = nullptr;
    std::vector<char> memory;
    int given = 0;
};

msghdr receiveTemplate() {
    msghdr shape{};
    shape.msg_namelen = nameRoom;
    return shape;
}

void armReceive(io_uring_sqe* entry, int fd, msghdr* shape, std::uint64_t data) {
    io_uring_prep_recvmsg_multishot(entry, fd, shape, 0);
    entry->flags |= IOSQE_BUFFER_SELECT;
    entry->buf_group = bufferGroup;
    io_uring_sqe_set_data64(entry, data);
}

struct completion {
    std::uint64_t data;
    std::int32_t res;
    std::uint32_t flags;
};

class uringLoop final : public portLoop {
public:
    uringLoop(std::vector<portInstance*> mine, std::unique_ptr<io_uring> opened, std::unique_ptr<bufferRing> provided)
        : instances(std::move(mine)), ring(std::move(opened)), buffers(std::move(provided)) {
        for (auto* instance : instances) {
            instance->slots = &slots;
            instance->upkeep = &upkeep;
            instance->markQueued = [this, instance] { list(*instance); };
            instance->server.flushQueued = [this, instance] { flush(*instance); };
            instance->chain.reserve(longestChain);
        }
    }
    ~uringLoop() override {
        buffers.reset();
        io_uring_queue_exit(ring.get());
    }

    void armAll() {
        for (auto* instance : instances) arm(*instance);
    }

    [[noreturn]] void serve() override {
        for (;;) {
            submitSends();
            rearm();
            // With datagrams waiting and room to answer them there is nothing to wait for.
            bool wait = pending.empty() || slots.available() < sendsPerDatagram;
            if (wait) {
                if (auto limit = upkeep.beforeWait()) {
                    io_uring_submit(ring.get());
                    auto seconds = std::chrono::floor<std::chrono::seconds>(*limit);
                    __kernel_timespec until{seconds.count(),
                                            std::chrono::nanoseconds(*limit - seconds).count()};
                    io_uring_cqe* done = nullptr;
                    io_uring_wait_cqe_timeout(ring.get(), &done, &until);
                } else {
                    io_uring_submit_and_wait(ring.get(), 1);
                }
            } else {
                io_uring_submit(ring.get());
            }
            harvest();
            handlePending();
        }
    }

private:
    io_uring_sqe* entry() {
        auto* next = io_uring_get_sqe(ring.get());
        while (next == nullptr) {  // the queue is full: hand it over
            io_uring_submit(ring.get());
            next = io_uring_get_sqe(ring.get());
        }
        return next;
    }

    void arm(portInstance& instance) { armReceive(entry(), instance.descriptor(), &shape, instance.index); }

    void rearm() {
        if (toRearm.empty() || buffers->count - held < buffersToRearm) return;
        for (auto* instance : toRearm) arm(*instance);
        toRearm.clear();
    }

    void list(portInstance& instance) {
        if (instance.listed) return;
        instance.listed = true;
        withSends.push_back(&instance);
    }

    void submitSends() {
        std::size_t kept = 0;
        for (auto* instance : withSends) {
            if (instance->inFlight == 0) submitChain(*instance);
            if (instance->queued.empty()) {
                instance->listed = false;
            } else {
                withSends[kept++] = instance;
            }
        }
        withSends.resize(kept);
    }

    void submitChain(portInstance& instance) {
        auto count = static_cast<unsigned>(std::min<std::size_t>(instance.queued.size, longestChain));
        if (count == 0) return;
        // A chain must go in one submission.
        if (io_uring_sq_space_left(ring.get()) < count) io_uring_submit(ring.get());
        instance.chain.clear();
        for (unsigned i = 0; i < count; ++i) {
            auto slot = instance.queued.pop(slots);
            instance.chain.push_back(slot);
            auto* next = entry();
            io_uring_prep_sendmsg(next, instance.descriptor(), &slots[slot].header, 0);
            io_uring_sqe_set_data64(next, sendTag | slot);
            if (i + 1 < count) next->flags |= IOSQE_IO_LINK;
        }
        instance.inFlight = count;
    }

    // Everything the instance sent so far completed and any failure logged,
    // before it writes a line: its lines keep the unbatched order.
    void flush(portInstance& instance) {
        if (instance.reportingFailure) return;
        for (int round = 0; round < flushRounds && (instance.inFlight > 0 || !instance.queued.empty()); ++round) {
            if (instance.inFlight == 0) submitChain(instance);
            io_uring_submit_and_wait(ring.get(), 1);
            harvest();
        }
    }

    // Completions are copied out before any is acted on: acting on one may
    // write a line, and that may wait for further completions.
    void harvest() {
        io_uring_cqe* done;
        unsigned head;
        unsigned seen = 0;
        io_uring_for_each_cqe(ring.get(), head, done) {
            ++seen;
            reaped.push_back({done->user_data, done->res, done->flags});
        }
        io_uring_cq_advance(ring.get(), seen);
        while (!reaped.empty()) {
            auto next = reaped.front();
            reaped.pop_front();
            if ((next.data & sendTag) != 0) {
                sent(static_cast<std::uint32_t>(next.data & ~sendTag), next.res);
            } else {
                // Receives wait here until there is room for what they make.
                pending.push_back(next);
                if ((next.flags & IORING_CQE_F_BUFFER) != 0) ++held;
            }
        }
    }

    void sent(std::uint32_t slot, int res) {
        auto& instance = *instances[slots[slot].owner];
        if (res == -ECANCELED) {
            slots[slot].cancelled = true;
        } else if (res < 0) {
            instance.sendFailed(slots[slot], -res);
        }
        if (--instance.inFlight > 0) return;
        // The chain is done: what it did not send goes first next time.
        slotQueue again;
        for (auto each : instance.chain) {
            if (slots[each].cancelled) {
                slots[each].cancelled = false;
                again.push(slots, each);
            } else {
                slots.give(each);
            }
        }
        instance.chain.clear();
        while (!instance.queued.empty()) again.push(slots, instance.queued.pop(slots));
        instance.queued = again;
        if (!instance.queued.empty()) list(instance);
    }

    void handlePending() {
        while (!pending.empty() && slots.available() >= sendsPerDatagram) {
            auto next = pending.front();
            pending.pop_front();
            received(next);
        }
        buffers->publish();
    }

    void received(const completion& done) {
        auto& instance = *instances[done.data];
        // The receive stopped (ENOBUFS when the buffers ran out, or an error): arm it again.
        if ((done.flags & IORING_CQE_F_MORE) == 0) toRearm.push_back(&instance);
        if (done.res < 0) {
            int error = -done.res;
            if (error != ENOBUFS && error != ECONNREFUSED && error != EINTR && error != ECANCELED)
                instance.receiveFailed(systemFailure("read udp", error));
            return;
        }
        if ((done.flags & IORING_CQE_F_BUFFER) == 0) return;
        auto id = static_cast<unsigned short>(done.flags >> IORING_CQE_BUFFER_SHIFT);
        char* buffer = buffers->at(id);
        if (auto* out = io_uring_recvmsg_validate(buffer, done.res, &shape)) {
            sockaddr_storage source{};
            std::memcpy(&source, io_uring_recvmsg_name(out), std::min<std::size_t>(out->namelen, nameRoom));
            auto from = fromSockaddr(source);
            if ((out->flags & MSG_TRUNC) != 0) {
                instance.receiveFailed(datagramTooLong(from));
            } else {
                auto* payload = static_cast<char*>(io_uring_recvmsg_payload(out, &shape));
                auto length = io_uring_recvmsg_payload_length(out, done.res, &shape);
                instance.handle({payload, length}, from);
            }
        }
        // Handled to the end, its sends copied: the buffer can take the next datagram.
        buffers->give(id);
        --held;
    }

    std::vector<portInstance*> instances;
    std::unique_ptr<io_uring> ring;
    std::unique_ptr<bufferRing> buffers;
    msghdr shape = receiveTemplate();
    sendSlots slots{slotCount};
    idleUpkeep upkeep;
    std::deque<completion> reaped, pending;
    std::vector<portInstance*> withSends, toRearm;
    std::size_t held = 0;  // buffers the kernel filled that are not yet given back
};

unsigned bufferCountFor(std::size_t ports) {
    // Bursts on many ports at once fill buffers faster than one wake-up
    // hands them back: a trial with 256 busy ports needed 16,384.
    std::size_t wanted = std::clamp<std::size_t>(ports * 64, 1024, 16384);
    unsigned count = 1;
    while (count < wanted) count <<= 1;
    return count;
}

}  // namespace

bool uringBuilt() { return true; }

std::optional<failure> uringUsable() {
    io_uring ring;
    if (int error = initRing(ring); error < 0) return systemFailure("io_uring_setup", -error);
    std::optional<failure> verdict = failure{"no multishot receive"};
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    {
        auto provided = bufferRing::make(ring, 8);
        if (!provided.ok()) {
            verdict = provided.error();
        } else if (fd >= 0) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof local;
            msghdr shape = receiveTemplate();
            if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
                armReceive(io_uring_get_sqe(&ring), fd, &shape, 1);
                io_uring_submit(&ring);
                ::sendto(fd, "probe", 5, 0, reinterpret_cast<sockaddr*>(&local), sizeof local);
                __kernel_timespec limit{1, 0};
                io_uring_cqe* done = nullptr;
                if (io_uring_wait_cqe_timeout(&ring, &done, &limit) == 0 && done != nullptr) {
                    if (done->res < 0) {
                        verdict = systemFailure("multishot receive", -done->res);
                    } else if ((done->flags & IORING_CQE_F_MORE) != 0 && (done->flags & IORING_CQE_F_BUFFER) != 0) {
                        verdict = std::nullopt;
                    }
                    io_uring_cqe_seen(&ring, done);
                }
            }
        }
    }
    if (fd >= 0) ::close(fd);
    io_uring_queue_exit(&ring);
    return verdict;
}

result<std::unique_ptr<portLoop>> openUringLoop(std::vector<portInstance*> instances) {
    auto ring = std::make_unique<io_uring>();
    if (int error = initRing(*ring); error < 0) return systemFailure("io_uring_setup", -error);
    auto provided = bufferRing::make(*ring, bufferCountFor(instances.size()));
    if (!provided.ok()) {
        io_uring_queue_exit(ring.get());
        return provided.error();
    }
    for (std::uint32_t i = 0; i < instances.size(); ++i) instances[i]->index = i;
    auto loop = std::make_unique<uringLoop>(std::move(instances), std::move(ring), std::move(provided.value()));
    loop->armAll();
    return std::unique_ptr<portLoop>{std::move(loop)};
}

}  // namespace quon

#endif
