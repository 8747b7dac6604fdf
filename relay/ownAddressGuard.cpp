#include "relay/ownAddressGuard.h"

#include "common/platform/platform.h"

namespace quon {

namespace {

bool isUnspecifiedOrLoopback(const peerAddress& address) {
    static constexpr std::array<std::uint8_t, 16> unspecified{}, loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (address.ip == unspecified || address.ip == loopback) return true;
    if (!address.isMappedIPv4()) return false;
    // 127.0.0.0/8 answers on every address of it; 0.0.0.0 is "this host".
    return address.ip[12] == 127 || (address.ip[12] == 0 && address.ip[13] == 0 && address.ip[14] == 0 &&
                                     address.ip[15] == 0);
}

// Reading the interfaces costs a system call and a walk; a flood of forged
// sources on our port must not be able to make every datagram pay for it.
constexpr auto refreshInterval = std::chrono::seconds{1};

}  // namespace

bool ownAddressGuard::isOwnAddress(const peerAddress& from, const clockSource& clock) {
    if (auto settled = ownWithoutRefresh(from)) return *settled;
    return ownAfterRefresh(from, clock.monotonicNow());
}

std::optional<bool> ownAddressGuard::ownWithoutRefresh(const peerAddress& from) const {
    if (from.port != port) return false;
    if (isUnspecifiedOrLoopback(from)) return true;
    for (const auto& ip : localAddresses)
        if (ip == from.ip) return true;
    return std::nullopt;
}

bool ownAddressGuard::ownAfterRefresh(const peerAddress& from, std::chrono::steady_clock::time_point now) {
    // An address may have been added since the last look.
    if (refreshes > 0 && now - lastRefresh < refreshInterval) return false;
    lastRefresh = now;
    ++refreshes;
    if (auto listed = platform::interfaceAddresses()) {  // else keep what we knew
        localAddresses.clear();
        for (const auto& address : *listed) localAddresses.push_back(address.ip);
    }
    for (const auto& ip : localAddresses)
        if (ip == from.ip) return true;
    return false;
}

}  // namespace quon
