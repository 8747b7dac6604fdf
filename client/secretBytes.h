#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace quon::client {

// Zeroes n bytes in a way the compiler cannot drop (sodium_memzero).
void wipeBytes(void* p, std::size_t n) noexcept;

// Wipes every buffer it gives back, so neither a reallocation nor a
// destruction frees one unwiped.
template <class T>
struct wipingAllocator {
    using value_type = T;
    wipingAllocator() = default;
    template <class U>
    wipingAllocator(const wipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        wipeBytes(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <class U>
    bool operator==(const wipingAllocator<U>&) const noexcept {
        return true;
    }
};

// Bytes made from the share code's secret (the password string, G(pw), K,
// the ISK and their hash inputs). A vector, not a std::string: a string
// keeps short contents inside the object, where neither a move nor the
// destructor wipes them; a vector keeps them in its one heap buffer, which
// the allocator wipes. Build it with reserve() and append(): nothing here
// makes a temporary copy.
class secretBytes {
public:
    secretBytes() = default;
    explicit secretBytes(std::size_t zeros) : bytes(zeros) {}
    explicit secretBytes(std::string_view v) { append(v); }

    void reserve(std::size_t n) { bytes.reserve(n); }
    void append(std::string_view v) { bytes.insert(bytes.end(), v.begin(), v.end()); }
    void push_back(char c) { bytes.push_back(c); }
    // Frees the buffer, wiped.
    void wipe() noexcept { std::vector<char, wipingAllocator<char>>{}.swap(bytes); }

    char* data() { return bytes.data(); }
    const char* data() const { return bytes.data(); }
    unsigned char* bytesOut() { return reinterpret_cast<unsigned char*>(bytes.data()); }
    const unsigned char* bytesIn() const { return reinterpret_cast<const unsigned char*>(bytes.data()); }
    std::size_t size() const { return bytes.size(); }
    bool empty() const { return bytes.empty(); }
    std::string_view view() const { return {bytes.data(), bytes.size()}; }
    operator std::string_view() const { return view(); }

private:
    std::vector<char, wipingAllocator<char>> bytes;
};

}  // namespace quon::client
