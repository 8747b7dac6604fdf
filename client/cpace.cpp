/*
 * Runs the CPace password-authenticated key exchange over ristretto255 with SHA-512. A party
 * hashes the password and context to a generator, multiplies it by a secret scalar and keeps the
 * result as its message; finish then combines the partner's message with that scalar and hashes
 * the shared point and the transcript into a key. Both sides need the same prs, ci and sid and
 * opposite initiator flags to get equal keys. Secret values travel in secretBytes, public ones in
 * std::string.
 */
#include "client/cpace.h"

#include <algorithm>

#include <sodium.h>

namespace quon::client {

bool sodiumReady() {
    // sodium_init returns 1 when it was already initialised, so only negative values are failures.
    // The static runs it once, even with several threads; the functions below do not call it, so a
    // caller must do so first.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

namespace cpace {
namespace {

constexpr std::size_t hashBlockSize = 128;  // SHA-512's input block

const unsigned char* bytesOf(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

secretBytes sha512(std::string_view data) {
    secretBytes out(crypto_hash_sha512_BYTES);
    crypto_hash_sha512(out.bytesOut(), bytesOf(data), data.size());
    return out;
}

// Must match what appendLv writes: 0 to 127 take one byte, 128 takes two.
std::size_t lengthSize(std::size_t length) {
    std::size_t n = 1;
    while (length >>= 7) ++n;
    return n;
}

// LEB128 length, then the bytes, into a buffer (reserved for it where it
// holds secrets, so that it never leaves a copy behind as it grows).
template <class Buffer>
void appendLv(Buffer& out, std::string_view data) {
    // For 300, the low seven bits are 44, written as 0xAC with the continuation bit, then 2 as
    // 0x02. Length 0 still writes one zero byte.
    std::size_t length = data.size();
    do {
        auto low = static_cast<unsigned char>(length & 0x7f);
        length >>= 7;
        out.push_back(static_cast<char>(length != 0 ? low | 0x80 : low));
    } while (length != 0);
    out.append(data);
}

// extra reserves room for bytes the caller appends later, so that those do not move the buffer
// either.
secretBytes lvCatSecret(std::initializer_list<std::string_view> parts, std::size_t extra = 0) {
    std::size_t total = extra;
    for (auto p : parts) total += lengthSize(p.size()) + p.size();
    secretBytes out;
    out.reserve(total);
    for (auto p : parts) appendLv(out, p);
    return out;
}

}  // namespace

std::string prependLength(std::string_view data) {
    std::string out;
    appendLv(out, data);
    return out;
}

// The lengths keep the split between parts unambiguous: "ab", "c" and "a", "bc" give different
// bytes.
std::string lvCat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) out += prependLength(p);
    return out;
}

secretBytes generatorString(std::string_view prs, std::string_view ci, std::string_view sid) {
    // The final 1 is zpad's own length byte, enough because zpad stays below 128 bytes. If used is
    // 30, zpad is 98 and ci starts exactly at the second hash block; a long prs leaves zpad empty.
    std::size_t used = lengthSize(prs.size()) + prs.size() + lengthSize(dsi.size()) + dsi.size() + 1;
    std::string zpad(used < hashBlockSize ? hashBlockSize - used : 0, '\0');
    return lvCatSecret({dsi, prs, zpad, ci, sid});
}

secretBytes calculateGenerator(std::string_view prs, std::string_view ci, std::string_view sid) {
    secretBytes hash = sha512(generatorString(prs, ci, sid));
    secretBytes g(crypto_core_ristretto255_BYTES);
    crypto_core_ristretto255_from_hash(g.bytesOut(), hash.bytesIn());
    return g;
}

std::optional<secretBytes> scalarMult(std::string_view scalar, std::string_view encodedPoint) {
    // libsodium reads fixed sizes through bare pointers, so the lengths must be checked before the
    // call.
    if (scalar.size() != scalarSize || encodedPoint.size() != pointSize) return std::nullopt;
    secretBytes out(pointSize);
    // Fails for a non-canonical or invalid encoding and for the identity.
    if (crypto_scalarmult_ristretto255(out.bytesOut(), bytesOf(scalar), bytesOf(encodedPoint)) != 0) {
        return std::nullopt;
    }
    return out;
}

std::string transcriptIr(std::string_view ya, std::string_view ada, std::string_view yb, std::string_view adb) {
    return lvCat({ya, ada}) + lvCat({yb, adb});
}

secretBytes intermediateKey(std::string_view sid, std::string_view k, std::string_view transcript) {
    constexpr std::string_view dsiIsk = "CPaceRistretto255_ISK";
    static_assert(dsiIsk.starts_with(dsi));
    secretBytes input = lvCatSecret({dsiIsk, sid, k}, transcript.size());
    // Appended without a length of its own, since each field inside it already has one.
    input.append(transcript);
    return sha512(input);
}

namespace {

// Y from the scalar and the password; the generator is wiped on return.
std::string ownMessage(const std::array<unsigned char, scalarSize>& y, const party::inputs& in) {
    auto made = scalarMult({reinterpret_cast<const char*>(y.data()), y.size()}, calculateGenerator(in.prs, in.ci, in.sid));
    // An empty string marks failure, for example with a zero scalar.
    return made ? std::string{made->view()} : std::string{};
}

}  // namespace

party::party(const inputs& in, std::string ad, bool init) : sid(in.sid), ownAd(std::move(ad)), initiator(init) {
    crypto_core_ristretto255_scalar_random(y.data());
    // A random scalar is never zero, so Y is never the identity.
    own = ownMessage(y, in);
}

// Takes the scalar from the caller, so the same inputs give the same message each time. At most
// y.size() bytes are copied.
party::party(const inputs& in, std::string ad, bool init, std::string_view scalar)
    : sid(in.sid), ownAd(std::move(ad)), initiator(init) {
    std::copy(scalar.begin(), scalar.begin() + static_cast<std::ptrdiff_t>(std::min(scalar.size(), y.size())),
              reinterpret_cast<char*>(y.data()));
    own = ownMessage(y, in);
}

party::~party() { forgetScalar(); }

// sodium_memzero is not optimised away as a plain memset could be. After this, finish returns
// nullopt, because a zero scalar yields the identity.
void party::forgetScalar() { sodium_memzero(y.data(), y.size()); }

std::optional<secretBytes> party::finish(std::string_view partnerY, std::string_view partnerAd) const {
    auto k = scalarMult({reinterpret_cast<const char*>(y.data()), y.size()}, partnerY);
    if (!k) return std::nullopt;
    // The initiator's fields go first on both sides, so the two hash identical bytes. Differing
    // passwords cause no failure here, just different keys.
    std::string transcript =
        initiator ? transcriptIr(own, ownAd, partnerY, partnerAd) : transcriptIr(partnerY, partnerAd, own, ownAd);
    return intermediateKey(sid, *k, transcript);
}

}  // namespace cpace
}  // namespace quon::client
