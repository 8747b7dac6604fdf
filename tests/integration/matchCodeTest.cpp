// What only processes show about match codes: nothing in them follows from
// the moment the server started.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/integration/serverKinds.h"
#include "tests/support/serverProcess.h"

namespace quon::testing {
namespace {

// Servers whose wall clock stands still at one instant (the log's stamps and
// the statistics' start time say so) draw different codes: a generator
// seeded from the start time would draw the same ones, and anyone who knew
// that time could work out every code.
struct matchCodes : ::testing::TestWithParam<serverKind> {};

INSTANTIATE_TEST_SUITE_P(servers, matchCodes, everyServerKind, serverKindName);

TEST_P(matchCodes, twoServersStartedAtTheSameInstantDrawDifferentCodes) {
    std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";  // the clock comes before a sanitizer's runtime
    if (const char* given = std::getenv("ASAN_OPTIONS")) asan += std::string{":"} + given;
    launchOptions frozen{.prefix = {"env", "LD_PRELOAD=" QUON_FROZEN_WALL_CLOCK, asan}, .kind = GetParam()};
    runningServer first{frozen}, second{frozen};
    std::vector<std::string> codes[2];
    int index = 0;
    for (auto* server : {&first, &second}) {
        ASSERT_EQ((*server)->logText().rfind("2026-01-01T00:00:00Z: Listening on", 0), 0u)
            << "the clock did not stand still: " << (*server)->logText();
        for (int i = 0; i < 4; ++i) {
            udpPeer host;
            host.send("host", server->port);
            codes[index].push_back(host.receive().value_or(""));
            EXPECT_EQ(codes[index].back().size(), 6u);
        }
        ++index;
    }
    EXPECT_NE(codes[0], codes[1]);
}

}  // namespace
}  // namespace quon::testing
