/*
 * Checks the CPace functions against fixed vectors, then runs whole key exchanges between a guest
 * and a host in memory. The vector tests pass known scalars to each party, so its message and key
 * can be compared byte for byte. The exchange tests follow offer, answer, confirm and
 * checkConfirmation, where each call needs the output of the one before. Mismatched or altered
 * input has to surface as an empty result or false, not as differing keys.
 */
#include "client/cpace.h"

#include <gtest/gtest.h>

#include <functional>

#include "client/keyExchange.h"
#include "tests/support/hexText.h"

namespace quon::client {
namespace {

using quon::testing::hex;
using quon::testing::unhex;

// The ristretto255/SHA-512 vectors of the CPace draft (draft-irtf-cfrg-cpace).
struct draftVectors {
    // Inputs are unhexed to raw bytes here, while expected results stay as hex text because the
    // tests compare them with hex(...).
    std::string prs = "Password";
    std::string ci = unhex("0b415f696e69746961746f720b425f726573706f6e646572");
    std::string sid = unhex("7e4b4791d6a8ef019b936c79fb7f2c57");
    std::string g = "222b6b195fe84b1652badb6f6a3ae3d24341e7306967f0b8115b40d5698c7e56";
    std::string ya = unhex("da3d23700a9e5699258aef94dc060dfda5ebb61f02a5ea77fad53f4ff0976d08");
    std::string yb = unhex("d2316b454718c35362d83d69df6320f38578ed5984651435e2949762d900b80d");
    std::string bigYa = "d6bac480f2c386c394efc7c47adb9925dcd2630b64f240c50f8d0eec482b9157";
    std::string bigYb = "3ea7e0b19560d7c0b0f5734f63b955286dfa8232b5ebe63324e2d9e7433f7258";
    std::string k = "80b69a8a76457ab6a4d7f887a4bf6b55a2f80ac19c333f917a05fc9887c8b40f";
    std::string iskIr =
        "b69effbf61b51d56401c0f65601abe428de8206feaaf0e32198896dcae7b35cd"
        "2b38950a39dfd5d4a79164614c2984f7daa460b588c1e80c3fa2068af7900447";
};

TEST(cpace, stringFunctionsMatchTheDraft) {
    EXPECT_EQ(hex(cpace::prependLength("")), "00");
    EXPECT_EQ(hex(cpace::prependLength("1234")), "0431323334");
    std::string range128;
    for (int i = 0; i < 128; ++i) range128.push_back(static_cast<char>(i));
    // The length prefix takes 7 bits a byte, low bits first, with the top bit marking that more
    // follow: 128 becomes 80 01, while 127 still fits in the single byte 7f. The 00 01 after it
    // are the first data bytes.
    EXPECT_EQ(hex(cpace::prependLength(range128)).substr(0, 8), "80010001");
    EXPECT_EQ(hex(cpace::prependLength(range128.substr(0, 127))).substr(0, 6), "7f0001");
    // The empty string still leaves a 00 in the result, so the place of each part stays
    // unambiguous.
    EXPECT_EQ(hex(cpace::lvCat({"1234", "5", "", "678"})), "043132333401350003363738");
    EXPECT_EQ(hex(cpace::transcriptIr("123", "PartyA", "234", "PartyB")),
              "03313233065061727479410332333406506172747942");
    draftVectors v;
    auto gen = cpace::generatorString(v.prs, v.ci, v.sid);
    // The zero padding fills the first 128-byte SHA-512 block: 18 bytes of prefixed label, 9 of
    // prefixed password and 1 length byte leave 100 zeros, hence the 64 that ends the compared
    // prefix. With 25 bytes for ci and 17 for sid the total is 128 + 25 + 17 = 170.
    EXPECT_EQ(gen.size(), 170u);
    EXPECT_EQ(hex(gen).substr(0, 56), "11435061636552697374726574746f3235350850617373776f726464");
}

TEST(cpace, ristretto255Sha512RunMatchesTheDraft) {
    draftVectors v;
    EXPECT_EQ(hex(cpace::calculateGenerator(v.prs, v.ci, v.sid)), v.g);
    // The last argument fixes the secret scalar, which makes message() reproducible.
    cpace::party a{{v.prs, v.ci, v.sid}, "ADa", true, v.ya};
    cpace::party b{{v.prs, v.ci, v.sid}, "ADb", false, v.yb};
    EXPECT_EQ(hex(a.message()), v.bigYa);
    EXPECT_EQ(hex(b.message()), v.bigYb);
    // A failed call becomes an empty value that cannot equal the vector, so the test reports a
    // mismatch instead of reading an empty optional.
    EXPECT_EQ(hex(cpace::scalarMult(v.ya, b.message()).value_or(secretBytes{})), v.k);
    EXPECT_EQ(hex(cpace::scalarMult(v.yb, a.message()).value_or(secretBytes{})), v.k);
    // Both sides must reach the same key although each passes in the other's message and data, so
    // both have to build the transcript in one order, a's part first.
    EXPECT_EQ(hex(a.finish(b.message(), "ADb").value_or(secretBytes{})), v.iskIr);
    EXPECT_EQ(hex(b.finish(a.message(), "ADa").value_or(secretBytes{})), v.iskIr);
}

TEST(cpace, invalidPointsAbort) {
    // The scalar is first shown to work with a valid point, so the refusals below can only come
    // from the points. The first bad one differs from the valid one in its first byte alone, 2b
    // for 2c.
    std::string s = unhex("7cd0e075fa7955ba52c02759a6c90dbbfc10e6d40aea8d283e407d88cf538a05");
    EXPECT_EQ(hex(cpace::scalarMult(s, unhex("2c3c6b8c4f3800e7aef6864025b4ed79bd599117e427c41bd47d93d654b4a51c"))
                      .value_or(secretBytes{})),
              "7c13645fe790a468f62c39beb7388e541d8405d1ade69d1778c5fe3e7f6b600e");
    struct {
        const char* name;
        std::string point;
    } cases[] = {
        {"not a point (Y_i1)", unhex("2b3c6b8c4f3800e7aef6864025b4ed79bd599117e427c41bd47d93d654b4a51c")},
        {"identity (Y_i2)", std::string(32, '\0')},
        {"short", std::string(31, '\x01')},
    };
    draftVectors v;
    cpace::party a{{v.prs, v.ci, v.sid}, "ADa", true, v.ya};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(cpace::scalarMult(s, c.point));
        // One party serves all the cases, so finish() is also called again after it has refused a
        // point.
        EXPECT_FALSE(a.finish(c.point, "ADb"));
    }
}

TEST(keyExchange, sameSecretGivesMatchingDirectionKeys) {
    ASSERT_TRUE(sodiumReady());
    keyExchange guest{keyExchange::role::guest, "4F9AQ7KM", "7KQ2MX"};
    keyExchange host{keyExchange::role::host, "4F9AQ7KM", "7KQ2MX"};
    auto answer = host.answer(guest.offer());
    ASSERT_TRUE(answer);
    auto confirmation = guest.confirm(*answer);
    ASSERT_TRUE(confirmation);
    EXPECT_TRUE(host.checkConfirmation(*confirmation));
    // Keys are named from each side's own view, so one side's send key is the other's receive key.
    // The two directions must differ as well.
    EXPECT_EQ(guest.keys().send, host.keys().receive);
    EXPECT_EQ(guest.keys().receive, host.keys().send);
    EXPECT_NE(guest.keys().send, guest.keys().receive);
    // Each run draws fresh scalars and nonces.
    keyExchange again{keyExchange::role::guest, "4F9AQ7KM", "7KQ2MX"};
    EXPECT_NE(again.offer(), guest.offer());
}

TEST(keyExchange, anyMismatchOrTamperingFailsTheConfirmation) {
    struct {
        const char* name;
        std::string guestSecret, guestCode;
        // Null leaves the answer as the host made it; the mismatch then lies in the guest's secret
        // or code. Index 3 falls within the 32 bytes of the point, index 40 beyond them, and
        // back() is in the tag at the end.
        std::function<void(std::string&)> tamperAnswer;
    } cases[] = {
        {"wrong secret", "4F9AQ7KN", "7KQ2MX", nullptr},
        {"other relay code", "4F9AQ7KM", "7KQ2MY", nullptr},
        {"Yb changed", "4F9AQ7KM", "7KQ2MX", [](std::string& a) { a[3] ^= 1; }},
        {"ADb changed", "4F9AQ7KM", "7KQ2MX", [](std::string& a) { a[40] ^= 1; }},
        {"tag changed", "4F9AQ7KM", "7KQ2MX", [](std::string& a) { a.back() ^= 1; }},
        {"truncated", "4F9AQ7KM", "7KQ2MX", [](std::string& a) { a.pop_back(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        keyExchange guest{keyExchange::role::guest, c.guestSecret, c.guestCode};
        keyExchange host{keyExchange::role::host, "4F9AQ7KM", "7KQ2MX"};
        auto answer = host.answer(guest.offer());
        // The host answers even when the secrets differ, because an offer does not show that. Only
        // the guest's check of the answer brings it out.
        ASSERT_TRUE(answer);
        if (c.tamperAnswer) c.tamperAnswer(*answer);
        EXPECT_FALSE(guest.confirm(*answer));
        EXPECT_FALSE(guest.done());
    }
    // The host refuses offers that are no guest's: its own offer reflected,
    // a bad point.
    keyExchange host{keyExchange::role::host, "4F9AQ7KM", "7KQ2MX"};
    keyExchange otherHost{keyExchange::role::host, "4F9AQ7KM", "7KQ2MX"};
    EXPECT_FALSE(host.answer(otherHost.offer()));
    // The role text is the guest's this time, which leaves the 32 zero bytes, the encoding of the
    // identity, as the reason to refuse.
    EXPECT_FALSE(host.answer(std::string(32, '\0') + "guest" + std::string(16, 'n')));
    // This host has accepted no offer, so there is no exchange that a confirmation could complete.
    EXPECT_FALSE(host.checkConfirmation(std::string(64, '\0')));
}

}  // namespace
}  // namespace quon::client
