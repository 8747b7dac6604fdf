#include "client/cpace.h"

#include <algorithm>

#include <sodium.h>

namespace quon::client {

bool sodiumReady() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

namespace cpace {
namespace {

constexpr std::size_t hashBlockSize = 128;  // SHA-512's input block

const unsigned char* bytesOf(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string sha512(std::string_view data) {
    std::string out(crypto_hash_sha512_BYTES, '\0');
    crypto_hash_sha512(reinterpret_cast<unsigned char*>(out.data()), bytesOf(data), data.size());
    return out;
}

}  // namespace

std::string prependLength(std::string_view data) {
    std::string out;
    std::size_t length = data.size();
    do {
        auto low = static_cast<unsigned char>(length & 0x7f);
        length >>= 7;
        out.push_back(static_cast<char>(length != 0 ? low | 0x80 : low));
    } while (length != 0);
    out.append(data);
    return out;
}

std::string lvCat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) out += prependLength(p);
    return out;
}

std::string generatorString(std::string_view prs, std::string_view ci, std::string_view sid) {
    std::size_t used = prependLength(prs).size() + prependLength(dsi).size() + 1;
    std::string zpad(used < hashBlockSize ? hashBlockSize - used : 0, '\0');
    return lvCat({dsi, prs, zpad, ci, sid});
}

std::string calculateGenerator(std::string_view prs, std::string_view ci, std::string_view sid) {
    std::string hash = sha512(generatorString(prs, ci, sid));
    std::string g(crypto_core_ristretto255_BYTES, '\0');
    crypto_core_ristretto255_from_hash(reinterpret_cast<unsigned char*>(g.data()), bytesOf(hash));
    return g;
}

std::optional<std::string> scalarMult(std::string_view scalar, std::string_view encodedPoint) {
    if (scalar.size() != scalarSize || encodedPoint.size() != pointSize) return std::nullopt;
    std::string out(pointSize, '\0');
    // Fails for a non-canonical or invalid encoding and for the identity.
    if (crypto_scalarmult_ristretto255(reinterpret_cast<unsigned char*>(out.data()), bytesOf(scalar),
                                       bytesOf(encodedPoint)) != 0) {
        return std::nullopt;
    }
    return out;
}

std::string transcriptIr(std::string_view ya, std::string_view ada, std::string_view yb, std::string_view adb) {
    return lvCat({ya, ada}) + lvCat({yb, adb});
}

std::string intermediateKey(std::string_view sid, std::string_view k, std::string_view transcript) {
    std::string dsiIsk = std::string{dsi} + "_ISK";
    return sha512(lvCat({dsiIsk, sid, k}) + std::string{transcript});
}

party::party(const inputs& i, std::string ad, bool init) : in(i), ownAd(std::move(ad)), initiator(init) {
    crypto_core_ristretto255_scalar_random(y.data());
    // A random scalar is never zero, so Y is never the identity.
    own = *scalarMult({reinterpret_cast<const char*>(y.data()), y.size()}, calculateGenerator(in.prs, in.ci, in.sid));
    forgetPassword();
}

party::party(const inputs& i, std::string ad, bool init, std::string_view scalar)
    : in(i), ownAd(std::move(ad)), initiator(init) {
    std::copy(scalar.begin(), scalar.begin() + static_cast<std::ptrdiff_t>(std::min(scalar.size(), y.size())),
              reinterpret_cast<char*>(y.data()));
    own = scalarMult({reinterpret_cast<const char*>(y.data()), y.size()}, calculateGenerator(in.prs, in.ci, in.sid))
              .value_or(std::string{});
    forgetPassword();
}

void party::forgetPassword() {
    // Only the generator needed it; finish() works from the scalar.
    sodium_memzero(in.prs.data(), in.prs.size());
    in.prs.clear();
}

party::~party() { sodium_memzero(y.data(), y.size()); }

std::optional<std::string> party::finish(std::string_view partnerY, std::string_view partnerAd) const {
    auto k = scalarMult({reinterpret_cast<const char*>(y.data()), y.size()}, partnerY);
    if (!k) return std::nullopt;
    std::string transcript =
        initiator ? transcriptIr(own, ownAd, partnerY, partnerAd) : transcriptIr(partnerY, partnerAd, own, ownAd);
    std::string isk = intermediateKey(in.sid, *k, transcript);
    sodium_memzero(k->data(), k->size());
    return isk;
}

}  // namespace cpace
}  // namespace quon::client
