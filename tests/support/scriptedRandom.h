#pragma once

#include <cstdint>
#include <deque>
#include <initializer_list>

#include "relay/randomSource.h"

namespace quon {

// Returns the listed draws in order, then counts up, so a test never loops forever.
class scriptedRandom final : public randomSource {
public:
    scriptedRandom() = default;
    scriptedRandom(std::initializer_list<std::int64_t> draws) : script(draws) {}
    void add(std::initializer_list<std::int64_t> draws) { script.insert(script.end(), draws); }

    std::int64_t below(std::int64_t bound) override {
        bounds.push_back(bound);
        if (!script.empty()) {
            auto draw = script.front();
            script.pop_front();
            return draw;
        }
        return counter++ % bound;
    }

    std::deque<std::int64_t> bounds;

private:
    std::deque<std::int64_t> script;
    std::int64_t counter = 0;
};

}  // namespace quon
