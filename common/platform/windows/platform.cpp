/*
 * Provides the platform layer on Windows: Winsock start and error texts, interface addresses, name
 * resolution, clocks and a waiter built on event objects. resolveName() and waiter::make() start
 * Winsock themselves, while interfaceAddresses() does not need it. In the waiter, watch() ties
 * each socket to one shared event, wait() blocks on that event and the wake event together, and
 * the caller resets the socket event through readablesTaken() before it drains the sockets.
 */
#include "common/platform/platform.h"

#include "quon/clockSource.h"

#include "common/platform/systemSockets.h"

#include <iphlpapi.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/platform/socketAddress.h"

namespace quon::platform {

std::string winsockErrorText(int error) {
    char text[512];
    // Inserts are ignored because no arguments are passed for placeholders such as %1. A code
    // without a system text gives n = 0, and the result is then the number alone.
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(error), 0, text, sizeof text, nullptr);
    std::string words(text, n);
    while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == '.')) words.pop_back();
    std::string number = "(Winsock error " + std::to_string(error) + ")";
    return words.empty() ? number : words + " " + number;
}

// May be called repeatedly and from several threads: call_once runs WSAStartup a single time, and
// the static error gives later callers the same outcome.
std::optional<failure> startNetworking() {
    static std::once_flag once;
    static int error = 0;
    std::call_once(once, [] {
        WSADATA data;
        error = WSAStartup(MAKEWORD(2, 2), &data);
    });
    if (error != 0) return failure{"WSAStartup failed: " + std::to_string(error), errorKind::socketError};
    return std::nullopt;
}

std::optional<std::vector<peerAddress>> interfaceAddresses() {
    // In and out: on ERROR_BUFFER_OVERFLOW the call stores the size it needs here, and the next
    // round resizes the buffer to it.
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // The list may grow between the sizing call and the real one.
    for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                  nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    // Also reached when the list outgrew the buffer in all four rounds.
    if (rc != NO_ERROR) return std::nullopt;
    std::vector<peerAddress> out;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
        // Addresses of an interface that is not up are left out.
        if (a->OperStatus != IfOperStatusUp) continue;
        for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
            const sockaddr* s = u->Address.lpSockaddr;
            if (s == nullptr || (s->sa_family != AF_INET && s->sa_family != AF_INET6)) continue;
            sockaddr_storage storage{};
            // The length comes from the entry itself, so an IPv4 address is not read as if it had
            // the IPv6 size.
            std::memcpy(&storage, s, static_cast<std::size_t>(u->Address.iSockaddrLength));
            out.push_back(fromSockaddr(storage));
            out.back().port = 0;
        }
    }
    return out;
}

result<std::vector<peerAddress>> resolveName(const std::string& host) {
    // getaddrinfo fails until Winsock has been started.
    if (auto error = startNetworking()) return *error;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0) return failure{gai_strerrorA(rc), errorKind::nameResolution};
    auto out = addressesOf(found);
    ::freeaddrinfo(found);
    return out;
}

// Windows writes zones as numbers ("fe80::1%12").
std::string interfaceName(std::uint32_t zone) { return std::to_string(zone); }

// The standard clock serves here too, so both branches of monotonicNow() give the same kind of
// reading.
std::chrono::steady_clock::time_point coarseMonotonicNow() { return std::chrono::steady_clock::now(); }

namespace {

// One event for every watched socket (WSAEventSelect), and one for wake().
class windowsWaiter final : public waiter {
public:
    // Takes ownership of both handles; the destructor closes them.
    windowsWaiter(WSAEVENT sockets, HANDLE wakeEvent) : socketEvent(sockets), wakeUp(wakeEvent) {}
    ~windowsWaiter() override {
        WSACloseEvent(socketEvent);
        CloseHandle(wakeUp);
    }

    std::optional<failure> watch(const udpSocket& socket) override {
        // Also makes the socket non-blocking, which a watched socket is anyway.
        if (WSAEventSelect(static_cast<SOCKET>(socket.handle()), socketEvent, FD_READ) != 0) {
            return failure{"WSAEventSelect: " + winsockErrorText(WSAGetLastError()), errorKind::socketError};
        }
        return std::nullopt;
    }

    outcome wait(std::chrono::milliseconds timeout) override {
        // The order sets the priority: when both are signalled the lowest index is reported, so a
        // wake comes before readable sockets.
        HANDLE both[2] = {wakeUp, socketEvent};
        // Clamped at 0 because a negative count would become a huge DWORD; -1 would turn into
        // INFINITE.
        auto ms = static_cast<DWORD>(std::clamp<std::int64_t>(timeout.count(), 0, 1 << 30));
        DWORD rc = WaitForMultipleObjects(2, both, FALSE, ms);
        // The wait itself resets the wake event. The socket event stays signalled until
        // readablesTaken().
        if (rc == WAIT_OBJECT_0) return outcome::woken;
        if (rc == WAIT_OBJECT_0 + 1) return outcome::readable;
        return outcome::timedOut;
    }

    // Setting an event that is already set changes nothing, so several wakes before one wait count
    // as one.
    void wake() noexcept override { SetEvent(wakeUp); }
    nativeHandle handle() const override { return reinterpret_cast<nativeHandle>(socketEvent); }
    // Reset before draining: a datagram left behind re-signals the event as
    // the next receive re-enables FD_READ.
    void readablesTaken() override { WSAResetEvent(socketEvent); }

private:
    WSAEVENT socketEvent;
    HANDLE wakeUp;
};

}  // namespace

result<std::unique_ptr<waiter>> waiter::make() {
    if (auto error = startNetworking()) return *error;
    // WSACreateEvent makes a manual-reset event, which is why readablesTaken() exists.
    WSAEVENT sockets = WSACreateEvent();
    if (sockets == WSA_INVALID_EVENT) return failure{"WSACreateEvent failed", errorKind::socketError};
    // The first FALSE asks for auto-reset and the second for an unsignalled start, so one wake
    // ends one wait.
    HANDLE wakeEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (wakeEvent == nullptr) {
        WSACloseEvent(sockets);
        return failure{"CreateEvent failed", errorKind::socketError};
    }
    return std::unique_ptr<waiter>(new windowsWaiter(sockets, wakeEvent));
}

}  // namespace quon::platform

namespace quon {

// Here, beside the coarse reading, so that the server's dozen readings per
// datagram cost one call each, not two.
std::chrono::steady_clock::time_point systemClock::monotonicNow() const {
    return coarse ? platform::coarseMonotonicNow() : std::chrono::steady_clock::now();
}

std::chrono::system_clock::time_point systemClock::wallNow() const { return std::chrono::system_clock::now(); }

}  // namespace quon
