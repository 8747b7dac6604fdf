/*
 * Feeds text to a lineSplitter in arbitrary reads and checks which messages come out. add() only
 * collects; next() hands out one message at a time, either a line with its newline or a full-sized
 * piece of a longer one, and returns nothing while a line is incomplete. Its argument says that
 * input has ended, which releases a last line without a newline.
 */
#include "client/tool/lineSplitter.h"

#include <gtest/gtest.h>

#include <vector>

namespace quon::client {
namespace {

TEST(lineSplitter, linesAndPiecesBecomeDatagrams) {
    std::string longLine(maxDataSize + 10, 'x');
    // The newline counts towards the limit: maxDataSize - 1 characters plus newline fit in one
    // datagram, while maxDataSize + 10 plus newline give a full piece and then 11 bytes.
    struct {
        const char* name;
        std::vector<std::string> reads;
        bool atEnd;
        std::vector<std::string> datagrams;
    } cases[] = {
        {"one line", {"hello\n"}, false, {"hello\n"}},
        {"two lines in one read", {"a\nb\n"}, false, {"a\n", "b\n"}},
        {"a line over two reads", {"hel", "lo\n"}, false, {"hello\n"}},
        {"unfinished line waits", {"hello"}, false, {}},
        {"unfinished line goes at the end", {"hello"}, true, {"hello"}},
        {"empty line", {"\n"}, false, {"\n"}},
        {"longest line fits", {std::string(maxDataSize - 1, 'y') + "\n"}, false,
         {std::string(maxDataSize - 1, 'y') + "\n"}},
        {"long line in pieces", {longLine + "\n"}, false, {std::string(maxDataSize, 'x'), std::string(10, 'x') + "\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lineSplitter lines;
        std::vector<std::string> out;
        for (const auto& r : c.reads) lines.add(r);
        // The bound ends the test even if next() kept returning something.
        for (int i = 0; i < 100; ++i) {
            auto d = lines.next(c.atEnd);
            if (!d) break;
            EXPECT_LE(d->size(), maxDataSize);
            out.push_back(*d);
        }
        EXPECT_EQ(out, c.datagrams);
    }
}

// With --reliable a line is one message up to maxMessageSize: 300 kB in
// many reads stays whole, a longer line goes as several, and lines taken
// between reads leave the rest intact.
TEST(lineSplitter, reliableLinesUpToTheLargestMessage) {
    lineSplitter lines{maxMessageSize};
    std::string large(300000, 'a');
    large += "\n";
    for (std::size_t at = 0; at < large.size(); at += 4096) {
        lines.add(std::string_view{large}.substr(at, 4096));
        // The last read brings the newline, so only the reads before it must yield nothing. Here
        // 300001 bytes make 73 full reads and one of 993.
        if (at + 4096 < large.size()) {
            EXPECT_FALSE(lines.next(false));
        }
    }
    EXPECT_EQ(lines.next(false), large);

    lines.add("short\n" + std::string(maxMessageSize + 5, 'b') + "\ntail");
    EXPECT_EQ(lines.next(false), "short\n");
    EXPECT_EQ(lines.next(false), std::string(maxMessageSize, 'b'));
    // Added while five b's, their newline and "tail" still wait, so the new text has to join
    // "tail" and not the piece being handed out.
    lines.add(" end\n");
    EXPECT_EQ(lines.next(false), std::string(5, 'b') + "\n");
    EXPECT_EQ(lines.next(false), "tail end\n");
    // With nothing left, the end of input must not produce an empty message.
    EXPECT_FALSE(lines.next(true));
    EXPECT_EQ(lines.waiting(), 0u);
}

}  // namespace
}  // namespace quon::client
