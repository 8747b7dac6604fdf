#pragma once

#include <cstddef>
#include <utility>

#include "store/bucketArray.h"

namespace quon {

// While it lives, the store's bucket chunks cannot be mapped once `allowed`
// mappings have been made; it counts the refusals.
class failingPages {
public:
    explicit failingPages(int allowed = 0) {
        left = allowed;
        refused = 0;
        saved = std::exchange(bucketArray::mapPages, &map);
    }
    failingPages(const failingPages&) = delete;
    failingPages& operator=(const failingPages&) = delete;
    ~failingPages() { bucketArray::mapPages = saved; }

    static inline int refused = 0;

private:
    static void* map(std::size_t bytes) {
        if (left == 0) {
            ++refused;
            return nullptr;
        }
        --left;
        return saved(bytes);
    }
    static inline int left = 0;
    static inline bucketArray::pageSource saved = nullptr;
};

}  // namespace quon
