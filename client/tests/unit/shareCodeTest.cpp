/*
 * Checks how a typed share code is split into the server's part and the secret, and how new
 * secrets are drawn. Parsing drops separators and case first and then goes by length, so the same
 * characters are read alike however they are grouped. Errors must help the user without showing
 * the secret.
 */
#include "quon/shareCode.h"

#include <gtest/gtest.h>

#include <set>

#include "client/matchCode.h"

namespace quon::client {
namespace {

TEST(shareCode, errorsNeverRepeatTheTypedSecret) {
    // Each text fails for a different reason: too short, a letter outside the alphabet, a stray
    // sign, a pool's code. The search below starts at W, so an error may still quote the server's
    // part.
    for (std::string_view typed : {"XYZ234-WXYZ23", "XYZ234-WXYZ23B", "XYZ234 WXYZ23*WXYZ", "3-XYZ234-WXYZ23WX"}) {
        SCOPED_TRACE(typed);
        auto parsed = parseShareCode(typed);
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error().text.find("WXYZ23"), std::string::npos) << parsed.error().text;
    }
}

TEST(shareCode, parsesAsPeopleRetypeIt) {
    // Six characters go to the server and at least eight are the secret, hence 14. With 15 to 17,
    // the extra ones in front name a pool's instance in base 26, where 2 is 0, 3 is 1 and Z is 25:
    // "32" is 1 x 26 + 0 = 26, and "ZZZ" is 25 x 676 + 25 x 26 + 25 = 17575.
    struct {
        std::string_view typed;
        std::string relayCode, secret;  // empty: refused
        std::string errorHas;
    } cases[] = {
        {"7KQ2MX-4F9AQ7KM", "7KQ2MX", "4F9AQ7KM", ""},
        {"7kq2mx 4f9a q7km", "7KQ2MX", "4F9AQ7KM", ""},
        {" 7KQ-2MX-4F9A-Q7KM\t", "7KQ2MX", "4F9AQ7KM", ""},
        {"7KQ2MX-4F9AQ7KMACDE", "7KQ2MX", "4F9AQ7KMACDE", ""},  // longer secrets are fine, beyond a pool's length
        // A pool's code: its instance part would reach the server as the match code.
        {"3-7KQ2MX-4F9AQ7KM", "", "", "has 15 characters: it is a pool's code naming instance 1; open the peer on that pool's map"},
        {"32 7kq2mx 4f9aq7km", "", "", "has 16 characters: it is a pool's code naming instance 26"},
        {"ZZZ-7KQ2MX-4F9AQ7KM", "", "", "naming instance 17575"},
        {"7KQ2MX", "", "", "only the server's part"},
        {"7KQ2MX-4F9AQ7K", "", "", "at least 14"},
        {"7KQ2MX-4F9AQ7KB", "", "", "\"B\""},
        {"", "", "", "at least 14"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        auto parsed = parseShareCode(c.typed);
        if (c.relayCode.empty()) {
            ASSERT_FALSE(parsed.ok());
            EXPECT_NE(parsed.error().text.find(c.errorHas), std::string::npos) << parsed.error().text;
            continue;
        }
        ASSERT_TRUE(parsed.ok()) << parsed.error().text;
        EXPECT_EQ(parsed.value().relayCode, c.relayCode);
        EXPECT_EQ(parsed.value().secret, c.secret);
    }
    EXPECT_EQ((shareCode{"7KQ2MX", "4F9AQ7KM"}.text()), "7KQ2MX-4F9AQ7KM");
}

TEST(shareCode, secretsAreDrawnFromTheWholeAlphabet) {
    std::set<std::string> secrets;
    std::set<char> used;
    for (int i = 0; i < 200; ++i) {
        auto s = drawShareSecret();
        ASSERT_EQ(s.size(), shareSecretLength);
        for (char c : s) {
            ASSERT_NE(matchCodeAlphabet.find(c), std::string_view::npos) << s;
            used.insert(c);
        }
        secrets.insert(s);
    }
    // Eight characters of 26 give about 2 x 10^11 secrets, so a repeat among 200 fair draws has
    // odds of about one in ten million.
    EXPECT_EQ(secrets.size(), 200u);
    EXPECT_EQ(used.size(), matchCodeAlphabet.size());  // 1600 draws miss a letter with odds ~1e-25
}

}  // namespace
}  // namespace quon::client
