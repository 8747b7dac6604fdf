/*
 * Feeds typed strings to normalizeMatchCode from two case tables, one it must accept and one it
 * must refuse. An accepted code comes back as six upper-case characters with blanks, tabs and
 * hyphens gone. A refused one is badInput, and its text names either the required length or the
 * offending character.
 */
#include "client/matchCode.h"

#include <gtest/gtest.h>

namespace quon::client {
namespace {

TEST(matchCode, normalizesWhatPeopleType) {
    struct {
        std::string_view typed, code;
    } cases[] = {
        {"ACD234", "ACD234"},
        {"acd234", "ACD234"},
        {"acd-234", "ACD234"},
        {" a c d 2 3 4 ", "ACD234"},
        {"AcD--2\t34", "ACD234"},
        {"zzz-zzz", "ZZZZZZ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        auto got = normalizeMatchCode(c.typed);
        ASSERT_TRUE(got.ok()) << got.error().text;
        EXPECT_EQ(got.value(), c.code);
    }
}

TEST(matchCode, refusesCodesTheServerNeverIssues) {
    struct {
        std::string_view typed, messageHas;
    } cases[] = {
        {"", "6 characters"},
        {"ACD23", "6 characters"},
        {"ACD2345", "6 characters"},
        {"- - -", "6 characters"},
        {"ACB234", "\"B\""},  // B, like O, I, L, S, U, 0, 1, 5, 8, is never drawn
        {"acd230", "\"0\""},
        {"ACD_34", "\"_\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        auto got = normalizeMatchCode(c.typed);
        ASSERT_FALSE(got.ok());
        // Only a fragment is looked for, so the wording around it may change without breaking the
        // test.
        EXPECT_NE(got.error().text.find(c.messageHas), std::string::npos) << got.error().text;
        EXPECT_EQ(got.error().kind, errorKind::badInput);
    }
}

}  // namespace
}  // namespace quon::client
