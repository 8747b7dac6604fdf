// quon-relay-stats: how busy each quon-relay instance is, read from the
// relay.stats file each keeps in its working directory.

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "stats/statsReader.h"

namespace {

// Printed whole to standard output for --help, and to standard error with exit status 2 when
// parsing fails.
constexpr const char* usage =
    "usage: quon-relay-stats [-i SECONDS [-n COUNT]] [--json | --prometheus [--output FILE]]\n"
    "                        [--instances-dir DIR] [DIR | PORT ...]\n"
    "One line per instance: live sessions, datagrams per second (since the start, then\n"
    "over each interval of -i), refusals, errors and uptime. A PORT names DIR/PORT of\n"
    "--instances-dir (default /var/log/quon-relay); with no DIR or PORT, every instance there.\n"
    "QUON_RELAY_REGION=NAME in the environment adds region=\"NAME\" to every Prometheus series.\n";

void writeOut(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }
void complain(const std::string& text) { std::fprintf(stderr, "quon-relay-stats: %s\n", text.c_str()); }

// An empty text is not a number, and a sign or a slash makes it a path, so a relative directory
// with an all-digit name can still be given as ./29000.
bool allDigits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

enum class outputFormat { table, json, prometheus };

// Targets stay exactly as typed here. They are joined with instancesDirectory only after parsing,
// so --instances-dir works on either side of a PORT.
struct options {
    std::optional<double> interval;
    std::optional<long> count;
    outputFormat format = outputFormat::table;
    std::optional<std::string> output;
    std::string instancesDirectory = quon::defaultInstancesDirectory;
    std::vector<std::string> targets;
};

// Returns nothing after it has already complained about the argument at fault, so the caller adds
// only the usage text. An option given twice keeps its last value.
std::optional<options> parse(int argc, char** argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Takes the argument after the current option and advances i past it, so the loop does not
        // read the value again as a target. The view points into argv, which outlives the parsing.
        auto value = [&]() -> std::optional<std::string_view> {
            if (i + 1 >= argc) {
                complain(std::string{arg} + " needs a value");
                return std::nullopt;
            }
            return std::string_view{argv[++i]};
        };
        if (arg == "-i" || arg == "--interval") {
            auto text = value();
            if (!text) return std::nullopt;
            double seconds = 0;
            auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), seconds);
            // The end check rejects trailing text such as "5s". Writing !(seconds > 0) instead of
            // seconds <= 0 also rejects NaN, for which every ordered comparison is false, and the
            // upper bound of one day stops infinity.
            if (error != std::errc{} || end != text->data() + text->size() || !(seconds > 0) || seconds > 86400) {
                complain("the interval is a number of seconds above 0");
                return std::nullopt;
            }
            o.interval = seconds;
        } else if (arg == "-n" || arg == "--count") {
            auto text = value();
            if (!text) return std::nullopt;
            long count = 0;
            auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), count);
            if (error != std::errc{} || end != text->data() + text->size() || count < 1) {
                complain("the count is a whole number above 0");
                return std::nullopt;
            }
            o.count = count;
        } else if (arg == "--json") {
            o.format = outputFormat::json;
        } else if (arg == "--prometheus") {
            o.format = outputFormat::prometheus;
        } else if (arg == "-o" || arg == "--output") {
            auto text = value();
            if (!text) return std::nullopt;
            o.output = std::string{*text};
        } else if (arg == "--instances-dir") {
            auto text = value();
            if (!text) return std::nullopt;
            o.instancesDirectory = std::string{*text};
        } else if (arg == "-h" || arg == "--help") {
            writeOut(usage);
            std::exit(0);
        } else if (arg.size() > 1 && arg[0] == '-') {
            complain("unknown option " + std::string{arg});
            return std::nullopt;
        } else {
            o.targets.emplace_back(arg);
        }
    }
    // Checked after the loop, so that -n may come before -i. The report loop relies on it: a count
    // without an interval would have no time to sleep.
    if (o.count && !o.interval) {
        complain("-n needs -i");
        return std::nullopt;
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quon;
    auto parsed = parse(argc, argv);
    if (!parsed) {
        std::fputs(usage, stderr);
        return 2;
    }
    const options& o = *parsed;
    prometheusHost host{QUON_RELAY_VERSION, "", 0};
    // Set once per host (the stats unit reads /etc/default/quon-relay-stats);
    // a bad one is refused rather than written where every query would miss it.
    if (const char* region = std::getenv("QUON_RELAY_REGION"); region != nullptr && *region != '\0') {
        if (auto bad = checkRegion(region)) {
            complain("QUON_RELAY_REGION: " + bad->text);
            return 2;
        }
        host.region = region;
    }

    std::vector<std::string> directories;
    // The directory is scanned once, before the first report: an instance that appears during a
    // run with -i is not picked up until the next start.
    bool scanned = o.targets.empty();
    if (scanned) {
        directories = instanceDirectories(o.instancesDirectory);
        // A host without instances still gets its textfile (the host series only): their metrics go.
        if (directories.empty() && o.format != outputFormat::prometheus) {
            complain("no quon-relay statistics under " + o.instancesDirectory);
            return 1;
        }
    }
    // An all-digit target is a port: with the default base, 29000 becomes
    // /var/log/quon-relay/29000. Anything else is used as a path unchanged.
    for (const auto& target : o.targets)
        directories.push_back(allDigits(target) ? o.instancesDirectory + "/" + target : target);

    // Becomes 1 when any instance cannot be read in any report and stays so, while the others are
    // still reported.
    int status = 0;
    // Runs parallel to directories, one entry each, holding the last good reading that the next
    // rates are measured from.
    std::vector<std::optional<instanceStats>> previous(directories.size());
    // Without -n the condition is never false: a single report then ends by the break at the
    // bottom, and -i alone runs until the process is stopped. With -i 5 -n 3 there are three
    // reports and two sleeps.
    for (long report = 0; !o.count || report < *o.count; ++report) {
        if (report > 0) std::this_thread::sleep_for(std::chrono::duration<double>(*o.interval));
        // Filled together with perSecond, so the two share an index. A failed instance is in
        // neither, so that index may differ from the one in directories.
        std::vector<instanceStats> read;
        std::vector<rates> perSecond;
        for (std::size_t i = 0; i < directories.size(); ++i) {
            auto one = readInstance(directories[i]);
            if (!one.ok()) {
                complain(one.error().text);
                status = 1;
                // Forgetting the old reading makes the next successful one count from the server's
                // start, not across the gap.
                previous[i].reset();
                continue;
            }
            perSecond.push_back(ratesOf(one.value(), previous[i] ? &*previous[i] : nullptr));
            previous[i] = one.value();
            read.push_back(one.value());
        }
        std::string text;
        switch (o.format) {
            case outputFormat::table:
                if (report == 0) text = tableHeader();
                for (std::size_t i = 0; i < read.size(); ++i) text += tableLine(read[i], perSecond[i]);
                break;
            case outputFormat::json: text = jsonOf(read, perSecond); break;
            case outputFormat::prometheus:
                // Taken again for each report, after the instances were read, so the timestamp
                // moves on under -i.
                host.readAt = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
                text = prometheusOf(read, host);
                break;
        }
        if (o.output) {
            // A failed replacement ends the program even under -i, unlike an unreadable instance,
            // which only sets the status.
            if (auto failed = replaceFile(*o.output, text)) {
                complain(failed->text);
                return 1;
            }
        } else {
            writeOut(text);
            // Standard output to a pipe or file is buffered in full, so without the flush a
            // consumer would wait many intervals for its first report.
            std::fflush(stdout);
        }
        if (!o.interval) break;
    }
    return status;
}
