#include "client/poolPhase.h"

#include <sodium.h>

#include "client/instanceResolver.h"
#include "client/poolHosting.h"

namespace quon::client {

poolPhase::poolPhase(relayPool p, poolOptions options)
    : pool(std::move(p)), choice(std::move(options)), resolver(std::make_unique<instanceResolver>(pool)) {}

poolPhase::~poolPhase() = default;

void poolPhase::startHosting(timePoint now) {
    if (started()) return;
    std::uint64_t seed = 0;
    randombytes_buf(&seed, sizeof seed);
    looking = std::make_unique<poolHosting>(
        pool, [this](std::size_t i) { return (*resolver)(pool[i]); }, choice.region, choice.hostLimit, seed);
    looking->start(now);
    finishIfDone();
}

result<poolPhase::joinTarget> poolPhase::join(std::string_view shareCode) {
    if (started()) return quon::failure{"this session was already started", errorKind::badState};
    auto split = pool.splitShareCode(shareCode);
    if (!split.ok()) return split.error();
    std::size_t instance = split.value().instance;
    auto address = (*resolver)(pool[instance]);
    if (!address.ok()) return address.error();
    chosen = instance;
    // Filled field by field: g++ warns falsely about the strings of a nested
    // aggregate built in one expression.
    joinTarget target;
    target.where.instance = instance;
    target.where.server = address.value();
    target.where.instanceCode = pool.instanceCode(instance);
    target.code = split.value().code;
    return target;
}

void poolPhase::handleDatagram(std::string_view bytes, const peerAddress& from, timePoint now) {
    if (!looking) return;
    looking->handleDatagram(bytes, from, now);
    finishIfDone();
}

void poolPhase::service(timePoint now) {
    if (!looking) return;
    (void)looking->service(now);
    finishIfDone();
}

poolPhase::timePoint poolPhase::dueAt() const { return looking ? looking->dueAt() : timePoint::max(); }

std::vector<outgoingDatagram> poolPhase::takeOutgoing() {
    std::vector<outgoingDatagram> out;
    out.swap(leftover);
    if (looking) {
        for (auto& d : looking->takeOutgoing()) out.push_back(std::move(d));
    }
    return out;
}

bool poolPhase::hearsNothing(timePoint now) const { return looking && looking->hearsNothing(now); }

void poolPhase::finishIfDone() {
    if (!looking || !looking->finished()) return;
    stats = {looking->tries(), looking->refused(), looking->silent(), std::nullopt, {}};
    if (const auto& result = looking->found()) {
        stats.instance = result->instance;
        stats.region = pool[result->instance].region;
        chosen = result->instance;
        chosenInstance c;
        c.instance = result->instance;
        c.server = result->server;
        c.instanceCode = pool.instanceCode(result->instance);
        c.code = result->code;
        found = std::move(c);
    } else {
        failed = *looking->error();
    }
    // Sent before it goes: what the hosting queued last.
    for (auto& d : looking->takeOutgoing()) leftover.push_back(std::move(d));
    looking.reset();
}

std::optional<poolPhase::chosenInstance> poolPhase::takeFound() {
    auto taken = std::move(found);
    found.reset();
    return taken;
}

}  // namespace quon::client
