/*
 * Turns a shared secret into a pair of channel keys by building and checking the three messages of
 * a CPace run. Construction already makes this side's point and AD; answer() on the host and
 * confirm() on the guest then cut the partner's bytes at fixed offsets and hand them to derive(),
 * which fills both tags and both keys. Setting haveKeys closes these two methods to a second run.
 * The host sets it before the guest has proved anything, so a host needs checkConfirmation() as
 * well as done().
 */
#include "client/keyExchange.h"

#include <algorithm>
#include <utility>

#include <sodium.h>

#include "quon/shareCode.h"

namespace quon::client {
namespace {

constexpr std::string_view protocolName = "quon-peer 1";
constexpr std::string_view guestLabel = "guest";
constexpr std::string_view hostLabel = "host";

const unsigned char* bytesOf(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The multi-part calls are used because they take a key of any length; the one-shot libsodium
// function expects exactly 32 bytes.
std::string hmac(std::string_view key, std::string_view message) {
    crypto_auth_hmacsha512_state state;
    crypto_auth_hmacsha512_init(&state, bytesOf(key), key.size());
    crypto_auth_hmacsha512_update(&state, bytesOf(message), message.size());
    std::string out(crypto_auth_hmacsha512_BYTES, '\0');
    crypto_auth_hmacsha512_final(&state, reinterpret_cast<unsigned char*>(out.data()));
    sodium_memzero(&state, sizeof state);
    return out;
}

// SHA-512("CPaceMac" || sid || ISK), its input and output wiped.
secretBytes macKeyFor(std::string_view sid, const secretBytes& isk) {
    constexpr std::string_view label = "CPaceMac";
    secretBytes input;
    input.reserve(label.size() + sid.size() + isk.size());
    input.append(label);
    input.append(sid);
    input.append(isk);
    secretBytes key(crypto_hash_sha512_BYTES);
    crypto_hash_sha512(key.bytesOut(), input.bytesIn(), input.size());
    return key;
}

// Both sides compute this over the same point and AD, so one side's ownTag equals the other's
// partnerTag.
std::string tagOver(const secretBytes& macKey, std::string_view y, std::string_view ad) {
    return hmac(macKey, cpace::lvCat({y, ad}));
}

std::string offerHash(std::string_view offer) {
    std::string out(keyExchange::offerHashSize, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(out.data()), out.size(), bytesOf(offer), offer.size(), nullptr,
                       0);
    return out;
}

std::string sessionAd(std::string_view label) {
    std::string nonce(keyExchange::nonceSize, '\0');
    randombytes_buf(nonce.data(), nonce.size());
    return std::string{label} + nonce;
}

// The exact length matters as well as the prefix: a guest AD is 5 + 16 = 21 bytes, a host AD 4 +
// 16 = 20.
bool isAdOf(std::string_view ad, std::string_view label) {
    return ad.size() == label.size() + keyExchange::nonceSize && ad.starts_with(label);
}

// Sizes are compared first because sodium_memcmp reads a.size() bytes from both; it takes constant
// time, so a wrong tag does not show where it differs.
bool sameBytes(std::string_view a, std::string_view b) {
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Keeps the first 32 of the 64 HMAC bytes and wipes the rest with them.
void expandKey(std::string_view isk, std::string_view label, channelKey& out) {
    std::string block = hmac(isk, label);
    std::copy_n(block.begin(), out.size(), reinterpret_cast<char*>(out.data()));
    sodium_memzero(block.data(), block.size());
}

}  // namespace

// The labels go in as guest, then host, whichever side calls, since both must arrive at identical
// inputs.
cpace::party::inputs keyExchange::inputsFor(std::string_view secret, std::string_view relayCode) {
    return {std::string{secret}, cpace::lvCat({protocolName, guestLabel, hostLabel}), std::string{relayCode}};
}

namespace {

// The password string in the inputs, wiped as soon as the party has made Y.
// A fresh scalar and nonce unless both are given (the test vectors).
cpace::party makeParty(keyExchange::role r, std::string_view secret, std::string_view relayCode,
                       std::string_view label, std::optional<std::pair<std::string_view, std::string_view>> fixed = {}) {
    auto in = keyExchange::inputsFor(secret, relayCode);
    bool guest = r == keyExchange::role::guest;
    cpace::party made = fixed ? cpace::party{in, std::string{label} + std::string{fixed->second}, guest, fixed->first}
                              : cpace::party{in, sessionAd(label), guest};
    wipeText(in.prs);
    return made;
}

}  // namespace

keyExchange::keyExchange(role r, std::string_view secret, std::string_view relayCode)
    : own(r), sid(relayCode), self(makeParty(r, secret, relayCode, r == role::guest ? guestLabel : hostLabel)) {}

// A nonce of another length than nonceSize would make an AD that the partner's isAdOf() refuses.
keyExchange::keyExchange(role r, std::string_view secret, std::string_view relayCode, std::string_view scalar,
                         std::string_view adNonce)
    : own(r),
      sid(relayCode),
      self(makeParty(r, secret, relayCode, r == role::guest ? guestLabel : hostLabel, std::pair{scalar, adNonce})) {}

keyExchange::~keyExchange() { sodium_memzero(&derived, sizeof derived); }

std::string keyExchange::offer() const { return self.message() + self.ad(); }

// The ISK and the MAC key are gone when this returns: the tags and the
// direction keys are all that is kept.
bool keyExchange::derive(std::string_view partnerY, std::string_view partnerAd) {
    // A refused point returns before any member changes, so the exchange can still take a later
    // message.
    auto isk = self.finish(partnerY, partnerAd);
    if (!isk) return false;
    secretBytes macKey = macKeyFor(sid, *isk);
    bool guest = own == role::guest;
    // The labels name the direction, not the role, so the guest's send key is the host's receive
    // key.
    expandKey(*isk, guest ? "quon-peer guest to host" : "quon-peer host to guest", derived.send);
    expandKey(*isk, guest ? "quon-peer host to guest" : "quon-peer guest to host", derived.receive);
    ownTag = tagOver(macKey, self.message(), self.ad());
    partnerTag = tagOver(macKey, partnerY, partnerAd);
    return true;
}

// Succeeds once only: a repeated offer gets nullopt, so a caller that wants to resend must keep
// the answer.
std::optional<std::string> keyExchange::answer(std::string_view offerBytes) {
    if (own != role::host || haveKeys || offerBytes.size() < cpace::pointSize) return std::nullopt;
    std::string_view ya = offerBytes.substr(0, cpace::pointSize);
    std::string_view ada = offerBytes.substr(cpace::pointSize);
    if (!isAdOf(ada, guestLabel) || !derive(ya, ada)) return std::nullopt;
    haveKeys = true;
    self.forgetScalar();  // the keys are made: nothing needs it again
    return self.message() + self.ad() + ownTag + offerHash(offerBytes);
}

std::optional<std::string> keyExchange::confirm(std::string_view answerBytes) {
    std::size_t adSize = hostLabel.size() + nonceSize;
    // answersOwnOffer() also checks the exact total length, which keeps the slices below in range.
    if (own != role::guest || haveKeys || !answersOwnOffer(answerBytes)) return std::nullopt;
    std::string_view yb = answerBytes.substr(0, cpace::pointSize);
    std::string_view adb = answerBytes.substr(cpace::pointSize, adSize);
    std::string_view tb = answerBytes.substr(cpace::pointSize + adSize, tagSize);
    if (!isAdOf(adb, hostLabel) || !derive(yb, adb)) return std::nullopt;
    // derive() has already stored keys by now, so they are wiped on a mismatch. haveKeys stays
    // false and the scalar is kept, so a later genuine answer can still be confirmed.
    if (!sameBytes(tb, partnerTag)) {
        sodium_memzero(&derived, sizeof derived);
        return std::nullopt;
    }
    haveKeys = true;
    self.forgetScalar();
    return ownTag;
}

bool keyExchange::answersOwnOffer(std::string_view answerBytes) const {
    std::size_t adSize = hostLabel.size() + nonceSize;
    if (own != role::guest || answerBytes.size() != cpace::pointSize + adSize + tagSize + offerHashSize) return false;
    // The hash is the last 32 bytes, starting 20 + 64 = 84 bytes after the point.
    return sameBytes(answerBytes.substr(answerBytes.size() - offerHashSize), offerHash(offer()));
}

bool keyExchange::checkConfirmation(std::string_view tag) const {
    // Before answer() partnerTag is empty and would equal an empty tag, hence the haveKeys test.
    return own == role::host && haveKeys && sameBytes(tag, partnerTag);
}

}  // namespace quon::client
