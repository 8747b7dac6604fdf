#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "quon/datagramSocket.h"
#include "quon/peerAddress.h"
#include "quon/result.h"
#include "relay/protocol.h"

namespace quon {

// The receive and send halves of a loop that takes and gives many datagrams
// per system call (recvmmsg, sendmmsg) on one UDP socket, with buffers made
// once: a datagram costs no allocation on its way through.

// A datagram longer than receiveBufferSize, in udpSocket::receive's words,
// which the statistics tell apart from other receive failures.
failure datagramTooLong(const peerAddress& from);

// The destination in the form a socket of `family` sends to (an IPv4 peer
// mapped on a dual-stack socket), with udpSocket::sendTo's refusals worded
// alike: 0, and `why` set, when the socket cannot have it.
socklen_t sendDestination(const peerAddress& to, int family, sockaddr_storage& into, std::optional<failure>& why);

enum class batchWait {
    block,     // until the first datagram, then whatever else is waiting
    dontWait,  // only what is waiting; none is no failure
};

// Slots of receiveBufferSize bytes, filled by one recvmmsg.
class receiveBatch {
public:
    static constexpr std::size_t defaultSlots = 64;

    explicit receiveBatch(std::size_t slots = defaultSlots);
    receiveBatch(const receiveBatch&) = delete;
    receiveBatch& operator=(const receiveBatch&) = delete;

    // Takes up to the slots' number of datagrams; returns how many, 0 only
    // with dontWait. Port-unreachable reports for earlier sends and signals
    // are passed over, as udpSocket::receive does; other errors are failures
    // worded as its own.
    result<std::size_t> receive(int fd, batchWait wait);

    // The datagrams of the latest receive, in arrival order. One longer than
    // a slot is never handed out, not even in part: tooLong tells why.
    bool fits(std::size_t i) const { return (messages[i].msg_hdr.msg_flags & MSG_TRUNC) == 0; }
    std::string_view bytes(std::size_t i) const { return {buffers.data() + i * receiveBufferSize, messages[i].msg_len}; }
    const peerAddress& from(std::size_t i) const { return senders[i]; }
    failure tooLong(std::size_t i) const { return datagramTooLong(senders[i]); }

private:
    std::vector<char> buffers;
    std::vector<iovec> parts;
    std::vector<sockaddr_storage> sources;
    std::vector<mmsghdr> messages;
    std::vector<peerAddress> senders;
};

// A datagramSocket that queues each send, a copy in a slot, and sends the
// queue in order with sendmmsg when flushed or full. A failed datagram is
// reported, with its destination, once the datagrams before it went; the
// rest still go.
class sendQueue final : public datagramSocket {
public:
    static constexpr std::size_t defaultSlots = 64;
    // Whatever the server sends in answer to a datagram fits: a forwarded
    // datagram or RPONG with the whole argument.
    static constexpr std::size_t slotBytes = receiveBufferSize;

    using failureReport = std::function<void(const peerAddress& to, const failure& why)>;

    // The socket's family decides the form of a destination: an IPv4 peer
    // in the mapped form on a dual-stack socket. `report` must not send
    // through the queue.
    sendQueue(int fd, failureReport report, std::size_t slots = defaultSlots);
    sendQueue(const sendQueue&) = delete;
    sendQueue& operator=(const sendQueue&) = delete;

    // Queued: nullopt, any failure is reported at the flush. A datagram
    // larger than a slot, or a destination the socket cannot have, is sent
    // or refused at once, after what was queued before it, and its failure
    // returned, as udpSocket::sendTo would.
    std::optional<failure> sendTo(std::string_view bytes, const peerAddress& to) override;
    // Nothing while a flush reports a failure: sending later datagrams then
    // would put them before the report's log line.
    void flush();

    bool empty() const { return queued == 0; }
    // sendmmsg calls made, for tests and measurements.
    std::size_t systemCalls() const { return calls; }

private:
    int fd;
    int family;
    failureReport report;
    std::vector<char> buffers;
    std::vector<iovec> parts;
    std::vector<sockaddr_storage> destinations;
    std::vector<peerAddress> receivers;  // for the report
    std::vector<mmsghdr> messages;
    std::size_t queued = 0;
    std::size_t calls = 0;
    bool inFlush = false;
};

}  // namespace quon
