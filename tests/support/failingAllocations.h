#pragma once

namespace quon {

// While one lives, every operator new on its thread throws std::bad_alloc;
// it counts the refusals. Only a test binary that compiles
// failingAllocations.cpp (which replaces the global operator new) has it.
class failingAllocations {
public:
    failingAllocations() { ++active; }
    failingAllocations(const failingAllocations&) = delete;
    failingAllocations& operator=(const failingAllocations&) = delete;
    ~failingAllocations() { --active; }

    static bool refuseNow() {
        if (active == 0) return false;
        ++refused;
        return true;
    }

    static inline thread_local int refused = 0;

private:
    static inline thread_local int active = 0;
};

}  // namespace quon
