#pragma once

#include <cstddef>
#include <string_view>

// Replaces the global operator new and delete of the binary that links it
// (every variant: sized, aligned, array, nothrow). Each block freed while
// scanning is armed is searched for the needles before its bytes are
// scrubbed, and the blocks still live can be searched at any time. Needles
// and counts live in static storage, so the scanner never allocates.
namespace quon::testing::heapScan {

constexpr int maxNeedles = 8;
constexpr int maxActors = 4;
constexpr std::size_t maxNeedleSize = 64;

// Who frees (or allocates) now: the test says which peer it is calling.
enum actor : int { other = 0, host = 1, guest = 2 };
void setActor(int who);
int currentActor();

// Sets the index-th needle (a copy, kept in static storage); empty clears it.
void setNeedle(int index, std::string_view bytes);
void clearNeedles();

// Freed blocks are searched only while armed; counting starts at zero.
void arm();
void disarm();

// Occurrences of a needle in blocks freed while armed, by the actor that
// freed them; all actors when who < 0.
long freedHits(int needle, int who = -1);
// Occurrences of a needle in the blocks live now, by the actor that
// allocated them; all actors when who < 0.
long liveHits(int needle, int who = -1);

// Sets the actor for its lifetime, then restores the one before.
class acting {
public:
    explicit acting(int who) : before(currentActor()) { setActor(who); }
    ~acting() { setActor(before); }
    acting(const acting&) = delete;
    acting& operator=(const acting&) = delete;

private:
    int before;
};

}  // namespace quon::testing::heapScan
