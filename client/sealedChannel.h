#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/keyExchange.h"

namespace quon::client {

// Remembers which of the last windowSize counters were seen, so each sealed
// frame is taken once however the two paths reorder and repeat them.
class replayWindow {
public:
    static constexpr std::uint64_t windowSize = 1024;
    enum class verdict { fresh, seen, tooOld };
    verdict check(std::uint64_t counter) const;
    void accept(std::uint64_t counter);  // only after the frame authenticated

private:
    std::uint64_t highest = 0;  // counters start at 1; 0 means nothing seen
    std::bitset<windowSize> seenBits;  // bit (c % windowSize) for c in (highest - windowSize, highest]
};

// Authenticated encryption of every peer frame after the key exchange:
// ChaCha20-Poly1305 (IETF) with one key per direction and the frame counter
// as nonce, so a nonce never repeats under a key.
//
//   '*' | counter (8 bytes, big-endian) | ciphertext | Poly1305 tag (16 bytes)
//
// The tag byte and the counter are authenticated as associated data.
class sealedChannel {
public:
    static constexpr char tag = '*';
    static constexpr std::size_t headerSize = 1 + 8;
    static constexpr std::size_t macSize = 16;
    static constexpr std::size_t overhead = headerSize + macSize;

    struct dropCounts {
        std::uint64_t unauthenticated = 0;  // malformed, forged, tampered or under another key
        std::uint64_t replayed = 0;         // a counter already taken, or older than the window
    };
    struct opened {
        std::uint64_t counter;
        std::string plain;
    };

    explicit sealedChannel(const directionKeys& keys);
    ~sealedChannel();
    // A copy would seal with the same key and counter: nonces reused.
    sealedChannel(const sealedChannel&) = delete;
    sealedChannel& operator=(const sealedChannel&) = delete;
    sealedChannel(sealedChannel&&) = default;
    sealedChannel& operator=(sealedChannel&&) = default;

    std::string seal(std::string_view plain);
    // The plaintext of a fresh, authentic frame; nullopt (counted) otherwise.
    std::optional<opened> open(std::string_view datagram);
    // Like open, but counts nothing: for trying keys that may not be ours.
    std::optional<opened> tryOpen(std::string_view datagram);

    std::uint64_t lastSentCounter() const { return sent; }
    const dropCounts& dropped() const { return drops; }

private:
    friend struct peerSessionAccess;  // tests only: seals as the partner would
    enum class failureKind { none, unauthenticated, replayed };
    std::optional<opened> openImpl(std::string_view datagram, failureKind& why);

    directionKeys keys;
    std::uint64_t sent = 0;
    replayWindow window;
    dropCounts drops;
};

}  // namespace quon::client
