#include "client/portMapping.h"

#include <condition_variable>
#include <mutex>

#include "client/routerProtocols.h"

namespace quon::client {

struct portMapping::shared {
    std::uint16_t port = 0;
    std::chrono::seconds lease{0};
    std::vector<std::unique_ptr<mappingProtocol>> protocols;

    mutable std::mutex mu;
    mutable std::condition_variable changed;
    bool stopping = false;
    bool settled = false;
    bool finished = false;
    std::optional<peerAddress> current;
    std::string by;
    std::uint64_t news = 0;

    bool stopRequested() {
        std::lock_guard lock(mu);
        return stopping;
    }
    void publish(const std::optional<peerAddress>& address, std::string_view protocol) {
        std::lock_guard lock(mu);
        bool same = address.has_value() == current.has_value() && (!address || sameEndpoint(*address, *current));
        if (!same) ++news;
        current = address;
        by = address ? std::string(protocol) : std::string();
        settled = true;
        changed.notify_all();
    }
};

bool portMapping::built() {
#if QUON_PORT_MAPPING
    return true;
#else
    return false;
#endif
}

std::vector<std::unique_ptr<mappingProtocol>> portMapping::routerProtocols(std::chrono::milliseconds discoveryWait) {
    std::vector<std::unique_ptr<mappingProtocol>> out;
    if (auto p = natPmpProtocol()) out.push_back(std::move(p));
    if (auto p = upnpProtocol(discoveryWait)) out.push_back(std::move(p));
    return out;
}

std::optional<peerAddress> portMapping::candidateFrom(const routerAnswer& answer) {
    if (answer.externalPort <= 0 || answer.externalPort > 65535) return std::nullopt;
    auto parsed = peerAddress::fromIpText(answer.externalIp, answer.externalPort);
    if (!parsed.ok() || !parsed.value().isV4()) return std::nullopt;
    const auto& ip = parsed.value().ip;
    std::uint8_t a = ip[12], b = ip[13];
    bool unspecified = a == 0;               // 0.0.0.0/8
    bool loopback = a == 127;                // 127.0.0.0/8
    bool linkLocal = a == 169 && b == 254;   // 169.254.0.0/16
    bool multicastOrReserved = a >= 224;     // 224.0.0.0/4, 240.0.0.0/4, 255.255.255.255
    if (unspecified || loopback || linkLocal || multicastOrReserved) return std::nullopt;
    peerAddress out = parsed.value();
    out.zone = 0;
    return out;
}

std::optional<std::chrono::seconds> portMapping::renewAfter(std::chrono::seconds lease) {
    using namespace std::chrono;
    if (lease <= seconds::zero()) return std::nullopt;
    return std::max(lease / 2, seconds(60));
}

portMapping::portMapping(std::uint16_t internalPort, std::vector<std::unique_ptr<mappingProtocol>> protocols,
                         std::chrono::seconds lease, std::chrono::milliseconds removal)
    : removalWait(removal), state(std::make_shared<shared>()) {
    state->port = internalPort;
    state->lease = lease;
    state->protocols = std::move(protocols);
    worker = std::thread([s = state] { run(s); });
}

portMapping::~portMapping() {
    std::unique_lock lock(state->mu);
    state->stopping = true;
    state->changed.notify_all();
    // Bounded: a router that stopped answering must not hold the caller.
    bool done = state->changed.wait_for(lock, removalWait, [this] { return state->finished; });
    lock.unlock();
    if (done) {
        worker.join();
    } else {
        worker.detach();  // it owns its share of the state and ends within its calls' own limits
    }
}

void portMapping::run(const std::shared_ptr<shared>& s) {
    mappingProtocol* used = nullptr;
    std::chrono::seconds granted{0};
    // One protocol's answer, checked: a bogus one is removed at once.
    auto ask = [&](mappingProtocol& p) -> std::optional<peerAddress> {
        auto got = p.map(s->port, s->lease);
        if (!got.ok()) return std::nullopt;
        auto candidate = candidateFrom(got.value());
        if (!candidate) {
            p.unmap();
            return std::nullopt;
        }
        granted = got.value().lease;
        return candidate;
    };
    auto askAll = [&]() -> std::optional<peerAddress> {
        used = nullptr;
        for (auto& p : s->protocols) {
            if (s->stopRequested()) return std::nullopt;
            if (auto candidate = ask(*p)) {
                used = p.get();
                return candidate;
            }
        }
        return std::nullopt;
    };

    auto mapped = askAll();
    s->publish(mapped, used ? used->name() : "");
    for (;;) {
        auto renewIn = used ? renewAfter(granted) : std::nullopt;
        {
            std::unique_lock lock(s->mu);
            auto stop = [&] { return s->stopping; };
            if (renewIn) {
                if (s->changed.wait_for(lock, *renewIn, stop)) break;
            } else {
                s->changed.wait(lock, stop);
                break;
            }
        }
        // Renewed where it was made; when that router stops answering, any other.
        mapped = ask(*used);
        if (!mapped) {
            used->unmap();
            mapped = askAll();
        }
        s->publish(mapped, used ? used->name() : "");
    }
    if (used) used->unmap();
    std::lock_guard lock(s->mu);
    s->finished = true;
    s->changed.notify_all();
}

std::optional<peerAddress> portMapping::mapped() const {
    std::lock_guard lock(state->mu);
    return state->current;
}

std::string portMapping::mappedBy() const {
    std::lock_guard lock(state->mu);
    return state->by;
}

std::uint64_t portMapping::news() const {
    std::lock_guard lock(state->mu);
    return state->news;
}

bool portMapping::settled() const {
    std::lock_guard lock(state->mu);
    return state->settled;
}

bool portMapping::waitSettled(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state->mu);
    return state->changed.wait_for(lock, timeout, [this] { return state->settled; });
}

}  // namespace quon::client
