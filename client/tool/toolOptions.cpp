/*
 * Turns the command line of quon-peer into a toolOptions value, supplies the help texts, and
 * handles a share code that arrives as arguments or as a line of input. parseToolOptions comes
 * first: it reports bad use as a failure and notes which arguments held the code.
 * wipeCodeArguments depends on those notes, and takeCodeLine serves the case where codeFromInput
 * was set. Nothing here prints, exits or reads input; the caller does that with the returned
 * values.
 */
#include "client/tool/toolOptions.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <sodium.h>

#include "quon/endpoint.h"
#include "quon/shareCode.h"

namespace quon::client {
namespace {

constexpr std::string_view generalUsage =
    "usage: quon-peer host HOST:PORT [--reliable] [--linger SECONDS] [--lossy] [--no-port-mapping]\n"
    "       quon-peer host --pool FILE [--region NAME] [--reliable] [--linger SECONDS] [--lossy] [--no-port-mapping]\n"
    "       quon-peer join HOST:PORT [CODE] [--direct] [--reliable] [--linger SECONDS] [--lossy] [--no-port-mapping]\n"
    "       quon-peer join --pool FILE [CODE] [--direct] [--reliable] [--linger SECONDS] [--lossy] [--no-port-mapping]\n"
    "       quon-peer ping HOST:PORT [-c COUNT] [-i INTERVAL] [-W TIMEOUT]\n"
    "       quon-peer ping --pool FILE [-c COUNT] [-i INTERVAL] [-W TIMEOUT]\n"
    "       quon-peer COMMAND --help\n"
    "       quon-peer --version\n"
    "\n"
    "A peer of a quon-relay server. host and join relay standard input to the\n"
    "partner, one datagram per line (with --reliable one reliable, ordered\n"
    "message per line), and write what the partner sends to standard output;\n"
    "status, statistics and errors go to standard error. Everything between\n"
    "the peers is encrypted with a key that only holders of the share code\n"
    "can agree on; the server sees none of it. With --pool FILE the server is\n"
    "one of the pool map's instances: the host's share code names it, and\n"
    "both sides must use the same map.\n";

// What host and join share, after their own options: how lines go, and the statistics.
constexpr std::string_view sessionUsage =
    "  --reliable        send each line as one reliable, ordered message (up to\n"
    "                    1 MiB; a longer line goes as several); at the end of\n"
    "                    input wait until the partner acknowledged every one\n"
    "                    (30 s at most, else exit 1), then linger. Without it\n"
    "                    each line is a datagram of up to 1163 bytes (a longer\n"
    "                    line goes in pieces), which may be lost\n"
    "  --linger SECONDS  after end of input (and, with --reliable, once all was\n"
    "                    acknowledged) keep receiving this long, then say bye\n"
    "                    and exit (default 2)\n"
    "  --lossy           exit 0 even when data frames from the partner were\n"
    "                    lost (they are reported at the end either way)\n"
    "  --no-port-mapping do not ask the local router for a port mapping. By\n"
    "                    default the peer asks it (NAT-PMP, then UPnP-IGD) in\n"
    "                    the background, offers the public address it maps as\n"
    "                    one more direct path, reports it on standard error\n"
    "                    and removes it at the end (not in the Windows build)\n"
    "\n"
    "Statistics (round trip, loss, messages and bytes each way, retransmissions,\n"
    "congestion window and send rate, what is queued) are printed on standard\n"
    "error at the end of the session and whenever the process gets SIGUSR1, or,\n"
    "when standard input is a terminal, Ctrl-\\ is pressed (as in ping; with\n"
    "piped input, send the process SIGUSR1; on Windows only at the end).\n";

// usageText puts sessionUsage after this text and after joinUsage, so the options both commands
// share are explained there. Their names still stand in the usage lines here and in generalUsage,
// which must change together with the parser.
constexpr std::string_view hostUsage =
    "usage: quon-peer host HOST:PORT [--reliable] [--linger SECONDS] [--lossy] [--no-port-mapping]\n"
    "       quon-peer host --pool FILE [--region NAME] [--reliable] [--linger SECONDS] [--lossy] [--no-port-mapping]\n"
    "\n"
    "Opens a session on the server and prints its share code on standard\n"
    "error: the server's six characters, a dash and a secret that never\n"
    "leaves this machine except to the partner, who proves it holds it\n"
    "without sending it. Once a partner has joined and proved it, each line\n"
    "of standard input goes to it as one message, and its messages are\n"
    "written to standard output. Guests with a wrong secret are refused and\n"
    "the host keeps waiting. Gives up when nobody joins within 120 s, or when\n"
    "the partner falls silent for 20 s; exits 0 when the partner leaves.\n"
    "\n"
    "  --pool FILE       host on one of the pool map's instances: the nearest\n"
    "                    region first, a full or silent instance passed over\n"
    "                    (20 s at most); the code begins with the instance\n"
    "  --region NAME     with --pool: host in this region of the map only\n";

constexpr std::string_view joinUsage =
    "usage: quon-peer join HOST:PORT [CODE] [--direct] [--reliable] [--linger SECONDS] [--lossy] [--no-port-mapping]\n"
    "       quon-peer join --pool FILE [CODE] [--direct] [--reliable] [--linger SECONDS] [--lossy] [--no-port-mapping]\n"
    "\n"
    "Joins the session with the share code CODE (case, spaces and dashes do\n"
    "not matter), proves the secret, then relays like host.\n"
    "\n"
    "Without CODE the code is the first line of standard input (its end of\n"
    "line and trailing blanks trimmed; asked for with \"share code: \" on a\n"
    "terminal), and the lines after it are the session's, as in\n"
    "{ echo \"$CODE\"; cat notes.txt; } | quon-peer join HOST:PORT. An empty\n"
    "first line, or input that ends before one, is bad use. A CODE given as\n"
    "an argument is wiped from the process's arguments once read, but ps run\n"
    "before that, shell history and audit logs of exec arguments may keep it;\n"
    "standard input avoids all of those.\n"
    "\n"
    "  --pool FILE       join on the pool map's instance that CODE names (the\n"
    "                    host's map)\n"
    "  --direct          relay-join: learn the partner's public address from\n"
    "                    the server and try to reach it directly (hole\n"
    "                    punching); stays on the relay when that fails, and\n"
    "                    tries again now and then. Switches are reported on\n"
    "                    standard error.\n";

// Shown without sessionUsage, because parseToolOptions refuses the session options for ping.
constexpr std::string_view pingUsage =
    "usage: quon-peer ping HOST:PORT [-c COUNT] [-i INTERVAL] [-W TIMEOUT]\n"
    "       quon-peer ping --pool FILE [-c COUNT] [-i INTERVAL] [-W TIMEOUT]\n"
    "\n"
    "Measures the round trip to the server with RPING, prints each answer and\n"
    "a summary, and exits 0 when at least one answer came, 1 otherwise.\n"
    "\n"
    "With --pool, pings every instance of the map and prints one line for\n"
    "each, in map order: its number, region, address and round trip, or\n"
    "\"no answer\". Requests are paced so that answers are not lost, and an\n"
    "instance that answered none is asked again, twice at most, before it\n"
    "counts as down. Exits 0 when every instance answered, 1 otherwise: a\n"
    "health check for the whole pool.\n"
    "\n"
    "  --pool FILE  ping every instance of this pool map\n"
    "  -c COUNT     requests to send (default 4; 1 to each instance of a pool)\n"
    "  -i INTERVAL  seconds between requests (default 1)\n"
    "  -W TIMEOUT   seconds to wait for each answer (default 2)\n";

// Accepts a decimal number of seconds from 0 to 86400 (one day) and returns whole milliseconds:
// "1.5" gives 1500. from_chars skips no leading blanks and takes no plus sign, so " 2" and "+2"
// are refused. The option's name is used only for the error text.
result<std::chrono::milliseconds> parseSeconds(std::string_view option, std::string_view text) {
    double value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end pointer must reach the end of the text, or "2s" would pass as 2. from_chars also
    // reads "inf" and "nan"; a NaN is neither below 0 nor above 86400, so the range test alone
    // would let it through.
    if (text.empty() || ec != std::errc{} || ptr != text.data() + text.size() || !std::isfinite(value) ||
        value < 0 || value > 86400) {
        return failure{std::string{option} + " wants seconds, got \"" + std::string{text} + "\""};
    }
    // Rounded, not cut: 0.0126 seconds become 13 ms, and anything under half a millisecond becomes
    // 0.
    return std::chrono::milliseconds(static_cast<long long>(std::llround(value * 1000)));
}

// The words of a share code, joined in one buffer reserved up front: a
// string that grew would free a copy of the secret unwiped.
// `at` holds the indices in args of the positional words.
void joinWords(toolOptions& o, const std::vector<std::string_view>& args, const std::vector<std::size_t>& at,
               std::size_t from) {
    // Words before `from` are skipped; that is how a leading HOST:PORT stays out of the code. The
    // rest are joined without blanks: "ACD 234 4F9A Q7KM" needs 3 + 3 + 4 + 4 = 14 characters.
    // With no words left the code stays empty.
    std::size_t total = 0;
    for (std::size_t i = from; i < at.size(); ++i) total += args[at[i]].size();
    o.code.reserve(total);
    for (std::size_t i = from; i < at.size(); ++i) {
        o.code.append(args[at[i]]);
        o.codeArguments.push_back(at[i]);
    }
}

}  // namespace

// Call this after the last use of the arguments: any string_view that points into these words
// reads zeros afterwards. The copy in o.code is not touched.
void wipeCodeArguments(const toolOptions& o, int argc, char** argv) noexcept {
    for (std::size_t i : o.codeArguments) {
        // args lacks the program name, so args[i] is argv[i + 1]. With argc 5, index 3 is the last
        // word, argv[4]; index 4 would reach the null pointer that ends argv, and is skipped.
        if (i + 1 >= static_cast<std::size_t>(argc)) continue;
        char* word = argv[i + 1];
        // sodium_memzero is used because a plain memset whose result is not read again may be
        // dropped by the optimizer. The length is taken while the word is still intact.
        sodium_memzero(word, std::strlen(word));
    }
}

// Returns nullopt when the line is acceptable and leaves it trimmed in place, ready to be used as
// the code. Only the end is trimmed; leading blanks stay for the code's own parser to judge.
std::optional<failure> takeCodeLine(std::string& line, bool ended, bool withPool) {
    if (ended) {
        return failure{"standard input ended before its first line, which should hold the share code (or give "
                       "the code as an argument)"};
    }
    // Taking CR as well as LF lets a line that ends in CR LF through. A line of nothing but blanks
    // shrinks to empty and is refused just below.
    while (!line.empty() && std::string_view{" \t\r\n"}.find(line.back()) != std::string_view::npos) {
        line.back() = '\0';
        line.pop_back();
    }
    if (line.empty()) return failure{"the first line of standard input is empty: it must hold the share code"};
    if (withPool) return std::nullopt;  // the map checks it
    // The parsed value is dropped, since only its validity matters here and the line keeps the
    // text as typed. The prefix on the error tells the user that the code came from input and not
    // from an argument.
    if (auto code = parseShareCode(line); !code.ok()) {
        return failure{"the share code on standard input: " + code.error().text};
    }
    return std::nullopt;
}

std::string versionText() { return std::string{"quon-peer "} + QUON_VERSION + "\n"; }

// A topic that is not one of the three commands gets the general text. This matters because
// parseToolOptions passes on the word after "help" unchecked, so "help nonsense" ends here too.
std::string usageText(std::string_view topic) {
    if (topic == "host") return std::string{hostUsage} + std::string{sessionUsage};
    if (topic == "join") return std::string{joinUsage} + std::string{sessionUsage};
    if (topic == "ping") return std::string{pingUsage};
    return std::string{generalUsage};
}

// Works in three steps: the first word picks the command, one loop reads options and collects the
// other words, and the checks that need the whole line follow. Options and words may therefore be
// mixed in any order. The first error found ends the parsing, and a repeated option keeps its last
// value.
result<toolOptions> parseToolOptions(const std::vector<std::string_view>& args) {
    toolOptions o;
    if (args.empty()) return failure{"missing command (host, join or ping)"};
    std::string_view command = args[0];
    if (command == "--help" || command == "-h" || command == "help") {
        // The command is left at its default, help, so setting the topic is enough.
        o.helpTopic = args.size() > 1 ? std::string{args[1]} : "";
        return o;
    }
    if (command == "--version") {
        o.command = toolCommand::version;
        return o;
    }
    if (command == "host") {
        o.command = toolCommand::host;
    } else if (command == "join") {
        o.command = toolCommand::join;
    } else if (command == "ping") {
        o.command = toolCommand::ping;
    } else {
        return failure{"unknown command \"" + std::string{command} + "\""};
    }

    std::vector<std::size_t> positional;  // indices in args
    bool countGiven = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string_view a = args[i];
        // ping's short options take their value attached too, as ping users type them: -c1, -W2.
        std::string_view attached;
        // "-c1" is split into "-c" and "1". A bare "-c" has only two characters, so it is left
        // alone and takes the next word as its value.
        if (o.command == toolCommand::ping && a.size() > 2 && a[0] == '-' && a[1] != '-' &&
            std::string_view{"ciW"}.find(a[1]) != std::string_view::npos) {
            attached = a.substr(2);
            a = a.substr(0, 2);
        }
        // Taking the next word advances the loop's own i, so the value is not seen again as an
        // option or a positional word; call this once per option at most. The next word is taken
        // whatever it looks like: "--pool --lossy" names a file called "--lossy".
        auto valueOf = [&](std::string_view name) -> result<std::string_view> {
            if (!attached.empty()) return attached;
            if (i + 1 >= args.size()) return failure{std::string{name} + " needs a value"};
            return args[++i];
        };
        // Help wins over whatever follows it, but not over an error before it: "host --bogus
        // --help" still fails on the unknown option.
        if (a == "--help" || a == "-h") {
            o.helpTopic = std::string{command};
            o.command = toolCommand::help;
            return o;
        }
        if (a == "--pool") {
            auto v = valueOf(a);
            if (!v.ok()) return v.error();
            // An empty name must be refused because o.pool.empty() later means that no pool was
            // given, and the same holds for the region.
            if (v.value().empty()) return failure{"--pool wants the pool map's file"};
            o.pool = std::string{v.value()};
        } else if (a == "--region" && o.command == toolCommand::host) {
            auto v = valueOf(a);
            if (!v.ok()) return v.error();
            if (v.value().empty()) return failure{"--region wants a region of the pool map"};
            o.region = std::string{v.value()};
        } else if (a == "--direct" && o.command == toolCommand::join) {
            o.direct = true;
        } else if (a == "--no-port-mapping" && o.command != toolCommand::ping) {
            o.portMapping = false;
        } else if (a == "--lossy" && o.command != toolCommand::ping) {
            o.lossy = true;
        } else if (a == "--reliable" && o.command != toolCommand::ping) {
            o.reliable = true;
        } else if (a == "--linger" && o.command != toolCommand::ping) {
            auto v = valueOf(a);
            if (!v.ok()) return v.error();
            auto s = parseSeconds(a, v.value());
            if (!s.ok()) return s.error();
            o.linger = s.value();
        } else if (a == "-c" && o.command == toolCommand::ping) {
            auto v = valueOf(a);
            if (!v.ok()) return v.error();
            int n = 0;
            auto [ptr, ec] = std::from_chars(v.value().data(), v.value().data() + v.value().size(), n);
            // The whole word must be a number: "1e3" stops at the "e" and is refused. A number too
            // large for int sets ec, so it does not slip through as the initial 0.
            if (ec != std::errc{} || ptr != v.value().data() + v.value().size() || n < 1 || n > 1000000) {
                return failure{"-c wants a count from 1 to 1000000, got \"" + std::string{v.value()} + "\""};
            }
            o.count = n;
            // Needed because "-c 4" equals the default: comparing the count with 4 could not tell
            // whether the user asked for it, and a pool would turn it into 1.
            countGiven = true;
        } else if ((a == "-i" || a == "-W") && o.command == toolCommand::ping) {
            auto v = valueOf(a);
            if (!v.ok()) return v.error();
            auto s = parseSeconds(a, v.value());
            if (!s.ok()) return s.error();
            // The test sees the rounded value, so 0.0096 seconds pass as 10 ms. Zero, which
            // --linger accepts, is refused for these two.
            if (s.value() < std::chrono::milliseconds(10)) {
                return failure{std::string{a} + " must be at least 0.01 seconds"};
            }
            (a == "-i" ? o.interval : o.timeout) = s.value();
        } else if (a.size() > 1 && a.front() == '-') {
            // An option that exists but belongs to another command ends here as well, such as
            // --direct for host. A lone "-" is not an option and counts as a positional word.
            return failure{"unknown option \"" + std::string{a} + "\" for " + std::string{command}};
        } else {
            // Indices are kept, not the words, because wipeCodeArguments must find the same places
            // in argv.
            positional.push_back(i);
        }
    }
    // Checked after the loop so that --region may come before --pool.
    if (!o.region.empty() && o.pool.empty()) return failure{"--region chooses within a pool: give --pool FILE"};
    if (!o.pool.empty()) {
        if (o.command == toolCommand::ping && !countGiven) o.count = 1;
        if (o.command != toolCommand::join) {
            if (!positional.empty()) {
                // With a pool the map supplies the server, so host and ping have no use for a
                // positional word.
                return failure{"unexpected argument \"" + std::string{args[positional[0]]} + "\""};
            }
            return o;
        }
        // Which instance the code names, and how long it is, the map says.
        o.codeFromInput = positional.empty();
        // Starts at 0: there is no HOST:PORT with a pool, so every positional word belongs to the
        // code.
        joinWords(o, args, positional, 0);
        return o;
    }
    if (positional.empty()) return failure{"missing HOST:PORT of the server"};
    o.server = std::string{args[positional[0]]};
    // Only the check is wanted here; o.server keeps HOST:PORT as typed.
    if (auto split = splitHostPort(o.server); !split.ok()) return split.error();
    if (o.command == toolCommand::join) {
        // Without one, the code comes on standard input's first line.
        o.codeFromInput = positional.size() < 2;
        // A code read aloud is often typed as several words: "ACD 234 4F9A Q7KM".
        joinWords(o, args, positional, 1);
        // An empty code must not reach the check below, which would refuse it; takeCodeLine checks
        // the one that comes from input.
        if (o.codeFromInput) return o;
        if (auto code = parseShareCode(o.code); !code.ok()) return code.error();
    } else if (positional.size() > 1) {
        return failure{"unexpected argument \"" + std::string{args[positional[1]]} + "\""};
    }
    return o;
}

}  // namespace quon::client
