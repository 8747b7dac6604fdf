#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/cpace.h"

namespace quon::client {

constexpr std::size_t channelKeySize = 32;
using channelKey = std::array<unsigned char, channelKeySize>;

struct directionKeys {
    channelKey send{};
    channelKey receive{};
};

// CPace on the share code's secret, run through the relay, then explicit
// key confirmation. The guest initiates:
//
//   guest -> host   offer    Ya || ADa            ADa = "guest" || 16 random bytes
//   host  -> guest  answer   Yb || ADb || Tb || H(offer)
//                                                ADb = "host"  || 16 random bytes
//   guest -> host   confirm  Ta
//
// CI names the protocol and both roles, sid is the relay's match code, so a
// run is bound to this relay session and to who plays which part; the two
// ADs (each side's identity in this session) are in the transcript. Tags are
// HMAC-SHA-512 under SHA-512("CPaceMac" || sid || ISK) over each side's own
// message, as the CPace draft suggests. Each direction gets its own key.
// H(offer) (BLAKE2b-256 of the offer answered) lets a guest tell an answer to
// someone else's offer (a third party's, relayed to it) from a wrong secret:
// only the first is ignored; the tag still does the proving.
class keyExchange {
public:
    enum class role { guest, host };
    static constexpr std::size_t nonceSize = 16;
    static constexpr std::size_t tagSize = 64;
    static constexpr std::size_t offerHashSize = 32;

    keyExchange(role r, std::string_view secret, std::string_view relayCode);
    // With a given scalar and session nonce (nonceSize bytes), for the test
    // vectors: a fixed run gives fixed messages and keys.
    keyExchange(role r, std::string_view secret, std::string_view relayCode, std::string_view scalar,
                std::string_view adNonce);
    ~keyExchange();
    keyExchange(const keyExchange&) = delete;  // keys and scalar stay in one place
    keyExchange& operator=(const keyExchange&) = delete;
    keyExchange(keyExchange&&) = default;
    keyExchange& operator=(keyExchange&&) = default;

    // Guest: its offer, the same on every resend.
    std::string offer() const;
    // Host: the answer to an offer; nullopt for a malformed offer or an
    // invalid point (the draft's abort).
    std::optional<std::string> answer(std::string_view offer);
    // Guest: the confirmation for an answer; nullopt when the host did not
    // prove that it holds the same key (a wrong secret, or forged).
    std::optional<std::string> confirm(std::string_view answer);
    // Guest: does this answer name our own offer? (Says nothing of its tag.)
    bool answersOwnOffer(std::string_view answer) const;
    // Host, after answer(): is this the guest's tag?
    bool checkConfirmation(std::string_view tag) const;

    bool done() const { return haveKeys; }
    const directionKeys& keys() const { return derived; }

    static cpace::party::inputs inputsFor(std::string_view secret, std::string_view relayCode);

private:
    bool derive(std::string_view partnerY, std::string_view partnerAd);

    role own;
    std::string sid;
    cpace::party self;
    std::string partnerTag;  // what the partner must send
    std::string ownTag;
    directionKeys derived;
    bool haveKeys = false;
};

}  // namespace quon::client
