#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "client/secretBytes.h"

namespace quon::client {

// libsodium must be initialised once before any key is drawn; false when it
// cannot be (no system random source).
bool sodiumReady();

// Byte strings are std::string, like datagrams, except what is made from
// the password: that is secretBytes, wiped when freed.
namespace cpace {

constexpr std::size_t pointSize = 32;
constexpr std::size_t scalarSize = 32;
constexpr std::size_t iskSize = 64;
constexpr std::string_view dsi = "CPaceRistretto255";

// LEB128 length, then the bytes.
std::string prependLength(std::string_view data);
std::string lvCat(std::initializer_list<std::string_view> parts);

// lv_cat(DSI, PRS, zero padding, CI, sid): DSI and PRS fill SHA-512's first
// 128-byte block, so the hashed length does not depend on the password.
secretBytes generatorString(std::string_view prs, std::string_view ci, std::string_view sid);
// The encoded generator g = G(pw); from_hash cannot fail on 64 bytes. Who
// holds g can test passwords offline: it is wiped like the password.
secretBytes calculateGenerator(std::string_view prs, std::string_view ci, std::string_view sid);

// Y = y * g, encoded; nullopt when g is no valid point or the product is the
// identity. Secret when the point is the partner's (K).
std::optional<secretBytes> scalarMult(std::string_view scalar, std::string_view encodedPoint);

std::string transcriptIr(std::string_view ya, std::string_view ada, std::string_view yb, std::string_view adb);
secretBytes intermediateKey(std::string_view sid, std::string_view k, std::string_view transcript);

// One party of a run in the initiator-responder setting.
class party {
public:
    // The caller wipes prs; the party keeps only sid.
    struct inputs {
        std::string prs, ci, sid;
    };
    // Draws a fresh scalar.
    party(const inputs& in, std::string ownAd, bool initiator);
    // With a given scalar, for the test vectors.
    party(const inputs& in, std::string ownAd, bool initiator, std::string_view scalar);
    ~party();
    party(const party&) = delete;  // the scalar stays in one place
    party& operator=(const party&) = delete;
    party(party&&) = default;
    party& operator=(party&&) = default;

    const std::string& message() const { return own; }  // Y
    const std::string& ad() const { return ownAd; }
    // ISK from the partner's message; nullopt (abort) when it is no valid
    // point or K is the identity.
    std::optional<secretBytes> finish(std::string_view partnerY, std::string_view partnerAd) const;
    // Once finish() made the ISK nothing needs the scalar.
    void forgetScalar();

    // Only the generator needs the password, and it is made (and wiped) in
    // the constructor: no party keeps a copy.
    bool holdsPassword() const { return false; }

private:
    std::string sid;
    std::string ownAd;
    bool initiator;
    std::array<unsigned char, scalarSize> y{};
    std::string own;
};

}  // namespace cpace
}  // namespace quon::client
