// The global operator new, as the standard library's, except that it
// refuses while a failingAllocations lives on the calling thread. The array
// and nothrow forms call this one; the aligned forms are left alone.
#include "tests/support/failingAllocations.h"

#include <cstdlib>
#include <new>

void* operator new(std::size_t size) {
    if (quon::failingAllocations::refuseNow()) throw std::bad_alloc{};
    if (size == 0) size = 1;
    for (;;) {
        if (void* block = std::malloc(size)) return block;
        auto handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc{};
        handler();
    }
}

void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
