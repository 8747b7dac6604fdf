#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "relay/serverStats.h"
#include "stats/statsReader.h"

namespace quon {
namespace {

namespace fs = std::filesystem;

struct statsReaderTest : ::testing::Test {
    statsReaderTest() {
        std::string pattern = (fs::temp_directory_path() / "quon-stats-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) dir = pattern;
    }
    ~statsReaderTest() override {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    void writeBlock(const statsBlock& block, std::size_t size = sizeof(statsBlock)) {
        std::ofstream out{dir / statsFileName, std::ios::binary};
        out.write(reinterpret_cast<const char*>(&block), static_cast<std::streamsize>(size));
    }
    static statsBlock validBlock() {
        serverStats fresh;
        statsBlock block = fresh.view();
        block.port = 7000;
        block.pid = ::getpid();
        return block;
    }
    fs::path dir;
};

TEST_F(statsReaderTest, refusesWhatIsNotAStatisticsFileOfThisVersion) {
    struct {
        const char* name;
        std::function<void(statsBlock&)> change;
        std::size_t size;
        const char* says;
    } cases[] = {
        {"another version", [](statsBlock& b) { b.version = 2; }, sizeof(statsBlock), "layout version 2"},
        {"another kind of file", [](statsBlock& b) { b.magic = 0x0a0d0a0d; }, sizeof(statsBlock),
         "not a quon-relay statistics file"},
        {"cut short", [](statsBlock&) {}, sizeof(statsBlock) - 8, "damaged"},
        {"shorter than a header", [](statsBlock&) {}, 8, "not a quon-relay statistics file"},
        {"size field wrong", [](statsBlock& b) { b.size = 64; }, sizeof(statsBlock), "damaged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto block = validBlock();
        c.change(block);
        writeBlock(block, c.size);
        auto read = readInstance(dir.string());
        ASSERT_FALSE(read.ok());
        EXPECT_NE(read.error().text.find(c.says), std::string::npos) << read.error().text;
    }
    fs::remove(dir / statsFileName);
    auto none = readInstance(dir.string());
    ASSERT_FALSE(none.ok());
    EXPECT_NE(none.error().text.find("no statistics"), std::string::npos) << none.error().text;
}

TEST_F(statsReaderTest, aStoppedServerHasNoLiveSessions) {
    auto block = validBlock();
    block.slotExpiry[0] = INT64_MAX;  // far in the future
    writeBlock(block);
    auto read = readInstance(dir.string());
    ASSERT_TRUE(read.ok());
    EXPECT_TRUE(read.value().running);
    EXPECT_EQ(read.value().sessionsLive(), 1);

    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int ignored;
    ::waitpid(child, &ignored, 0);  // a pid that is gone now
    block.pid = child;
    writeBlock(block);
    read = readInstance(dir.string());
    ASSERT_TRUE(read.ok());
    EXPECT_FALSE(read.value().running);
    EXPECT_EQ(read.value().sessionsLive(), 0);
}

TEST(statsReader, ratesAreOverTheIntervalForTheSameRunElseSinceTheStart) {
    instanceStats earlier{};
    earlier.block.pid = 10;
    earlier.block.startedAt = 1000;
    earlier.block.datagramsReceived = 500;
    earlier.block.datagramsForwarded = 400;
    earlier.monotonicNow = 5'000'000'000;
    earlier.wallNow = 1100;
    instanceStats now = earlier;
    now.block.datagramsReceived = 700;
    now.block.datagramsForwarded = 600;
    now.monotonicNow += 2'000'000'000;
    now.wallNow += 2;

    auto overInterval = ratesOf(now, &earlier);
    EXPECT_DOUBLE_EQ(overInterval.received, 100);
    EXPECT_DOUBLE_EQ(overInterval.forwarded, 100);
    auto sinceStart = ratesOf(now, nullptr);
    EXPECT_DOUBLE_EQ(sinceStart.received, 700.0 / 102);

    instanceStats restarted = now;
    restarted.block.pid = 11;
    restarted.block.startedAt = 1101;
    restarted.block.datagramsReceived = 5;
    EXPECT_DOUBLE_EQ(ratesOf(restarted, &earlier).received, 5.0 / 1);
}

TEST(statsReader, prometheusTextHasEachFamilyOnceWithHelpAndTypeBeforeItsSamples) {
    instanceStats a{}, b{};
    a.block.port = 7000;
    b.block.port = 7001;
    a.running = b.running = true;
    a.block.datagramsForwarded = 12345678901;
    std::istringstream text{prometheusOf({a, b})};
    std::set<std::string> families;
    std::string line, current;
    int samples = 0;
    while (std::getline(text, line)) {
        if (line.rfind("# HELP ", 0) == 0) {
            current = line.substr(7, line.find(' ', 7) - 7);
            EXPECT_TRUE(families.insert(current).second) << current << " twice";
            continue;
        }
        if (line.rfind("# TYPE ", 0) == 0) {
            EXPECT_EQ(line.rfind("# TYPE " + current + " ", 0), 0u) << line;
            continue;
        }
        EXPECT_EQ(line.rfind(current + "{port=\"700", 0), 0u) << line;
        ++samples;
    }
    EXPECT_TRUE(families.count("quon_relay_sessions_live"));
    EXPECT_TRUE(families.count("quon_relay_datagrams_forwarded_total"));
    EXPECT_NE(prometheusOf({a}).find("quon_relay_datagrams_forwarded_total{port=\"7000\"} 12345678901\n"),
              std::string::npos);
    EXPECT_GT(samples, 2 * static_cast<int>(families.size()) - 1);
}

}  // namespace
}  // namespace quon
