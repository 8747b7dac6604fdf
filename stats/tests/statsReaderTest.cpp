/*
 * Checks how a statistics file is read back from disk and how readings turn into uptimes, rates
 * and Prometheus text. The file tests share a fixture: they typically take validBlock, change a
 * field, write the result with writeBlock into a private directory and hand that directory to
 * readInstance. The other tests fill instanceStats by hand and call ratesOf or prometheusOf, or
 * give checkRegion plain strings, so they touch no file. Refusals are told apart by a fragment of
 * the error text, so rewording a message in the reader can fail a test here.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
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
        // mkdtemp replaces the X's in place, so dir can take the pattern only after the call has
        // succeeded.
        if (::mkdtemp(pattern.data()) != nullptr) dir = pattern;
    }
    ~statsReaderTest() override {
        // With an error_code, a failed removal is not thrown out of the destructor, which would
        // end the whole test run.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    // A `size` below sizeof(statsBlock) makes a truncated file; a larger one would read past the
    // block. Opening truncates what an earlier case wrote, and the stream closes on return, so the
    // bytes are in the file before anyone reads it.
    void writeBlock(const statsBlock& block, std::size_t size = sizeof(statsBlock)) {
        std::ofstream out{dir / statsFileName, std::ios::binary};
        out.write(reinterpret_cast<const char*>(&block), static_cast<std::streamsize>(size));
    }
    // Holds the lock a running server holds on its file; closing the descriptor lets go.
    int holdWriterLock() {
        int fd = ::open((dir / statsFileName).c_str(), O_RDWR | O_CLOEXEC);
        // Zeroed start and length, counted from SEEK_SET, cover the file to its end whatever its
        // size. F_OFD_SETLK also requires l_pid to be zero.
        struct flock whole{};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        // The lock belongs to this open file description and not to the process, so code in the
        // same process that opens the file separately still meets it as a conflict. A plain
        // F_SETLK lock would not conflict with its own process.
        EXPECT_EQ(::fcntl(fd, F_OFD_SETLK, &whole), 0);
        return fd;
    }
    static char processState(pid_t pid) {
        std::ifstream stat{"/proc/" + std::to_string(pid) + "/stat"};
        std::string text{std::istreambuf_iterator<char>{stat}, {}};
        // The command name stands in parentheses and may itself contain some, so the last one
        // counts: in "12 (a) b) Z 1" it is at index 8 and the state letter at 10. An unreadable
        // file gives '?'.
        auto close = text.rfind(')');
        return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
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
        // The number of bytes written to disk, independent of the block's own size field, which
        // only the last case alters.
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
        // A new block for each case keeps one case's change from reaching the next, so each
        // refusal has a single cause.
        auto block = validBlock();
        c.change(block);
        writeBlock(block, c.size);
        auto read = readInstance(dir.string());
        ASSERT_FALSE(read.ok());
        EXPECT_NE(read.error().text.find(c.says), std::string::npos) << read.error().text;
    }
    // The directory still exists but holds no statistics file, which must be reported differently
    // from a bad one.
    fs::remove(dir / statsFileName);
    auto none = readInstance(dir.string());
    ASSERT_FALSE(none.ok());
    EXPECT_NE(none.error().text.find("no statistics"), std::string::npos) << none.error().text;
}

// Running means that the writer still holds the file's lock. A live pid alone
// (the server's, used again by another process after it stopped) or a zombie's
// is not a running server.
TEST_F(statsReaderTest, aStoppedServerHasNoLiveSessions) {
    // Left unreaped until the end of the test, so its pid stays taken and its state stays 'Z'
    // while the cases run.
    pid_t zombie = ::fork();
    if (zombie == 0) ::_exit(0);
    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    // Reaping this child at once removes its pid from the process table.
    int ignored;
    ::waitpid(gone, &ignored, 0);
    // The child exits in its own time, so its state is polled for about a second at most (1000
    // waits of 1 ms).
    for (int i = 0; i < 1000 && processState(zombie) != 'Z'; ++i) ::usleep(1000);
    EXPECT_EQ(processState(zombie), 'Z');
    struct {
        const char* name;
        pid_t pid;
        bool locked, running;
    } cases[] = {
        {"writer holds the lock", ::getpid(), true, true},
        {"pid alive, no lock", ::getpid(), false, false},
        {"zombie", zombie, false, false},
        {"process gone", gone, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto block = validBlock();
        block.pid = c.pid;
        // Slot 0 has not expired in any case, so a count of zero can only come from the server not
        // running.
        block.slotExpiry[0] = INT64_MAX;  // far in the future
        writeBlock(block);
        // Taken after writeBlock, on the file that the reader is about to open.
        int holder = c.locked ? holdWriterLock() : -1;
        auto read = readInstance(dir.string());
        // Closed before the assertions, because a failing ASSERT_TRUE returns from the test and
        // would leave the descriptor open.
        if (holder >= 0) ::close(holder);
        ASSERT_TRUE(read.ok()) << read.error().text;
        EXPECT_EQ(read.value().running, c.running);
        EXPECT_EQ(read.value().sessionsLive(), c.running ? 1 : 0);
    }
    ::waitpid(zombie, &ignored, 0);
}

// Opened without blocking: a FIFO named relay.stats is reported, not waited on.
TEST_F(statsReaderTest, aFifoOrALinkIsNotAStatisticsFileAndDoesNotHoldTheReader) {
    ASSERT_EQ(::mkfifo((dir / statsFileName).c_str(), 0644), 0);
    // Read on a second thread, so that a reader stuck on the FIFO shows up as a timeout and does
    // not hang the test here.
    auto reading = std::async(std::launch::async, [&] { return readInstance(dir.string()); });
    if (reading.wait_for(std::chrono::seconds{5}) != std::future_status::ready) {
        ADD_FAILURE() << "the reader waits on the FIFO";
        // Without a writer, reading.get() below would wait forever on a blocked open. O_NONBLOCK
        // makes this open fail at once when no reader is there.
        int writer = ::open((dir / statsFileName).c_str(), O_WRONLY | O_NONBLOCK);  // lets it go
        ::close(writer);
    }
    auto read = reading.get();
    ASSERT_FALSE(read.ok());
    EXPECT_NE(read.error().text.find("not a quon-relay statistics file"), std::string::npos) << read.error().text;

    // Nor is a link, which could lead to a device: the server never makes one.
    fs::remove(dir / statsFileName);
    // The link's target is a valid file, so only the link itself can be the reason for the
    // refusal.
    auto block = validBlock();
    std::ofstream{dir / "elsewhere", std::ios::binary}.write(reinterpret_cast<const char*>(&block), sizeof block);
    fs::create_symlink(dir / "elsewhere", dir / statsFileName);
    read = readInstance(dir.string());
    ASSERT_FALSE(read.ok());
    EXPECT_NE(read.error().text.find("not a quon-relay statistics file"), std::string::npos) << read.error().text;
}

// The start time is the file's word: one no server could have written is a
// damaged file, and the uptime never overflows whatever it holds.
TEST_F(statsReaderTest, aStartTimeNoServerCouldHaveWrittenIsDamage) {
    // The accepted range includes both ends: 0 passes and -1 fails, 253'402'300'799 passes and the
    // next second fails.
    struct {
        std::int64_t startedAt;
        bool ok;
    } cases[] = {
        {INT64_MIN, false}, {-1, false}, {INT64_MAX, false}, {253'402'300'800, false},
        {0, true},          {1767225600, true}, {253'402'300'799, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.startedAt);
        auto block = validBlock();
        block.startedAt = c.startedAt;
        writeBlock(block);
        auto read = readInstance(dir.string());
        ASSERT_EQ(read.ok(), c.ok);
        if (!c.ok) {
            EXPECT_NE(read.error().text.find("damaged"), std::string::npos) << read.error().text;
        }
    }
    // Built by hand, since readInstance would refuse a file with such start times.
    instanceStats far{};
    far.wallNow = 1767225600;
    far.block.startedAt = INT64_MIN;
    EXPECT_EQ(far.uptimeSeconds(), INT64_MAX);
    far.wallNow = -10;
    far.block.startedAt = INT64_MAX;
    // -10 minus INT64_MAX lies 9 below INT64_MIN, so the result is clamped to that end.
    EXPECT_EQ(far.uptimeSeconds(), INT64_MIN);
    far.block.startedAt = -20;
    EXPECT_EQ(far.uptimeSeconds(), 10);
}

TEST(statsReader, ratesAreOverTheIntervalForTheSameRunElseSinceTheStart) {
    instanceStats earlier{};
    earlier.block.pid = 10;
    earlier.block.startedAt = 1000;
    earlier.block.datagramsReceived = 500;
    earlier.block.datagramsForwarded = 400;
    earlier.monotonicNow = 5'000'000'000;
    earlier.wallNow = 1100;
    // The copy keeps pid and startedAt, which marks both readings as the same run.
    instanceStats now = earlier;
    now.block.datagramsReceived = 700;
    now.block.datagramsForwarded = 600;
    now.monotonicNow += 2'000'000'000;
    now.wallNow += 2;

    // Received grew from 500 to 700 and forwarded from 400 to 600 over 2'000'000'000 ns, so both
    // are 100 a second.
    auto overInterval = ratesOf(now, &earlier);
    EXPECT_DOUBLE_EQ(overInterval.received, 100);
    EXPECT_DOUBLE_EQ(overInterval.forwarded, 100);
    auto sinceStart = ratesOf(now, nullptr);
    // Without an earlier reading the whole count is divided by the uptime, 1102 - 1000 = 102
    // seconds.
    EXPECT_DOUBLE_EQ(sinceStart.received, 700.0 / 102);

    // A new pid and start time make the earlier counters meaningless: 5 - 500 would be negative.
    // The rate is 5 over an uptime of 1102 - 1101 = 1 second.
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
            // The name runs from just after "# HELP " to the next space.
            current = line.substr(7, line.find(' ', 7) - 7);
            EXPECT_TRUE(families.insert(current).second) << current << " twice";
            continue;
        }
        if (line.rfind("# TYPE ", 0) == 0) {
            // The space after the name keeps a longer name with the same beginning from matching.
            EXPECT_EQ(line.rfind("# TYPE " + current + " ", 0), 0u) << line;
            continue;
        }
        // These describe the host and not one server, so they carry no port label.
        if (current == "quon_relay_build_info" || current == "quon_relay_stats_timestamp_seconds") continue;
        // The open-ended "700" matches both ports, 7000 and 7001.
        EXPECT_EQ(line.rfind(current + "{port=\"700", 0), 0u) << line;
        ++samples;
    }
    EXPECT_TRUE(families.count("quon_relay_build_info"));
    EXPECT_TRUE(families.count("quon_relay_sessions_live"));
    EXPECT_TRUE(families.count("quon_relay_datagrams_forwarded_total"));
    // A count beyond 32 bits must appear in full, neither cut off nor in exponent form.
    EXPECT_NE(prometheusOf({a}).find("quon_relay_datagrams_forwarded_total{port=\"7000\"} 12345678901\n"),
              std::string::npos);
    // `families` includes quon_relay_build_info, whose lines are not counted as samples, so two
    // samples for each remaining family would fall short: some must have several series per
    // server.
    EXPECT_GT(samples, 2 * static_cast<int>(families.size()) - 1);
}

TEST(statsReader, aRegionIsAPoolMapRegionName) {
    for (std::string_view good : {"eu", "us-east.1", "AP_2"}) EXPECT_FALSE(checkRegion(good)) << good;
    // Quotes, backslashes, newlines and braces have a meaning in the label syntax. The accented
    // letter shows that only ASCII letters pass. The empty name is refused here, although
    // prometheusOf takes an empty region as no label at all.
    for (std::string_view bad : {"", "e u", "eu\"", "eu\\", "eu\n", "eu}", "\xc3\xa9u", "eu,x=\"y"}) {
        auto refused = checkRegion(bad);
        ASSERT_TRUE(refused) << bad;
        EXPECT_NE(refused->text.find("letters, digits"), std::string::npos) << refused->text;
    }
}

TEST(statsReader, theRegionLabelsEverySeriesAndTheHostSaysItsVersionAndWhenItRead) {
    instanceStats a{};
    a.block.port = 7000;
    a.running = true;
    struct {
        std::string region, buildInfo, timestamp, forwarded;
    } cases[] = {
        {"", "quon_relay_build_info{version=\"1.2.3\"} 1", "quon_relay_stats_timestamp_seconds 1700000000.250",
         "quon_relay_datagrams_forwarded_total{port=\"7000\"} 0"},
        {"eu", "quon_relay_build_info{version=\"1.2.3\",region=\"eu\"} 1",
         "quon_relay_stats_timestamp_seconds{region=\"eu\"} 1700000000.250",
         "quon_relay_datagrams_forwarded_total{port=\"7000\",region=\"eu\"} 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.region);
        auto text = prometheusOf({a}, {"1.2.3", c.region, 1700000000.25});
        // The newlines on both sides demand a whole line, so a longer value or an extra label does
        // not match.
        for (const auto& line : {c.buildInfo, c.timestamp, c.forwarded})
            EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
        std::istringstream lines{text};
        std::string line;
        int samples = 0;
        while (std::getline(lines, line)) {
            if (line.rfind("#", 0) == 0) continue;
            ++samples;
            // Holds both ways: with a region every sample carries the label, without one none
            // does.
            EXPECT_EQ(line.find("region=\"eu\"") != std::string::npos, !c.region.empty()) << line;
        }
        // Keeps the loop above from passing on text with hardly any samples.
        EXPECT_GT(samples, 10);
    }
}

}  // namespace
}  // namespace quon
