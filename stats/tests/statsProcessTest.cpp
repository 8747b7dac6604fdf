// The real server and the real reader over loopback; promtool and Debian's
// prometheus-node-exporter where they are installed.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/serverProcess.h"

namespace quon::testing {
namespace {

// Runs quon-relay-stats in a directory of its own and waits for it.
processOutcome runStats(std::vector<std::string> arguments) {
    // Declared before the tool, so it is destroyed after it and the process never loses its
    // working directory.
    scratchDir where;
    launchOptions options;
    options.binary = QUON_RELAY_STATS_BINARY;
    serverProcess tool{std::move(arguments), where.path(), options};
    // The outcome is taken first, within ten seconds; the kill after it keeps a tool that hangs
    // from outliving the call.
    auto outcome = tool.wait(10s);
    tool.kill();
    return outcome;
}

// The number after "name": inside the object "section" (or at the top with "").
long long jsonNumber(const std::string& json, const std::string& section, const std::string& name) {
    // A text search, not a parser: it takes the first match after the section's opening brace and
    // does not stop at the closing one. In an array of several instances it therefore reads the
    // first that matches. A missing section or name gives -1.
    std::size_t from = section.empty() ? 0 : json.find("\"" + section + "\":{");
    if (from == std::string::npos) return -1;
    auto at = json.find("\"" + name + "\":", from);
    if (at == std::string::npos) return -1;
    // Skips the name, its two quotes and the colon: for "port" that is 4 + 3 = 7 characters from
    // the opening quote. A value that is no number, such as true, reads as 0.
    return std::strtoll(json.c_str() + at + name.size() + 3, nullptr, 10);
}

// A host and a guest joined through the server, and some traffic.
struct traffic {
    // Sends a fixed script whose totals the tests rely on. The code must arrive before the guest
    // can join, and a reply that never comes leaves an empty string or a lower count for the
    // caller to assert on.
    explicit traffic(int port) {
        host.send("host", port);
        code = host.receive().value_or("");
        guest.send("join " + code, port);
        joinAnswer = guest.receive().value_or("");
        // Waits for one datagram before sending the next, so arrived counts deliveries one by one:
        // 5 of 10 bytes to the guest, then 3 of 3 bytes to the host.
        for (int i = 0; i < 5; ++i) {
            host.send("0123456789", port);  // 10 bytes each
            if (guest.receive()) ++arrived;
        }
        for (int i = 0; i < 3; ++i) {
            guest.send("abc", port);
            if (host.receive()) ++arrived;
        }
        stranger.send("nobody knows me", port);
        stranger.send("join NOSUCH", port);
        stranger.receive();  // NOKEY: by now the server has handled all of the above
    }
    // The guest alone is given AF_INET6, so its join and its payload go through an IPv6 socket.
    udpPeer host, guest{AF_INET6}, stranger;
    std::string code, joinAnswer;
    int arrived = 0;
};

// Compares the reader's JSON and its table with the known totals of one traffic script, while the
// server is still running.
TEST(statsProcess, theReaderShowsTheSessionsAndCountsOfARealServer) {
    runningServer server;
    traffic t{server.port};
    ASSERT_EQ(t.joinAnswer, "START");
    ASSERT_EQ(t.arrived, 8);

    auto json = runStats({"--json", server->dir.string()});
    ASSERT_EQ(json.status, 0) << json.err;
    const auto& j = json.out;
    EXPECT_EQ(jsonNumber(j, "", "port"), server.port) << j;
    EXPECT_NE(j.find("\"running\":true"), std::string::npos) << j;
    EXPECT_EQ(jsonNumber(j, "", "sessions_live"), 1) << j;
    EXPECT_EQ(jsonNumber(j, "", "sessions_max"), 8) << j;
    EXPECT_EQ(jsonNumber(j, "datagrams", "forwarded"), 8) << j;
    // 50 bytes to the guest and 9 to the host make 59; the stranger's payload was dropped and must
    // not appear here.
    EXPECT_EQ(jsonNumber(j, "bytes", "forwarded"), 5 * 10 + 3 * 3) << j;
    EXPECT_EQ(jsonNumber(j, "dropped", "no_session"), 1) << j;
    EXPECT_EQ(jsonNumber(j, "requests", "host"), 1) << j;
    // The guest's join and the stranger's for NOSUCH; the refused one counts as a request too.
    EXPECT_EQ(jsonNumber(j, "requests", "join"), 2) << j;
    EXPECT_EQ(jsonNumber(j, "refusals", "nokey"), 1) << j;
    // How many probes it took to see the server up varies from run to run, so the totals below are
    // stated relative to this number.
    auto pings = jsonNumber(j, "requests", "rping");  // the start-up probes
    EXPECT_GE(pings, 1) << j;
    EXPECT_EQ(jsonNumber(j, "datagrams", "answered"), pings + 3) << j;  // the code, START, NOKEY
    // Besides the pings: 3 requests (host and two joins), 8 forwarded payloads and the stranger's
    // 1 dropped payload.
    EXPECT_EQ(jsonNumber(j, "datagrams", "received"), pings + 3 + 8 + 1) << j;
    EXPECT_EQ(jsonNumber(j, "log", "lines"), 4) << j;  // Listening, P1, P2, no host

    auto table = runStats({server->dir.string()});
    ASSERT_EQ(table.status, 0) << table.err;
    // rfind from position 0 matches at the very start or not at all, so the header must come
    // first.
    EXPECT_EQ(table.out.rfind("PORT", 0), 0u) << table.out;
    EXPECT_NE(table.out.find("\n" + std::to_string(server.port) + " "), std::string::npos) << table.out;
    // One live session of at most eight.
    EXPECT_NE(table.out.find(" 1/8 "), std::string::npos) << table.out;
}

// Covers the ways to choose instances without naming their directories: all below a base, or one
// by its port.
TEST(statsProcess, everyInstanceUnderTheInstancesDirectoryAndByPort) {
    scratchDir base;
    fs::create_directories(base.path() / "a");
    fs::create_directories(base.path() / "b");
    fs::create_directories(base.path() / "old");  // an instance without statistics: skipped
    runningServer first{base.path() / "a"}, second{base.path() / "b"};
    traffic t{second.port};

    // Two reports, 0.2 s apart, from one run of the tool.
    auto all = runStats({"--instances-dir", base.path().string(), "-i", "0.2", "-n", "2"});
    ASSERT_EQ(all.status, 0) << all.err;
    // A header, then a line per instance in each of two reports.
    for (int port : {first.port, second.port}) {
        // The newline and the space pin the port to the first column as a whole number, so 4500
        // cannot match inside 45001.
        auto line = "\n" + std::to_string(port) + " ";
        auto at = all.out.find(line);
        ASSERT_NE(at, std::string::npos) << all.out;
        EXPECT_NE(all.out.find(line, at + 1), std::string::npos) << all.out;
    }
    // Starts at 1 to step over the header at position 0; another match would mean that the second
    // report repeated it.
    EXPECT_EQ(all.out.find("PORT", 1), std::string::npos) << "one header: " << all.out;

    // A bare port argument is looked up as a directory of that name below the base, so the link
    // gives the second server such a name.
    fs::create_directory_symlink(second->dir, base.path() / std::to_string(second.port));
    auto byPort = runStats({"--instances-dir", base.path().string(), "--json", std::to_string(second.port)});
    ASSERT_EQ(byPort.status, 0) << byPort.err;
    EXPECT_EQ(jsonNumber(byPort.out, "", "port"), second.port);
    EXPECT_EQ(jsonNumber(byPort.out, "", "sessions_live"), 1);

    // "old" itself holds no instance directories; finding nothing is an error with status 1, not
    // an empty report.
    auto none = runStats({"--instances-dir", (base.path() / "old").string()});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("no quon-relay statistics under"), std::string::npos) << none.err;
}

TEST(statsProcess, aDirectoryWithoutStatisticsOrWithAnotherVersionExitsWithOne) {
    scratchDir empty, other;
    {
        // Closed at the end of the inner scope, so the bytes are in the file before the reader
        // opens it.
        std::ofstream out{other.path() / "relay.stats", std::ios::binary};
        // These four words are the whole file, shorter than a full block; the reader must still
        // name the version and not merely reject the size.
        std::uint64_t header[4] = {0x5441'5453'4e4f'5551, 99, 32, 8};  // "QUONSTAT", version 99
        out.write(reinterpret_cast<const char*>(header), sizeof header);
    }
    struct {
        const char* name;
        fs::path dir;
        const char* says;
    } cases[] = {
        {"no file", empty.path(), "no statistics here"},
        {"another version", other.path(), "layout version 99"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = runStats({c.dir.string()});
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
}

// Statistics are optional to the server: losing them costs one log line, and requests are answered
// as usual.
TEST(statsProcess, aServerThatCannotMakeTheFileServesAndSaysSoOnce) {
    scratchDir dir;
    // A directory under the file's name makes publishing fail, whatever rights the test runs with.
    fs::create_directory(dir.path() / "relay.stats");
    runningServer server{dir.path()};
    udpPeer peer;
    peer.send("RPING again", server.port);
    EXPECT_EQ(peer.receive(), "RPONG again");
    peer.send("host", server.port);
    EXPECT_TRUE(peer.receive().has_value());
    // Waits for the line of a later request, so the log read next also covers what the server
    // wrote after start-up.
    ASSERT_TRUE(server->waitForLog("assigned to P1"));
    auto log = server->logText();
    auto at = log.find("statistics unavailable: ");
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find("statistics unavailable: ", at + 1), std::string::npos) << log;
    // Also fails when "Listening on" is missing, since npos is greater than any position found.
    EXPECT_LT(log.find("Listening on"), at) << "Listening on stays the first line";
}

// A second server in the same directory serves, says once that the file is
// the first one's, and leaves it to the first; the first's stop shows.
TEST(statsProcess, aSecondServerInTheSameDirectoryLeavesTheFileToTheFirst) {
    scratchDir dir;
    // The order decides who owns the file: the first server has to hold it before the second one
    // starts.
    runningServer first{dir.path()};
    runningServer second{dir.path()};
    udpPeer peer;
    peer.send("RPING second", second.port);
    EXPECT_EQ(peer.receive(), "RPONG second");

    auto json = runStats({"--json", dir.path().string()});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(jsonNumber(json.out, "", "port"), first.port) << json.out;
    EXPECT_EQ(jsonNumber(json.out, "", "pid"), first->pid) << json.out;
    EXPECT_NE(json.out.find("\"running\":true"), std::string::npos) << json.out;
    // Both servers log in the shared directory, so the second one's message is found through the
    // first.
    auto log = first->logText();
    // The pid and the line end are part of the match, so the message must name the first server
    // exactly.
    std::string line = "statistics unavailable: relay.stats belongs to the running server with pid " +
                       std::to_string(first->pid) + "\n";
    auto at = log.find(line);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find("statistics unavailable: ", at + 1), std::string::npos) << log;

    // Stopping releases the lock but keeps the file, so the reader still succeeds and reports
    // running as false.
    first.stop();
    json = runStats({"--json", dir.path().string()});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.out.find("\"running\":false"), std::string::npos) << json.out;
}

// The first of the two paths that is executable, or an empty string, on which the caller skips its
// test.
std::string promtool() {
    for (const char* path : {"/usr/bin/promtool", "/usr/local/bin/promtool"})
        if (::access(path, X_OK) == 0) return path;
    return "";
}

TEST(statsProcess, thePrometheusTextPassesPromtool) {
    auto checker = promtool();
    if (checker.empty()) GTEST_SKIP() << "promtool is missing (Debian package prometheus)";
    // Two servers give the metric families more than one series; traffic goes to the first, so the
    // second must show 0 live sessions.
    runningServer a, b;
    traffic t{a.port};
    scratchDir out;
    auto file = out.path() / "quon-relay.prom";
    auto run = runStats({"--prometheus", "--output", file.string(), a->dir.string(), b->dir.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    auto text = readFile(file);
    EXPECT_NE(text.find("quon_relay_datagrams_forwarded_total{port=\"" + std::to_string(a.port) + "\"} 8\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("quon_relay_sessions_live{port=\"" + std::to_string(b.port) + "\"} 0\n"), std::string::npos);
    auto report = out.path() / "promtool.txt";
    // The quotes keep the shell from splitting the paths, and 2>&1 brings warnings and errors into
    // the same report.
    auto command = checker + " check metrics < '" + file.string() + "' > '" + report.string() + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << readFile(report) << text;
    // Stricter than the exit status: any remark on names or help texts fails the test as well.
    EXPECT_EQ(readFile(report), "") << "promtool has remarks";
}

// The region comes from the environment. An empty value means no label at all, and a name with a
// space is refused with status 2, unlike the 1 for missing statistics.
TEST(statsProcess, theHostsRegionLabelsTheSeriesAndABadOneIsRefused) {
    runningServer server;
    struct {
        std::string region;
        int status;
        std::string expected;
    } cases[] = {
        {"eu-west", 0, "quon_relay_up{port=\"" + std::to_string(server.port) + "\",region=\"eu-west\"} 1\n"},
        {"", 0, "quon_relay_up{port=\"" + std::to_string(server.port) + "\"} 1\n"},
        {"eu west", 2, "QUON_RELAY_REGION: the region \"eu west\" is not a region name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.region);
        scratchDir where;
        launchOptions options;
        options.binary = QUON_RELAY_STATS_BINARY;
        // Starts the tool through env, which sets the variable for that process alone; runStats
        // offers no such prefix.
        options.prefix = {"env", "QUON_RELAY_REGION=" + c.region};
        serverProcess tool{{"--prometheus", server->dir.string()}, where.path(), options};
        auto run = tool.wait(10s);
        tool.kill();
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE((c.status == 0 ? run.out : run.err).find(c.expected), std::string::npos) << run.out << run.err;
        if (c.status == 0) {
            // The match stops before the closing brace because a region label may follow the
            // version.
            EXPECT_NE(run.out.find("quon_relay_build_info{version=\"" QUON_RELAY_VERSION "\""), std::string::npos)
                << run.out;
        }
    }
}

// GET path over HTTP/1.0 from 127.0.0.1:port; empty when nothing answers.
std::string httpGet(int port, const std::string& path) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Two seconds for a single receive, so a peer that accepts and then stays silent cannot hang
    // the test.
    timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    std::string response;
    // A refused connection leaves the response empty, which the caller takes as "not up yet" and
    // tries again.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char chunk[65536];
        // With HTTP/1.0 the server closes the connection after its answer, so the end of the
        // stream ends the body and no length needs parsing. The bound stops an endless stream.
        for (int reads = 0; reads < 10000; ++reads) {
            auto n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            response.append(chunk, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return response;
}

// Takes the metrics the whole way: written to a .prom file by the tool, picked up by the
// exporter's textfile collector and fetched over HTTP.
TEST(statsProcess, nodeExporterServesTheWrittenMetrics) {
    const std::string exporter = "/usr/bin/prometheus-node-exporter";
    if (::access(exporter.c_str(), X_OK) != 0)
        GTEST_SKIP() << "prometheus-node-exporter is missing (Debian package prometheus-node-exporter)";
    runningServer server;
    traffic t{server.port};
    scratchDir textfiles;
    auto run = runStats({"--prometheus", "--output", (textfiles.path() / "quon-relay.prom").string(),
                         server->dir.string()});
    ASSERT_EQ(run.status, 0) << run.err;

    scratchDir home;
    std::string metrics;
    // Another process may take the port between finding it free and the exporter binding it, so up
    // to three attempts use a new one.
    for (int attempt = 0; attempt < 3 && metrics.empty(); ++attempt) {
        int port = freeTcpPort().value();
        launchOptions options;
        options.binary = exporter;
        serverProcess node{{"--web.listen-address=127.0.0.1:" + std::to_string(port), "--collector.disable-defaults",
                            "--collector.textfile", "--collector.textfile.directory=" + textfiles.path().string()},
                           home.path(), options};
        // Polls about 100 times with 50 ms between, some 5 s, and gives up early if the exporter
        // has exited.
        for (int i = 0; i < 100 && metrics.empty() && node.running(); ++i) {
            metrics = httpGet(port, "/metrics");
            if (metrics.empty()) std::this_thread::sleep_for(50ms);
        }
        node.kill();
    }
    ASSERT_FALSE(metrics.empty()) << "the node exporter did not answer";
    auto label = "{port=\"" + std::to_string(server.port) + "\"} ";
    // The newlines around a sample demand the full line, so a value of 8 cannot pass for 80; 59 is
    // 5 * 10 + 3 * 3 bytes.
    for (const std::string& sample :
         {"quon_relay_datagrams_forwarded_total" + label + "8", "quon_relay_sessions_live" + label + "1",
          "quon_relay_up" + label + "1", "quon_relay_forwarded_bytes_total" + label + "59"})
        EXPECT_NE(metrics.find("\n" + sample + "\n"), std::string::npos) << sample << "\n" << metrics;
    // The collector's own verdict: 0 means that it could read and parse the file.
    EXPECT_NE(metrics.find("node_textfile_scrape_error 0"), std::string::npos) << metrics;
}

}  // namespace
}  // namespace quon::testing
