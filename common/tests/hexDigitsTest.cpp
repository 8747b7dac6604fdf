#include "common/hexDigits.h"

#include <gtest/gtest.h>

#include <string>

namespace quon {
namespace {

// One character at a time, as the table reads it.
bool decodeSlowly(const std::string& text, std::string& out) {
    out.assign(text.size() / 2, '\0');
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = hex::value(text[i]), low = hex::value(text[i + 1]);
        if (high < 0 || low < 0) return false;
        out[i / 2] = static_cast<char>(high << 4 | low);
    }
    return true;
}

// Every byte value at every place of texts that fill whole words, part of
// one, or both: eight at a time must read each exactly as one at a time does.
TEST(hexDecode, agreesWithTheTableForEveryByteAtEveryPlace) {
    const std::string base = "0123456789abcdefABCDEF9a8B7c6D5e4F";
    for (std::size_t size : {2u, 8u, 10u, 16u, 18u, 24u, 34u}) {
        for (std::size_t place = 0; place < size; ++place) {
            for (int byte = 0; byte < 256; ++byte) {
                std::string text = base.substr(0, size);
                text[place] = static_cast<char>(byte);
                std::string expected, got(size / 2, '\0');
                bool valid = decodeSlowly(text, expected);
                ASSERT_EQ(hex::decode(text.data(), text.size(), got.data()), valid) << size << " " << place << " " << byte;
                if (valid) {
                    ASSERT_EQ(got, expected) << size << " " << place << " " << byte;
                }
            }
        }
    }
}

TEST(hexDecode, emptyTextIsValid) {
    char out = 'x';
    EXPECT_TRUE(hex::decode("", 0, &out));
    EXPECT_EQ(out, 'x');
}

}  // namespace
}  // namespace quon
