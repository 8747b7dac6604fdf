/*
 * Moves UDP datagrams in batches, so that one system call can serve many of them. On the way in,
 * receive fills a fixed set of slots, which the caller reads by index until the next receive
 * overwrites them. On the way out, sendTo copies each datagram into the next free slot, and flush
 * hands the filled slots to the kernel in order and frees them. The message headers point into
 * sibling vectors, which keep the size their constructor gave them.
 */
#include "relay/datagramBatch.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "common/platform/socketAddress.h"

namespace quon {

receiveBatch::receiveBatch(std::size_t slots)
    : buffers(slots * receiveBufferSize), parts(slots), sources(slots), messages(slots), senders(slots) {
    for (std::size_t i = 0; i < slots; ++i) parts[i] = {buffers.data() + i * receiveBufferSize, receiveBufferSize};
}

result<std::size_t> receiveBatch::receive(int fd, batchWait wait) {
    // recvmmsg writes the lengths and flags; the rest is set again because
    // the kernel shortens msg_namelen to each sender's.
    for (std::size_t i = 0; i < messages.size(); ++i) {
        auto& header = messages[i].msg_hdr;
        header = {};
        header.msg_name = &sources[i];
        header.msg_namelen = sizeof sources[i];
        header.msg_iov = &parts[i];
        header.msg_iovlen = 1;
    }
    int flags = wait == batchWait::block ? MSG_WAITFORONE : MSG_DONTWAIT;
    for (;;) {
        int n = ::recvmmsg(fd, messages.data(), static_cast<unsigned>(messages.size()), flags, nullptr);
        if (n < 0) {
            // Trying again is enough for both: the kernel clears a pending ECONNREFUSED as it
            // reports it, so the next call goes on to the datagrams.
            if (errno == ECONNREFUSED || errno == EINTR) continue;
            if (wait == batchWait::dontWait && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::size_t{0};
            return failure{std::string{"read udp: "} + std::strerror(errno), errorKind::socketError};
        }
        for (int i = 0; i < n; ++i) senders[static_cast<std::size_t>(i)] = fromSockaddr(sources[static_cast<std::size_t>(i)]);
        return static_cast<std::size_t>(n);
    }
}

failure datagramTooLong(const peerAddress& from) {
    return failure{"read udp " + addressText(from) + ": datagram larger than " +
                       std::to_string(receiveBufferSize) + " bytes",
                   errorKind::socketError};
}

sendQueue::sendQueue(int socketFd, failureReport onFailure, std::size_t slots)
    : fd(socketFd),
      family(AF_INET),
      report(std::move(onFailure)),
      buffers(slots * slotBytes),
      parts(slots),
      destinations(slots),
      receivers(slots),
      messages(slots) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    // udpSocket binds IPv6 only with IPV6_V6ONLY off.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.ss_family == AF_INET6)
        family = AF_INET6;
}

socklen_t sendDestination(const peerAddress& to, int family, sockaddr_storage& into, std::optional<failure>& why) {
    if (to.port < 0 || to.port > 65535) {
        why = failure{"invalid port", errorKind::badInput};
        return 0;
    }
    socklen_t length = toSockaddr(to, family, into);
    if (length == 0) why = failure{"no IPv6 on this host", errorKind::socketError};
    return length;
}

std::optional<failure> sendQueue::sendTo(std::string_view bytes, const peerAddress& to) {
    // With 64 slots, the 65th datagram first sends the other 64 and then takes slot 0. Within a
    // flush this would free nothing, hence the rule that the report must not send.
    if (queued == messages.size()) flush();
    std::size_t slot = queued;
    std::optional<failure> refused;
    socklen_t length = sendDestination(to, family, destinations[slot], refused);
    if (length == 0 || bytes.size() > slotBytes) {
        // Out of the queue's way, but not ahead of what it holds.
        flush();
        if (length == 0) return refused;
        // The flush has emptied the queue, so header 0 is free to use; destinations[slot] still
        // holds the address worked out above, as flush writes no destinations. The iovec may point
        // at the caller's bytes because the send ends before the return.
        auto& header = messages[0].msg_hdr;
        header = {};
        iovec whole{const_cast<char*>(bytes.data()), bytes.size()};
        header.msg_name = &destinations[slot];
        header.msg_namelen = length;
        header.msg_iov = &whole;
        header.msg_iovlen = 1;
        int sent;
        do {
            ++calls;
            sent = ::sendmmsg(fd, messages.data(), 1, 0);
        } while (sent < 0 && errno == EINTR);
        if (sent != 1) return failure{std::strerror(errno), errorKind::socketError};
        return std::nullopt;
    }
    char* copy = buffers.data() + slot * slotBytes;
    // An empty view may hold a null pointer, which memcpy must not get; the datagram is still
    // queued, with length 0.
    if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
    parts[slot] = {copy, bytes.size()};
    receivers[slot] = to;
    auto& header = messages[slot].msg_hdr;
    header = {};
    header.msg_name = &destinations[slot];
    header.msg_namelen = length;
    header.msg_iov = &parts[slot];
    header.msg_iovlen = 1;
    ++queued;
    return std::nullopt;
}

// With five queued and the third refused, the first call returns 2, the second fails at index 2,
// which is reported, and the third sends the last two.
void sendQueue::flush() {
    // The report can lead back here through show; the outer call still owns the queue and goes on
    // after it.
    if (inFlush) return;
    inFlush = true;
    std::size_t at = 0;
    while (at < queued) {
        ++calls;
        int sent = ::sendmmsg(fd, messages.data() + at, static_cast<unsigned>(queued - at), 0);
        if (sent > 0) {
            at += static_cast<std::size_t>(sent);
            continue;
        }
        int error = errno;
        if (sent < 0 && error == EINTR) continue;
        // sendmmsg stops at the first datagram that fails and tells its
        // error only when none went before it: this one. The count sent is
        // never looked at, as for a single send.
        std::size_t failed = at++;
        report(receivers[failed], failure{std::strerror(error), errorKind::socketError});
    }
    queued = 0;
    inFlush = false;
}

}  // namespace quon
