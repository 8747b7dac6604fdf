/*
 * Seals and opens a peer connection's datagrams and refuses replayed ones. Sealing numbers a
 * frame, and that counter feeds both the header and the nonce. Opening runs the steps in a fixed
 * order: size and tag, the window's check(), decryption, then accept(). open() and tryOpen() share
 * this path and its window, and differ only in whether failures are counted.
 */
#include "client/sealedChannel.h"

#include <sodium.h>

namespace quon::client {
namespace {

using nonceBytes = std::array<unsigned char, crypto_aead_chacha20poly1305_ietf_NPUBBYTES>;

// The counter fills the last 8 of the 12 nonce bytes, big-endian, and the first four stay zero:
// counter 258 gives ten zero bytes, then 1, 2.
nonceBytes nonceFor(std::uint64_t counter) {
    nonceBytes n{};
    for (int i = 0; i < 8; ++i) n[n.size() - 1 - static_cast<std::size_t>(i)] = static_cast<unsigned char>(counter >> (8 * i));
    return n;
}

void putCounter(std::string& out, std::uint64_t counter) {
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((counter >> (8 * i)) & 0xff));
}

std::uint64_t readCounter(std::string_view bytes) {
    std::uint64_t c = 0;
    for (std::size_t i = 0; i < 8; ++i) c = (c << 8) | static_cast<unsigned char>(bytes[i]);
    return c;
}

}  // namespace

// The comparison with highest comes before the subtraction, which would wrap for a newer counter.
// With highest at 2000, 977 is the oldest counter still judged by its bit (distance 1023), while
// 976 is too old.
replayWindow::verdict replayWindow::check(std::uint64_t counter) const {
    if (counter == 0) return verdict::tooOld;
    if (counter > highest) return verdict::fresh;
    if (highest - counter >= windowSize) return verdict::tooOld;
    return seenBits.test(counter % windowSize) ? verdict::seen : verdict::fresh;
}

void replayWindow::accept(std::uint64_t counter) {
    if (counter > highest) {
        // Clear the bits of the counters that the window slides over.
        if (counter - highest >= windowSize) {
            seenBits.reset();
        } else {
            // Each slot still holds the mark of the counter 1024 below. Going from 1030 to 1033
            // clears slots 7 and 8, or the late frames 1031 and 1032 would pass for seen because 7
            // and 8 were.
            for (std::uint64_t c = highest + 1; c < counter; ++c) seenBits.reset(c % windowSize);
        }
        highest = counter;
    }
    // A late counter inside the window is marked here without moving highest.
    seenBits.set(counter % windowSize);
}

sealedChannel::sealedChannel(const directionKeys& k) : keys(k) {}

sealedChannel::~sealedChannel() { sodium_memzero(&keys, sizeof keys); }

std::string sealedChannel::seal(std::string_view plain) {
    // Incremented before use, so the first frame carries 1; check() refuses 0.
    std::uint64_t counter = ++sent;
    std::string out;
    out.reserve(overhead + plain.size());
    out.push_back(tag);
    putCounter(out, counter);
    // Makes room for ciphertext and MAC behind the header, which must be complete before
    // encryption because it is authenticated too. An empty plaintext still gives a 25-byte frame.
    out.resize(headerSize + plain.size() + macSize);
    auto nonce = nonceFor(counter);
    unsigned long long written = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(
        reinterpret_cast<unsigned char*>(out.data() + headerSize), &written,
        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
        reinterpret_cast<const unsigned char*>(out.data()), headerSize, nullptr, nonce.data(), keys.send.data());
    return out;
}

std::optional<sealedChannel::opened> sealedChannel::openImpl(std::string_view datagram, failureKind& why) {
    why = failureKind::unauthenticated;
    // The size test also keeps the counter read in bounds and the subtraction that sizes the
    // plaintext from wrapping.
    if (datagram.size() < overhead || datagram.front() != tag) return std::nullopt;
    std::uint64_t counter = readCounter(datagram.substr(1, 8));
    // Check the window first: a replay costs no decryption. It is updated
    // only once the frame proved authentic, so forged counters move nothing.
    if (window.check(counter) != replayWindow::verdict::fresh) {
        why = failureKind::replayed;
        return std::nullopt;
    }
    std::string plain(datagram.size() - overhead, '\0');
    unsigned long long length = 0;
    auto nonce = nonceFor(counter);
    if (crypto_aead_chacha20poly1305_ietf_decrypt(
            reinterpret_cast<unsigned char*>(plain.data()), &length, nullptr,
            reinterpret_cast<const unsigned char*>(datagram.data() + headerSize), datagram.size() - headerSize,
            reinterpret_cast<const unsigned char*>(datagram.data()), headerSize, nonce.data(),
            keys.receive.data()) != 0) {
        return std::nullopt;
    }
    window.accept(counter);
    why = failureKind::none;
    plain.resize(static_cast<std::size_t>(length));
    return opened{counter, std::move(plain)};
}

std::optional<sealedChannel::opened> sealedChannel::open(std::string_view datagram) {
    failureKind why;
    auto o = openImpl(datagram, why);
    if (why == failureKind::unauthenticated) ++drops.unauthenticated;
    if (why == failureKind::replayed) ++drops.replayed;
    return o;
}

// A success still marks the counter in the window, so the same datagram cannot be opened a second
// time through open().
std::optional<sealedChannel::opened> sealedChannel::tryOpen(std::string_view datagram) {
    failureKind why;
    return openImpl(datagram, why);
}

}  // namespace quon::client
