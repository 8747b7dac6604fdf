/*
 * Feeds argument lists, without the program's name, to parseToolOptions() and checks either the
 * options that come back or a part of the error text. The tests cover the host, join and ping
 * commands with a server or a pool map, the help and version requests, and bad use. One test goes
 * a step further and passes the parsed join to wipeCodeArguments(), which changes the argument
 * memory itself.
 */
#include "client/tool/toolOptions.h"

#include <gtest/gtest.h>

namespace quon::client {
namespace {

using namespace std::chrono_literals;

result<toolOptions> parse(std::vector<std::string_view> args) { return parseToolOptions(args); }

TEST(toolOptions, readsEachCommand) {
    // Seconds may be fractions: 0.5 becomes 500 ms.
    auto host = parse({"host", "127.0.0.1:7000", "--linger", "0.5"});
    ASSERT_TRUE(host.ok()) << host.error().text;
    EXPECT_EQ(host.value().command, toolCommand::host);
    EXPECT_EQ(host.value().server, "127.0.0.1:7000");
    EXPECT_EQ(host.value().linger, 500ms);

    EXPECT_FALSE(host.value().lossy);
    EXPECT_FALSE(host.value().reliable);

    // Options may stand before the server as well as after the code. The first plain word is the
    // server and the rest are the code, joined without a separator and with case and hyphen kept.
    auto join = parse({"join", "--direct", "[::1]:7000", "acd", "234", "4f9a-q7km", "--lossy"});
    ASSERT_TRUE(join.ok()) << join.error().text;
    EXPECT_EQ(join.value().command, toolCommand::join);
    EXPECT_TRUE(join.value().direct);
    EXPECT_TRUE(join.value().lossy);
    EXPECT_EQ(join.value().code, "acd2344f9a-q7km");  // several words, as read aloud

    // Only the first list spells out its type: the loop deduces its element type from that one,
    // and the plain braces after it convert to it.
    for (std::vector<std::string_view> args : {std::vector<std::string_view>{"host", "h:1", "--reliable"},
                                                {"join", "h:1", "ACD234-ACDEFGHJ", "--reliable", "--direct"},
                                                {"host", "--pool", "pool.map", "--reliable"}}) {
        SCOPED_TRACE(args.front());
        auto reliable = parse(args);
        ASSERT_TRUE(reliable.ok()) << reliable.error().text;
        EXPECT_TRUE(reliable.value().reliable);
    }

    auto ping = parse({"ping", "h:1", "-c", "3", "-i", "0.2", "-W", "1.5"});
    ASSERT_TRUE(ping.ok()) << ping.error().text;
    EXPECT_EQ(ping.value().count, 3);
    EXPECT_EQ(ping.value().interval, 200ms);
    EXPECT_EQ(ping.value().timeout, 1500ms);

    // As ping users type them: values attached to the option.
    auto attached = parse({"ping", "h:1", "-c1", "-i0.5", "-W2"});
    ASSERT_TRUE(attached.ok()) << attached.error().text;
    EXPECT_EQ(attached.value().count, 1);
    EXPECT_EQ(attached.value().interval, 500ms);
    EXPECT_EQ(attached.value().timeout, 2s);

    // These are the defaults with a single server; with a pool the count differs, as the pool test
    // shows.
    auto defaults = parse({"ping", "h:1"});
    ASSERT_TRUE(defaults.ok());
    EXPECT_EQ(defaults.value().count, 4);
    EXPECT_EQ(defaults.value().interval, 1s);
    EXPECT_EQ(defaults.value().timeout, 2s);
}

TEST(toolOptions, readsAPoolInsteadOfTheServer) {
    auto host = parse({"host", "--pool", "pool.map", "--region", "eu", "--linger", "1"});
    ASSERT_TRUE(host.ok()) << host.error().text;
    EXPECT_EQ(host.value().pool, "pool.map");
    EXPECT_EQ(host.value().region, "eu");
    // With --pool no word is taken as the server, so the field stays empty and, for a join, the
    // first plain word already belongs to the code.
    EXPECT_EQ(host.value().server, "");

    // The code's form depends on the map: it is only gathered here.
    auto join = parse({"join", "--pool", "pool.map", "3", "acd234", "4f9a-q7km", "--direct"});
    ASSERT_TRUE(join.ok()) << join.error().text;
    EXPECT_EQ(join.value().code, "3acd2344f9a-q7km");
    EXPECT_TRUE(join.value().direct);

    // Without -c the count is 1 for a pool, where a single server gets 4. The last row gives -c
    // before --pool, so the pool's default must not overwrite a count already read.
    struct {
        std::vector<std::string_view> args;
        int count;
    } pings[] = {
        {{"ping", "--pool", "pool.map"}, 1},  // one request to each instance
        {{"ping", "--pool", "pool.map", "-c", "3"}, 3},
        {{"ping", "-c2", "--pool", "pool.map"}, 2},
    };
    for (const auto& c : pings) {
        auto ping = parse(c.args);
        ASSERT_TRUE(ping.ok()) << ping.error().text;
        EXPECT_EQ(ping.value().pool, "pool.map");
        EXPECT_EQ(ping.value().count, c.count);
    }
}

// Without a code in the arguments, join takes it from standard input.
TEST(toolOptions, aJoinWithoutACodeReadsItFromInput) {
    // A missing code is no error: the flag is set, and both the code and the list of arguments to
    // wipe stay empty.
    for (std::vector<std::string_view> args : {std::vector<std::string_view>{"join", "h:1", "--direct"},
                                                {"join", "--pool", "p.map", "--reliable"}}) {
        SCOPED_TRACE(args[1]);
        auto join = parse(args);
        ASSERT_TRUE(join.ok()) << join.error().text;
        EXPECT_TRUE(join.value().codeFromInput);
        EXPECT_EQ(join.value().code, "");
        EXPECT_TRUE(join.value().codeArguments.empty());
    }
    auto given = parse({"join", "h:1", "ACD234-ACDEFGHJ"});
    ASSERT_TRUE(given.ok()) << given.error().text;
    EXPECT_FALSE(given.value().codeFromInput);
}

// The words of the code, wherever they stand among the options, are zeroed
// in main's own argv; nothing else is.
TEST(toolOptions, wipesTheArgumentsThatHeldTheCode) {
    // The expected words keep their length, because zeroing overwrites characters in place:
    // "3-acd234-4f9aq7km" becomes 17 zero characters. They are built with a count, since a literal
    // would end at its first zero. The last row has no code and must come out unchanged.
    struct {
        std::vector<std::string> argv;
        std::vector<std::string> after;
    } cases[] = {
        {{"quon-peer", "join", "--direct", "h:1", "acd", "234", "4f9a-q7km", "--lossy"},
         {"quon-peer", "join", "--direct", "h:1", std::string(3, '\0'), std::string(3, '\0'), std::string(9, '\0'),
          "--lossy"}},
        {{"quon-peer", "join", "--pool", "p.map", "3-acd234-4f9aq7km", "--linger", "1"},
         {"quon-peer", "join", "--pool", "p.map", std::string(17, '\0'), "--linger", "1"}},
        {{"quon-peer", "join", "h:1", "--reliable"}, {"quon-peer", "join", "h:1", "--reliable"}},
    };
    // Not const, because argv points into these strings and the wipe writes through it.
    for (auto& c : cases) {
        SCOPED_TRACE(c.argv[2]);
        std::vector<char*> argv;
        for (auto& word : c.argv) argv.push_back(word.data());
        // The parser's list starts after the program's name, while the wipe below gets the whole
        // argv, so a word's place differs by one between them. A mix-up would zero a neighbour and
        // fail the comparison.
        std::vector<std::string_view> args(argv.begin() + 1, argv.end());
        auto join = parse(args);
        ASSERT_TRUE(join.ok()) << join.error().text;
        // This argv has no null pointer at its end as main's has, so the count passed is the only
        // bound.
        wipeCodeArguments(join.value(), static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(c.argv, c.after);
    }
}

// Help wins over missing arguments: a join with a server and no code still gives its help. An
// empty topic stands for the general text.
TEST(toolOptions, helpForEachCommand) {
    struct {
        std::vector<std::string_view> args;
        std::string_view topic;
    } cases[] = {
        {{"--help"}, ""}, {{"-h"}, ""}, {{"host", "--help"}, "host"}, {{"join", "h:1", "--help"}, "join"},
        {{"ping", "-h"}, "ping"}, {{"help", "ping"}, "ping"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        auto got = parse(c.args);
        ASSERT_TRUE(got.ok()) << got.error().text;
        EXPECT_EQ(got.value().command, toolCommand::help);
        EXPECT_EQ(got.value().helpTopic, c.topic);
        EXPECT_NE(usageText(c.topic).find("usage: quon-peer " + std::string{c.topic}), std::string::npos);
    }
    // Both session commands tell how lines go and how to see the statistics.
    for (std::string_view topic : {"host", "join"}) {
        SCOPED_TRACE(topic);
        // The last entry is Ctrl and a single backslash, escaped for C++.
        for (const char* has : {"--reliable", "acknowledged", "SIGUSR1", "Ctrl-\\"}) {
            EXPECT_NE(usageText(topic).find(has), std::string::npos) << has;
        }
    }
}

TEST(toolOptions, versionNamesTheTool) {
    auto got = parse({"--version"});
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(got.value().command, toolCommand::version);
    // QUON_VERSION must be a macro holding a string literal, as the compiler joins it with its
    // neighbours.
    EXPECT_EQ(versionText(), "quon-peer " QUON_VERSION "\n");
    EXPECT_NE(usageText("").find("quon-peer --version"), std::string::npos);
}

TEST(toolOptions, refusesBadUse) {
    // Some rows sit at a boundary. "-1" after -i is read as its value and refused as seconds, not
    // taken for an option. "2x" shows that a number with trailing characters is refused whole.
    // "ACD234-ACDEFGH" has 6 + 7 = 13 characters without the hyphen, one short of the 14 wanted,
    // and "ACD234" alone has just the first part.
    struct {
        std::vector<std::string_view> args;
        std::string_view messageHas;
    } cases[] = {
        {{}, "missing command"},
        {{"serve"}, "unknown command"},
        {{"host"}, "missing HOST:PORT"},
        {{"host", "h:1", "extra"}, "unexpected argument"},
        {{"host", "h:1", "--direct"}, "unknown option"},
        {{"join", "h:1", "ACD234", "--linger"}, "needs a value"},
        {{"join", "h:1", "ACD234", "--linger", "soon"}, "wants seconds"},
        {{"ping", "h:1", "-c", "0"}, "-c wants a count"},
        {{"ping", "h:1", "-c", "2x"}, "-c wants a count"},
        {{"ping", "h:1", "-i", "-1"}, "wants seconds"},
        {{"ping", "h:1", "-W", "0"}, "at least 0.01"},
        {{"ping", "h:1", "--direct"}, "unknown option"},
        {{"ping", "h:1", "-c0"}, "-c wants a count"},
        {{"ping", "h:1", "-x1"}, "unknown option \"-x1\""},
        // The server and the code are checked before anything is looked up.
        {{"ping", "::1"}, "\"::1\" is an address without a port; write [::1]:PORT"},
        {{"ping", "localhost"}, "expected HOST:PORT"},
        {{"host", "h:0"}, "invalid port"},
        {{"join", "h:1", "ACB234-ACDEFGHJ"}, "\"B\""},
        {{"join", "h:1", "ACD234-ACDEFGH"}, "at least 14"},
        {{"join", "h:1", "ACD234"}, "only the server's part"},
        {{"ping", "h:1", "--lossy"}, "unknown option"},
        {{"ping", "h:1", "--reliable"}, "unknown option"},
        {{"host", "--pool"}, "--pool needs a value"},
        {{"host", "--pool", ""}, "--pool wants the pool map's file"},
        {{"host", "--pool", "p.map", "h:1"}, "unexpected argument \"h:1\""},
        {{"ping", "--pool", "p.map", "extra"}, "unexpected argument"},
        {{"host", "h:1", "--region", "eu"}, "--region chooses within a pool"},
        {{"join", "--pool", "p.map", "CODE", "--region", "eu"}, "unknown option \"--region\""},
        {{"ping", "--pool", "p.map", "--region", "eu"}, "unknown option \"--region\""},
    };
    for (const auto& c : cases) {
        // The message is the trace because the first row has no arguments, and front() on an empty
        // vector is undefined.
        SCOPED_TRACE(c.messageHas);
        auto got = parse(c.args);
        // Stops the test at the first row that is accepted, as there would be no error text to
        // read; the rows after it are then not tried.
        ASSERT_FALSE(got.ok());
        EXPECT_NE(got.error().text.find(c.messageHas), std::string::npos) << got.error().text;
    }
}

}  // namespace
}  // namespace quon::client
