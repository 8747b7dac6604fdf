/*
 * Feeds text to a lineSplitter in reads of different shapes and compares the datagrams that come
 * out. Line ends stay in the data, and joining the pieces gives back the input.
 */
#include "client/tool/lineSplitter.h"

#include <gtest/gtest.h>

#include <vector>

namespace quon::client {
namespace {

TEST(lineSplitter, linesAndPiecesBecomeDatagrams) {
    // Ten over the limit: the line is cut after maxDataSize bytes, and the other ten leave with
    // the newline as a datagram of eleven.
    std::string longLine(maxDataSize + 10, 'x');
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
        // Stops after 100 datagrams, so a next() that never runs dry fails the comparison instead
        // of hanging the test.
        for (int i = 0; i < 100; ++i) {
            auto d = lines.next(c.atEnd);
            if (!d) break;
            EXPECT_LE(d->size(), maxDataSize);
            out.push_back(*d);
        }
        EXPECT_EQ(out, c.datagrams);
    }
}

}  // namespace
}  // namespace quon::client
