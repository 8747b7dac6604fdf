/*
 * Checks that sealed frames open only unchanged, at the other end, and once. Two channels with
 * crossed keys stand for the two peers: one seals, the other opens and counts what it drops as
 * unauthenticated or replayed. The replay window behind the second count is also tested by itself,
 * with counters picked to reach its edges.
 */
#include "client/sealedChannel.h"

#include <gtest/gtest.h>

#include <functional>

namespace quon::client {
namespace {

// What one side sends with, the other receives with. The two directions use different keys, which
// is why a frame sent back to its sender does not open there.
struct channelPair {
    directionKeys aKeys, bKeys;
    std::optional<sealedChannel> a, b;
    channelPair() {
        EXPECT_TRUE(sodiumReady());
        aKeys.send.fill(1);
        aKeys.receive.fill(2);
        bKeys.send = aKeys.receive;
        bKeys.receive = aKeys.send;
        a.emplace(aKeys);
        b.emplace(bKeys);
    }
};

TEST(sealedChannel, opensOnlyAuthenticFrames) {
    channelPair p;
    std::string frame = p.a->seal("hello");
    EXPECT_EQ(frame.size(), 5 + sealedChannel::overhead);
    EXPECT_EQ(frame.front(), '*');
    EXPECT_EQ(frame.find("hello"), std::string::npos);

    // Each change spoils one part of the frame, header included. A changed counter has to fail
    // authentication and not be taken for a replay.
    struct {
        const char* name;
        std::function<std::string(std::string)> change;
    } cases[] = {
        {"tag byte", [](std::string f) { return f[0] = '#', f; }},
        {"counter", [](std::string f) { return f[8] ^= 2, f; }},
        {"ciphertext", [](std::string f) { return f[10] ^= 0x20, f; }},
        {"mac", [](std::string f) { return f.back() ^= 1, f; }},
        {"truncated", [](std::string f) { return f.substr(0, f.size() - 1); }},
        {"header only", [](std::string f) { return f.substr(0, sealedChannel::headerSize); }},
        {"empty", [](std::string) { return std::string{}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(p.b->open(c.change(frame)));
    }
    // Frames too short to hold a MAC, down to the empty one, are counted here as well.
    EXPECT_EQ(p.b->dropped().unauthenticated, std::size(cases));
    // Sent back to its sender (a reflection) it is under the other key.
    EXPECT_FALSE(p.a->open(frame));
    // The forgeries above carried this frame's counter or a changed one, yet the true frame still
    // opens: a failed open must not mark a counter as seen.
    auto opened = p.b->open(frame);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->plain, "hello");
    EXPECT_EQ(opened->counter, 1u);
    EXPECT_EQ(p.b->dropped().replayed, 0u);
}

TEST(sealedChannel, replaysAreDroppedAndReorderingWithinTheWindowIsNot) {
    channelPair p;
    std::vector<std::string> frames;
    // Counters start at 1, so frames[i] carries counter i + 1.
    for (int i = 0; i < 2000; ++i) frames.push_back(p.a->seal(std::to_string(i)));
    // Out of order, each once: all taken.
    for (int i : {5, 3, 4, 0, 1, 2}) EXPECT_TRUE(p.b->open(frames[static_cast<std::size_t>(i)])) << i;
    // Again: all refused.
    for (int i : {0, 3, 5}) EXPECT_FALSE(p.b->open(frames[static_cast<std::size_t>(i)])) << i;
    EXPECT_EQ(p.b->dropped().replayed, 3u);
    // A frame 1024 or more behind the newest is refused even if never seen.
    EXPECT_TRUE(p.b->open(frames[1500]));
    EXPECT_FALSE(p.b->open(frames[476]));   // counter 477, 1024 behind 1501
    EXPECT_TRUE(p.b->open(frames[477]));    // counter 478, just inside
    EXPECT_FALSE(p.b->open(frames[477]));
    // The three repeats above, the frame that was too old and the second copy of counter 478:
    // being too old counts as replayed too.
    EXPECT_EQ(p.b->dropped().replayed, 5u);
    EXPECT_EQ(p.b->dropped().unauthenticated, 0u);
}

TEST(replayWindow, slidesAndForgets) {
    replayWindow w;
    // Zero is refused even by an empty window; the first frame sealed carries 1.
    EXPECT_EQ(w.check(0), replayWindow::verdict::tooOld);
    w.accept(1);
    w.accept(3000);
    EXPECT_EQ(w.check(1), replayWindow::verdict::tooOld);
    EXPECT_EQ(w.check(3000), replayWindow::verdict::seen);
    EXPECT_EQ(w.check(2999), replayWindow::verdict::fresh);
    // The bit that counter 2000 left must not make 3024 (same slot) read as seen.
    w.accept(2000);
    // Moving from 3000 to 4000 must clear the slots of 3001 to 4000. Among them is 3024 = 2000 +
    // 1024, whose slot still holds the mark of 2000.
    w.accept(4000);
    EXPECT_EQ(w.check(3024), replayWindow::verdict::fresh);
    EXPECT_EQ(w.check(2000), replayWindow::verdict::tooOld);
    EXPECT_EQ(w.check(4000), replayWindow::verdict::seen);
}

}  // namespace
}  // namespace quon::client
