#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/entryNode.h"

namespace quon {

// Every entry in order of expiry, so that lapsed ones are found without a
// walk. Entries of one key family (the text up to and including the key's
// first colon) and one lifetime share a lane. Every expiry is a clock reading
// plus the lane's lifetime and the clock only moves forward, so appending
// keeps a lane in order; a renewal moves the entry to the new end. Lapsed
// entries are at the old end of each lane.
//
// The lanes link entries; they neither make nor free them: whoever removes
// an entry from the store passes the `erase` that does.
class expiryLanes {
public:
    using timePoint = std::chrono::steady_clock::time_point;

    // The lane of the key's family and this lifetime. Throws std::bad_alloc
    // when a new lane cannot be added; no entry has moved then.
    std::uint32_t laneFor(std::string_view key, std::chrono::nanoseconds lifetime);
    // As the newest entry of the lane.
    void place(entryNode* entry, std::uint32_t laneIndex);
    void leave(entryNode* entry);
    // Gives the entry its new expiry, a reading plus `lifetime`, and moves it
    // to the new end of its lane. Throws std::bad_alloc, changing nothing,
    // when it needs a new lane that cannot be added.
    void renew(entryNode* entry, std::chrono::nanoseconds lifetime, timePoint expiresAt) {
        renewInto(entry, laneForRenewal(entry, lifetime), expiresAt);
    }
    // The two halves of renew, for a caller with more to change that must
    // change all of it or nothing: the lane (throws std::bad_alloc when a new
    // one cannot be added; no entry has moved then), then the move, which
    // cannot fail.
    std::uint32_t laneForRenewal(const entryNode* entry, std::chrono::nanoseconds lifetime) {
        const lane& current = lanes[entry->lane];
        return current.lifetime == lifetime ? entry->lane : laneFor(current.family, lifetime);
    }
    void renewInto(entryNode* entry, std::uint32_t into, timePoint expiresAt) noexcept {
        entry->entry.expiresAt = expiresAt;
        // The usual renewal: the same lifetime, and often the newest entry already.
        if (into == entry->lane && lanes[into].newest == entry) return;
        leave(entry);
        place(entry, into);
    }

    // No entry expires before this: a lower bound, made exact by reclaim.
    timePoint nextExpiry() const { return earliest; }

    // Hands `erase` at most `budget` entries lapsed at `now`, oldest first in
    // each lane. `erase` must take the entry out of its lane.
    template <class eraseFn>
    void reclaim(timePoint now, std::size_t budget, eraseFn&& erase) {
        if (now <= earliest) return;
        auto next = timePoint::max();
        for (auto& each : lanes) {
            while (budget > 0 && each.oldest != nullptr && now > each.oldest->entry.expiresAt) {
                erase(each.oldest);
                --budget;
            }
            if (each.oldest != nullptr) next = std::min(next, each.oldest->entry.expiresAt);
        }
        earliest = next;
    }

    // The live entries whose key begins with `prefix`. Visits only the lanes
    // of the prefix's family, handing `erase` every entry of theirs lapsed at
    // `now`; lapsed entries of other families stay.
    template <class eraseFn>
    std::int64_t countPrefix(std::string_view prefix, timePoint now, eraseFn&& erase) {
        std::int64_t counted = 0;
        for (auto& each : lanes) {
            bool whole;  // whether every key of the lane starts with the prefix
            if (!familyMayMatch(families[each.family], prefix, whole)) continue;
            while (each.oldest != nullptr && now > each.oldest->entry.expiresAt) erase(each.oldest);
            if (whole) {
                counted += static_cast<std::int64_t>(each.size);
            } else {
                for (entryNode* entry = each.oldest; entry != nullptr; entry = entry->newer)
                    counted += entry->key().starts_with(prefix);
            }
        }
        return counted;
    }

    // Some entry of some lane, or nullptr when none is left.
    entryNode* anyEntry() const;

    // Keys are grouped by the text up to and including their first colon.
    static std::string_view familyOf(std::string_view key);

private:
    struct lane {
        std::uint32_t family;
        std::chrono::nanoseconds lifetime;
        entryNode* oldest = nullptr;
        entryNode* newest = nullptr;
        std::size_t size = 0;
    };

    std::uint32_t laneFor(std::uint32_t family, std::chrono::nanoseconds lifetime);
    // Whether keys of `family` can begin with `prefix`; `whole` tells whether all of them do.
    static bool familyMayMatch(std::string_view family, std::string_view prefix, bool& whole);

    std::vector<std::string> families;
    // A handful: the server has four families and two lifetimes.
    std::vector<lane> lanes;
    timePoint earliest = timePoint::max();
};

}  // namespace quon
