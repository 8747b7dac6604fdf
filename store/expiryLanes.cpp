/*
 * Links stored entries into one doubly linked lane per pair of key family and lifetime. laneFor
 * finds or adds the lane and yields its index, place appends the entry there, and leave unlinks it
 * through the index the entry carries. Lanes and families are never removed, so those indices stay
 * valid.
 */
#include "store/expiryLanes.h"

namespace quon {

std::string_view expiryLanes::familyOf(std::string_view key) {
    auto colon = key.find(':');
    // "a:b:c" gives "a:"; keys without a colon share the empty family.
    return colon == std::string_view::npos ? std::string_view{} : key.substr(0, colon + 1);
}

std::uint32_t expiryLanes::laneFor(std::string_view key, std::chrono::nanoseconds lifetime) {
    auto family = familyOf(key);
    auto found = std::find(families.begin(), families.end(), family);
    if (found == families.end()) found = families.emplace(families.end(), family);
    return laneFor(static_cast<std::uint32_t>(found - families.begin()), lifetime);
}

std::uint32_t expiryLanes::laneFor(std::uint32_t family, std::chrono::nanoseconds lifetime) {
    for (std::size_t i = 0; i < lanes.size(); ++i) {
        if (lanes[i].family == family && lanes[i].lifetime == lifetime) return static_cast<std::uint32_t>(i);
    }
    lanes.push_back(lane{family, lifetime});
    return static_cast<std::uint32_t>(lanes.size() - 1);
}

void expiryLanes::place(entryNode* entry, std::uint32_t laneIndex) {
    lane& into = lanes[laneIndex];
    entry->lane = laneIndex;
    entry->older = into.newest;
    entry->newer = nullptr;
    if (into.newest != nullptr) {
        into.newest->newer = entry;
    } else {
        into.oldest = entry;
        // Only a lane's oldest entry can lower the bound; later ones expire no earlier.
        earliest = std::min(earliest, entry->entry.expiresAt);
    }
    into.newest = entry;
    ++into.size;
}

void expiryLanes::leave(entryNode* entry) {
    // `earliest` may now be too low, which costs reclaim a scan but hides no lapsed entry.
    lane& from = lanes[entry->lane];
    (entry->older != nullptr ? entry->older->newer : from.oldest) = entry->newer;
    (entry->newer != nullptr ? entry->newer->older : from.newest) = entry->older;
    --from.size;
}

entryNode* expiryLanes::anyEntry() const {
    for (const auto& each : lanes)
        if (each.oldest != nullptr) return each.oldest;
    return nullptr;
}

bool expiryLanes::familyMayMatch(std::string_view family, std::string_view prefix, bool& whole) {
    auto colon = prefix.find(':');
    if (colon != std::string_view::npos) {
        if (family != prefix.substr(0, colon + 1)) return false;
        // For family "a:", prefix "a:" takes the whole lane, while "a:b" needs each key compared.
        whole = prefix.size() == family.size();
    } else if (!family.empty()) {
        // A prefix without a colon matches all of a family or none of it.
        if (!family.starts_with(prefix)) return false;
        whole = true;
    } else {
        whole = prefix.empty();
    }
    return true;
}

}  // namespace quon
