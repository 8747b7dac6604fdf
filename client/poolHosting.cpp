#include "client/poolHosting.h"

#include <algorithm>

#include "client/instanceHealth.h"
#include "client/serverReply.h"
#include "common/wireWords.h"

namespace quon::client {
namespace {

constexpr std::string_view probePrefix = "qp";  // our region probes

std::string count(int n, std::string_view one, std::string_view many) {
    return std::to_string(n) + " " + std::string{n == 1 ? one : many};
}

}  // namespace

poolHosting::poolHosting(const relayPool& p, resolver r, std::string region, std::chrono::milliseconds limit,
                         std::uint64_t seed)
    : pool(p), resolve(std::move(r)), onlyRegion(std::move(region)), totalLimit(limit),
      random(seed) {
    for (const auto& name : pool.regions()) {
        if (!onlyRegion.empty() && name != onlyRegion) continue;
        regions.push_back({name, {}, std::nullopt, false});
    }
    for (std::size_t i = 0; i < pool.size(); ++i) {
        if (pool[i].draining) continue;  // its sessions run on; no new one goes there
        for (auto& each : regions) {
            if (each.name == pool[i].region) each.instances.push_back(i);
        }
    }
}

std::optional<peerAddress> poolHosting::addressOf(std::size_t instance) {
    auto it = resolved.find(instance);
    if (it == resolved.end()) {
        it = resolved.emplace(instance, resolve(instance)).first;
        if (it->second) byAddress[it->second->text()] = instance;
    }
    return it->second;
}

poolHosting::regionState& poolHosting::regionOf(std::size_t instance) {
    for (auto& r : regions) {
        if (r.name == pool[instance].region) return r;
    }
    return regions.front();  // only instances of the listed regions are ever asked
}

void poolHosting::start(timePoint now) {
    startedAt = now;
    if (regions.empty()) {  // the caller checks the region's name first
        failed = quon::failure{"the pool map has no region \"" + onlyRegion + "\"", errorKind::badInput};
        return;
    }
    if (std::all_of(regions.begin(), regions.end(), [](const regionState& r) { return r.instances.empty(); })) {
        std::string where = onlyRegion.empty() ? "the pool" : "region " + onlyRegion + " of the pool";
        failed = quon::failure{"every instance of " + where + " is draining (marked drain in the map); try again later",
                               errorKind::poolFull};
        return;
    }
    // A few instances of each region, at once: the first pong names the
    // nearest region. Instances that went silent lately are not asked.
    for (auto& r : regions) {
        std::vector<std::size_t> candidates;
        for (auto i : r.instances) {
            if (!pool.health().silent(i, now)) candidates.push_back(i);
        }
        std::shuffle(candidates.begin(), candidates.end(), random);
        if (candidates.size() > probesPerRegion) candidates.resize(probesPerRegion);
        for (auto i : candidates) {
            auto address = addressOf(i);
            if (!address) continue;
            std::string token = probeToken(probePrefix);
            probesInFlight[token] = {i, now};
            outgoing.push_back({std::string{pingWord} + " " + token, *address});
        }
    }
    dueNext = probesInFlight.empty() ? now : now + measureLimit;
}

std::vector<outgoingDatagram> poolHosting::takeOutgoing() {
    std::vector<outgoingDatagram> taken;
    taken.swap(outgoing);
    return taken;
}

void poolHosting::handleDatagram(std::string_view bytes, const peerAddress& from, timePoint now) {
    if (finished()) return;
    auto known = byAddress.find(from.text());
    if (known == byAddress.end()) return;
    std::size_t instance = known->second;
    auto reply = parseServerReply(bytes);
    if (!reply) return;
    if (auto* pong = std::get_if<pongReply>(&*reply)) {
        // Only the answer to a ping in flight, from the address it went to:
        // a forged pong would steer us to the region of the forger's choice.
        auto sent = probesInFlight.find(pong->token);
        if (sent == probesInFlight.end() || sent->second.instance != instance) return;
        auto roundTrip = std::chrono::duration_cast<std::chrono::microseconds>(now - sent->second.at);
        probesInFlight.erase(sent);
        pool.health().markAnswered(instance);
        auto& r = regionOf(instance);
        if (!r.roundTrip || roundTrip < *r.roundTrip) r.roundTrip = roundTrip;
        if (measuring) {
            measuring = false;
            beginRegion(r, now);
            tryNext(now);
        }
        return;
    }
    bool asked = asking && *asking == instance;
    auto late = passed.find(instance);
    if (auto* code = std::get_if<codeReply>(&*reply)) {
        // From the instance asked, or late from one passed over: either is
        // a session of ours that would otherwise go unused.
        if (!asked && late == passed.end()) return;
        if (!asked) {
            --(late->second ? refusals : silences);
            passed.erase(late);
        }
        pool.health().markAnswered(instance);
        outcome = issued{instance, from, code->code};
        dueNext = now;
        return;
    }
    // Noted, not believed: anyone who knows the instance's address can send
    // MAXCN, and its real code may still be on the way. The wait decides.
    if (asked && std::holds_alternative<serverFullReply>(*reply)) askingRefused = true;
}

std::chrono::milliseconds poolHosting::attemptWait(const regionState& r) const {
    if (!r.roundTrip) return unmeasuredAttempt;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(4 * *r.roundTrip);
    return std::clamp(wait, attemptFloor, attemptCeiling);
}

poolHosting::regionState* poolHosting::nextRegion() {
    // The nearest region not tried yet: measured ones by round trip, then
    // the rest in map order.
    regionState* best = nullptr;
    for (auto& r : regions) {
        if (r.tried) continue;
        if (best == nullptr || (r.roundTrip && (!best->roundTrip || *r.roundTrip < *best->roundTrip))) best = &r;
    }
    return best;
}

void poolHosting::beginRegion(regionState& r, timePoint now) {
    r.tried = true;
    current = &r;
    std::vector<std::size_t> healthy, lately;
    for (auto i : r.instances) (pool.health().silent(i, now) ? lately : healthy).push_back(i);
    std::shuffle(healthy.begin(), healthy.end(), random);
    std::shuffle(lately.begin(), lately.end(), random);
    // Tried from the back: the healthy ones first.
    queue = std::move(lately);
    queue.insert(queue.end(), healthy.begin(), healthy.end());
}

void poolHosting::tryNext(timePoint now) {
    for (;;) {
        while (queue.empty()) {
            auto* r = nextRegion();
            if (r == nullptr) {
                giveUp(now);
                return;
            }
            beginRegion(*r, now);
        }
        std::size_t instance = queue.back();
        queue.pop_back();
        auto address = addressOf(instance);
        if (!address) {
            ++silences;
            continue;
        }
        ++attempts;
        asking = instance;
        askingRefused = false;
        askingUntil = now + attemptWait(*current);
        outgoing.push_back({std::string{hostWord}, *address});
        dueNext = std::min(askingUntil, startedAt + totalLimit);
        return;
    }
}

poolHosting::timePoint poolHosting::service(timePoint now) {
    if (finished()) return dueNext = timePoint::max();
    if (now >= startedAt + totalLimit) {
        giveUp(now);
        return dueNext = timePoint::max();
    }
    if (measuring) {
        if (now < startedAt + measureLimit && !probesInFlight.empty()) return dueNext;
        // No region answered: try them in map order.
        measuring = false;
        tryNext(now);
    } else if (asking && now >= askingUntil) {
        // The wait is over with no code: MAXCN, if one came, stands.
        if (askingRefused) {
            ++refusals;
        } else {
            ++silences;
            pool.health().markSilent(*asking, now + silenceMemory);
        }
        passed[*asking] = askingRefused;
        asking.reset();
        tryNext(now);
    }
    if (finished()) return dueNext = timePoint::max();
    return dueNext;
}

void poolHosting::giveUp(timePoint now) {
    if (asking && askingRefused) ++refusals;  // the time ran out in its wait
    asking.reset();
    std::string where = onlyRegion.empty() ? "the pool" : "region " + onlyRegion + " of the pool";
    bool timeUp = now >= startedAt + totalLimit;
    if (refusals > 0 && silences == 0 && !timeUp) {
        failed = quon::failure{where + " is full: all " + count(refusals, "instance", "instances") +
                                   " answered MAXCN; try again later",
                               errorKind::poolFull};
        return;
    }
    std::string counts = count(refusals, "instance", "instances") + " answered MAXCN and " +
                         count(silences, "instance", "instances") + " did not answer";
    std::string text = timeUp ? "no instance of " + where + " issued a code within " +
                                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(totalLimit).count()) +
                                    " s: " + counts
                              : "no instance of " + where + " issued a code: " + counts;
    failed = quon::failure{std::move(text), refusals > 0 ? errorKind::poolFull : errorKind::noInstanceAnswered};
}

}  // namespace quon::client
