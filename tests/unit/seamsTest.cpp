#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <future>
#include <fstream>
#include <sstream>
#include <type_traits>
#include <vector>

#include "relay/logSink.h"
#include "relay/randomSource.h"

namespace quon {
namespace {

namespace fs = std::filesystem;

TEST(seededRandom, drawsStayBelowTheBoundAndUseTheWholeSeed) {
    seededRandom random{42};
    for (std::int64_t bound : std::initializer_list<std::int64_t>{1, 2, 26, 10000, INT64_MAX}) {
        for (int i = 0; i < 1000; ++i) {
            auto draw = random.below(bound);
            ASSERT_GE(draw, 0);
            ASSERT_LT(draw, bound);
        }
    }
    // Seeds that differ only in their high half give different codes.
    seededRandom low{0x0000000012345678}, high{0x7fffffff12345678};
    bool differ = false;
    for (int i = 0; i < 8; ++i) differ |= low.below(26) != high.below(26);
    EXPECT_TRUE(differ);
}

TEST(seededRandom, everyValueBelowASmallBoundTurnsUp) {
    seededRandom random{7};
    std::vector<int> seen(26);
    for (int i = 0; i < 26 * 200; ++i) ++seen[static_cast<std::size_t>(random.below(26))];
    for (int count : seen) EXPECT_GT(count, 100);
}

// The server's source has no seed that a start time or a seen code would give away.
static_assert(!std::is_constructible_v<systemRandom, std::int64_t>);
static_assert(std::is_default_constructible_v<systemRandom>);

TEST(systemRandom, twoSourcesMadeAtOnceDrawDifferentStreams) {
    ASSERT_TRUE(systemRandom::available());
    systemRandom first, second;
    bool differ = false;
    for (int i = 0; i < 4; ++i) differ |= first.below(INT64_MAX) != second.below(INT64_MAX);
    EXPECT_TRUE(differ);
}

// Chi-squared over the bounds of a code character and a session identifier's
// draw. The limit is six standard deviations out (Wilson and Hilferty's cube
// root of chi-squared is near normal), so a fair source fails about once in
// a billion runs.
TEST(systemRandom, drawsAreUniformBelowTheBound) {
    auto limit = [](double freedom) {
        double spread = std::sqrt(2 / (9 * freedom));
        return freedom * std::pow(1 - 2 / (9 * freedom) + 6 * spread, 3);
    };
    struct {
        std::int64_t bound;
        int perValue;
    } cases[] = {{26, 400}, {10000, 20}};
    systemRandom random;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bound);
        std::vector<int> seen(static_cast<std::size_t>(c.bound));
        auto draws = c.bound * c.perValue;
        for (std::int64_t i = 0; i < draws; ++i) {
            auto draw = random.below(c.bound);
            ASSERT_GE(draw, 0);
            ASSERT_LT(draw, c.bound);
            ++seen[static_cast<std::size_t>(draw)];
        }
        double chiSquared = 0;
        for (int count : seen) chiSquared += (count - c.perValue) * (count - c.perValue) / double(c.perValue);
        EXPECT_LT(chiSquared, limit(static_cast<double>(c.bound - 1)));
        EXPECT_GT(seen.front(), 0);
        EXPECT_GT(seen.back(), 0);
    }
}

struct fileLogTest : ::testing::Test {
    fs::path dir = [] {
        std::string pattern = (fs::temp_directory_path() / "quon-log-XXXXXX").string();
        return fs::path{::mkdtemp(pattern.data())};
    }();
    ~fileLogTest() override { fs::remove_all(dir); }

    std::string read(const fs::path& path) {
        std::ifstream in{path};
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

TEST_F(fileLogTest, appendsLineByLineAndNeverTruncates) {
    std::ofstream{dir / "relay.log"} << "kept\n";
    consoleAndFileLog log{-1, (dir / "relay.log").string()};
    EXPECT_FALSE(log.appendToFile("one\n"));
    EXPECT_FALSE(log.appendToFile("two\n"));
    EXPECT_EQ(read(dir / "relay.log"), "kept\none\ntwo\n");
}

TEST_F(fileLogTest, createsTheFileReadableByAll) {
    auto mask = ::umask(022);
    consoleAndFileLog log{-1, (dir / "relay.log").string()};
    EXPECT_FALSE(log.appendToFile("line\n"));
    ::umask(mask);
    struct stat info{};
    ASSERT_EQ(::stat((dir / "relay.log").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

// A console pipe that nobody reads fills up; a line that would block is
// dropped from it rather than stopping the caller.
TEST(consoleLog, aLineThePipeCannotTakeNowIsDroppedWithoutBlocking) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // Fill the pipe through a non-blocking write end, then hand the log a
    // blocking one, as a shared standard output would be.
    ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
    std::string chunk(4096, 'x');
    std::size_t filled = 0;
    for (int i = 0; i < 4096 && ::write(ends[1], chunk.data(), chunk.size()) > 0; ++i) filled += chunk.size();
    ::fcntl(ends[1], F_SETFL, 0);
    consoleAndFileLog log{ends[1], "/nonexistent/relay.log"};

    auto written = std::async(std::launch::async, [&] { log.toConsole("dropped line\n"); });
    bool returned = written.wait_for(std::chrono::seconds{5}) == std::future_status::ready;
    // Drain so that a blocked write, if any, ends and the test can finish.
    std::string sink(1 << 16, '\0');
    std::size_t drained = 0;
    ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
    for (int i = 0; i < 4096; ++i) {
        auto got = ::read(ends[0], sink.data(), sink.size());
        if (got <= 0) break;
        drained += static_cast<std::size_t>(got);
    }
    written.wait();
    EXPECT_TRUE(returned);
    EXPECT_EQ(drained, filled);  // the line did not go in

    log.toConsole("taken line\n");  // room again: written
    auto got = ::read(ends[0], sink.data(), sink.size());
    EXPECT_EQ(std::string(sink.data(), static_cast<std::size_t>(std::max<ssize_t>(got, 0))), "taken line\n");
    ::close(ends[0]);
    ::close(ends[1]);
}

TEST_F(fileLogTest, aFifoWithoutReaderFailsToOpenInsteadOfBlocking) {
    ASSERT_EQ(::mkfifo((dir / "relay.log").c_str(), 0644), 0);
    consoleAndFileLog log{-1, (dir / "relay.log").string()};
    auto failed = log.appendToFile("line\n");
    ASSERT_TRUE(failed);
    EXPECT_NE(failed->text.find("relay.log"), std::string::npos);
}

// Whoever can write the directory must not choose what the server appends to.
TEST_F(fileLogTest, aSymbolicLinkIsNotFollowed) {
    std::ofstream{dir / "victim"} << "kept\n";
    fs::create_symlink(dir / "victim", dir / "relay.log");
    consoleAndFileLog log{-1, (dir / "relay.log").string()};
    auto failed = log.appendToFile("peer's text\n");
    ASSERT_TRUE(failed);
    EXPECT_NE(failed->text.find("relay.log"), std::string::npos);
    EXPECT_EQ(read(dir / "victim"), "kept\n");
}

TEST_F(fileLogTest, aDirectoryFailsToOpenAndConsoleFailuresAreIgnored) {
    fs::create_directory(dir / "relay.log");
    consoleAndFileLog log{-1, (dir / "relay.log").string()};
    log.toConsole("to a closed descriptor\n");
    EXPECT_TRUE(log.appendToFile("line\n"));
}

}  // namespace
}  // namespace quon
