// The physical limit of quon-relay-ports' design on one thread: a socket per
// port of a range, a multishot receive on each into provided buffers, sends
// submitted together and waited for one completion at a time, without any
// relay logic. On each port a new source address pairs with the one before
// it that is still unpaired; every datagram from one of a pair goes to the
// other, straight from its receive buffer, which goes back to the kernel once
// the send has completed. Anything else is dropped.
//
//   quon-multiport-forwarder FIRST-LAST

#include <liburing.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/socketAddress.h"
#include "quon/udpSocket.h"
#include "relay/protocol.h"

namespace {

using namespace quon;

// Runs one event loop around an io_uring whose completions are of two kinds, told apart by the top
// bit of user_data: a receive on a port, or a finished send. A receive names the provided buffer
// the kernel filled; partner() picks the destination from the source address, and a send is queued
// straight from that buffer. A buffer therefore belongs either to the kernel's buffer ring or to
// one pending send, and what a send needs is stored under its buffer's id.
constexpr unsigned bufferCount = 16384;
constexpr std::size_t nameRoom = sizeof(sockaddr_in6);
constexpr std::size_t bufferSize = sizeof(io_uring_recvmsg_out) + nameRoom + receiveBufferSize;
// Rounds up to whole 64-byte steps, so no two buffers share a 64-byte block: a size of 130 would
// give (130 + 63) / 64 * 64 = 192.
constexpr std::size_t bufferStride = (bufferSize + 63) / 64 * 64;
constexpr std::uint64_t sendTag = std::uint64_t{1} << 63;

struct pair {
    sockaddr_in6 a, b;
};

struct port {
    int fd = -1;
    std::vector<pair> pairs;
    std::optional<sockaddr_in6> waiting;  // a source not yet paired
};

bool same(const sockaddr_in6& x, const sockaddr_in6& y) {
    return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
}

// Where a datagram from `from` goes, or nullptr.
const sockaddr_in6* partner(port& p, const sockaddr_in6& from) {
    // Both directions of a pair are matched here. The pointer leads into p.pairs, so it holds only
    // until the next push_back.
    for (auto& each : p.pairs) {
        if (same(each.a, from)) return &each.b;
        if (same(each.b, from)) return &each.a;
    }
    // A source that repeats itself while waiting must not be paired with itself.
    if (p.waiting && same(*p.waiting, from)) return nullptr;
    if (!p.waiting) {
        p.waiting = from;
    } else {
        // The datagram that completes a pair is dropped as well, like the first one from the
        // waiting source; forwarding starts with the next datagram from either.
        p.pairs.push_back({*p.waiting, from});
        p.waiting.reset();
    }
    return nullptr;
}

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "multi-port forwarder failed: %s\n", why.c_str());
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::string_view range = argc > 1 ? argv[1] : "";
    auto dash = range.find('-');
    auto first = parseDecimal(range.substr(0, dash));
    // A single number is a range of one: without a dash, substr(0, npos) is the whole text and
    // last equals first.
    auto last = dash == std::string_view::npos ? first : parseDecimal(range.substr(dash + 1));
    if (!first || !last || *first < 1 || *last > 65535 || *last < *first) {
        std::fputs("usage: quon-multiport-forwarder FIRST-LAST\n", stderr);
        return 1;
    }
    std::vector<port> ports;
    std::vector<udpSocket> sockets;
    for (auto number = *first; number <= *last; ++number) {
        auto opened = udpSocket::open(number);
        if (!opened.ok()) fail(opened.error().text);
        // The descriptor is read before the socket is moved. A port only borrows it, so sockets
        // has to live as long as the loop.
        ports.push_back({opened.value().descriptor(), {}, {}});
        sockets.push_back(std::move(opened.value()));
    }

    io_uring ring;
    io_uring_params params{};
    // DEFER_TASKRUN leaves completion work until this thread waits for completions, and it
    // requires SINGLE_ISSUER. Without CQSIZE the cq_entries below would be ignored.
    params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_CQSIZE;
    params.cq_entries = 32768;
    if (int error = io_uring_queue_init_params(4096, &ring, &params); error < 0)
        fail(std::string{"io_uring_setup: "} + std::strerror(-error));
    void* ringMemory = nullptr;
    // The kernel wants the buffer ring page-aligned and its entry count a power of two; 16384 is 2
    // to the 14th.
    if (::posix_memalign(&ringMemory, 4096, bufferCount * sizeof(io_uring_buf)) != 0) fail("out of memory");
    auto* provided = static_cast<io_uring_buf_ring*>(ringMemory);
    io_uring_buf_ring_init(provided);
    io_uring_buf_reg registration{};
    registration.ring_addr = reinterpret_cast<std::uintptr_t>(ringMemory);
    registration.ring_entries = bufferCount;
    registration.bgid = 0;
    if (int error = io_uring_register_buf_ring(&ring, &registration, 0); error != 0)
        fail(std::string{"io_uring_register_buf_ring: "} + std::strerror(-error));
    std::vector<char> memory(bufferCount * bufferStride);
    const int mask = io_uring_buf_ring_mask(bufferCount);
    for (unsigned id = 0; id < bufferCount; ++id)
        io_uring_buf_ring_add(provided, memory.data() + id * bufferStride, bufferSize, static_cast<unsigned short>(id),
                              mask, static_cast<int>(id));
    // The adds above only fill slots at offsets from the tail; this publishes them to the kernel
    // together.
    io_uring_buf_ring_advance(provided, bufferCount);

    msghdr shape{};
    shape.msg_namelen = nameRoom;
    // One send header per buffer: a datagram is sent from where it was received.
    std::vector<msghdr> headers(bufferCount);
    // The headers hold pointers into parts and destinations, so these vectors must never be
    // resized while a send is pending.
    std::vector<iovec> parts(bufferCount);
    std::vector<sockaddr_in6> destinations(bufferCount);

    auto sqe = [&] {
        auto* next = io_uring_get_sqe(&ring);
        // A null entry means the submission queue is full; submitting what is queued makes room.
        while (next == nullptr) {
            io_uring_submit(&ring);
            next = io_uring_get_sqe(&ring);
        }
        return next;
    };
    auto arm = [&](std::size_t index) {
        auto* next = sqe();
        io_uring_prep_recvmsg_multishot(next, ports[index].fd, &shape, 0);
        // Set after the prep call, which resets the flags.
        next->flags |= IOSQE_BUFFER_SELECT;
        next->buf_group = 0;
        io_uring_sqe_set_data64(next, index);
    };
    for (std::size_t i = 0; i < ports.size(); ++i) arm(i);
    std::printf("Listening on ports %lld-%lld with io_uring\n", static_cast<long long>(*first),
                static_cast<long long>(*last));
    std::fflush(stdout);

    std::vector<std::size_t> toArm;
    for (;;) {
        io_uring_submit_and_wait(&ring, 1);
        io_uring_cqe* done;
        unsigned head, seen = 0;
        int returned = 0;
        io_uring_for_each_cqe(&ring, head, done) {
            ++seen;
            // The buffer goes back whether the send succeeded or failed, since the kernel no
            // longer reads from it.
            if ((done->user_data & sendTag) != 0) {
                auto id = static_cast<unsigned short>(done->user_data & ~sendTag);
                io_uring_buf_ring_add(provided, memory.data() + id * bufferStride, bufferSize, id, mask, returned++);
                continue;
            }
            auto index = static_cast<std::size_t>(done->user_data);
            // Without the MORE flag the multishot receive has ended, for example because no
            // buffers were left. It is armed again after the loop, once returned buffers have been
            // published.
            if ((done->flags & IORING_CQE_F_MORE) == 0) toArm.push_back(index);
            if (done->res < 0 || (done->flags & IORING_CQE_F_BUFFER) == 0) continue;
            auto id = static_cast<unsigned short>(done->flags >> IORING_CQE_BUFFER_SHIFT);
            char* buffer = memory.data() + id * bufferStride;
            auto* out = io_uring_recvmsg_validate(buffer, done->res, &shape);
            const sockaddr_in6* to = nullptr;
            // Truncated datagrams and unexpected address lengths leave to null, so they are
            // dropped below.
            if (out != nullptr && (out->flags & MSG_TRUNC) == 0 && out->namelen == sizeof(sockaddr_in6)) {
                sockaddr_in6 from;
                std::memcpy(&from, io_uring_recvmsg_name(out), sizeof from);
                to = partner(ports[index], from);
            }
            if (to == nullptr) {
                io_uring_buf_ring_add(provided, buffer, bufferSize, id, mask, returned++);
                continue;
            }
            // Copied at once, because a later new pair on this port may move the entry that to
            // points at.
            destinations[id] = *to;
            parts[id] = iovec{io_uring_recvmsg_payload(out, &shape),
                              io_uring_recvmsg_payload_length(out, done->res, &shape)};
            headers[id] = msghdr{};
            headers[id].msg_name = &destinations[id];
            headers[id].msg_namelen = sizeof(sockaddr_in6);
            headers[id].msg_iov = &parts[id];
            headers[id].msg_iovlen = 1;
            auto* next = sqe();
            io_uring_prep_sendmsg(next, ports[index].fd, &headers[id], 0);
            // For id 5 this is the top bit plus 5; the completion branch clears the bit and gets 5
            // back.
            io_uring_sqe_set_data64(next, sendTag | id);
        }
        io_uring_cq_advance(&ring, seen);
        if (returned > 0) io_uring_buf_ring_advance(provided, returned);
        for (auto index : toArm) arm(index);
        toArm.clear();
    }
}
