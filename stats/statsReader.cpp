/*
 * Reads relay statistics files and turns them into table, JSON or Prometheus text. Each reading
 * maps one file, checks its header, copies the block and stamps the copy with the current clocks
 * and whether the writer still holds its lock; the rates and the reports then work on that copy
 * alone, not on the live file. Two copies from the same server run give rates over the time
 * between them, a single one gives the average since the start. The table and JSON reports take
 * the rates beside the readings, matched by position. Failures are returned with their text and
 * left to the caller to print.
 */
#include "stats/statsReader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>

namespace quon {

namespace {

std::int64_t clockNanoseconds(clockid_t id) {
    timespec now;
    ::clock_gettime(id, &now);
    // Widened before the multiplication, which would overflow where time_t has 32 bits.
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// Reads errno as the last failed call left it, so it has to run before any cleanup such as close,
// which may overwrite it.
std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// Start times a server can have written: from 1970 to the end of year 9999,
// so that the uptime's subtraction cannot overflow.
constexpr std::int64_t latestStart = 253'402'300'799;

// For short pieces only: snprintf returns the length it wanted, so a 300-character result is cut
// to the 255 that fit beside the terminator, and an encoding error (a negative length) gives an
// empty string. Texts of open length, such as a directory or a region, are appended outside it.
std::string format(const char* pattern, auto... values) {
    char text[256];
    int length = std::snprintf(text, sizeof text, pattern, values...);
    return std::string(text, static_cast<std::size_t>(std::clamp(length, 0, static_cast<int>(sizeof text) - 1)));
}

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            out += format("\\u%04x", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Shows the two or three largest units and drops the rest: 93784 seconds give 1d02h03m, 3725 give
// 1h02m and 65 give 1m05s. A negative span, as after the wall clock was set back, shows as 0m00s.
std::string duration(std::int64_t seconds) {
    if (seconds < 0) seconds = 0;
    auto days = seconds / 86400, hours = seconds / 3600 % 24, minutes = seconds / 60 % 60;
    if (days > 0) return format("%" PRId64 "d%02" PRId64 "h%02" PRId64 "m", days, hours, minutes);
    if (hours > 0) return format("%" PRId64 "h%02" PRId64 "m", hours, minutes);
    return format("%" PRId64 "m%02" PRId64 "s", minutes, seconds % 60);
}

}  // namespace

// Gives a consistent reading or a failure, never a partly filled one. The descriptor is closed on
// each path, and once the mapping exists all header checks run through to a single munmap.
result<instanceStats> readInstance(const std::string& directory) {
    std::string path = directory + "/" + statsFileName;
    // Without blocking, so that a FIFO of that name cannot hold the reader (or
    // a scan of every instance) forever; the server never makes a link, and
    // following one could open a device.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) return failure{directory + ": no statistics here (no " + statsFileName + ")"};
        if (errno == ELOOP) return failure{path + ": not a quon-relay statistics file (a symbolic link)"};
        return failure{systemError(path)};
    }
    struct stat info;
    if (::fstat(fd, &info) != 0) {
        // The text is made before close, which may change errno.
        auto why = systemError(path);
        ::close(fd);
        return failure{why};
    }
    auto size = static_cast<std::size_t>(info.st_size);
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return failure{path + ": not a quon-relay statistics file (not a regular file)"};
    }
    // The header checks below read the first three words, so at least 24 bytes must be there
    // before the file is mapped. This also keeps an empty file from mmap, which refuses a length
    // of zero.
    if (size < 3 * sizeof(std::uint64_t)) {
        ::close(fd);
        return failure{path + ": not a quon-relay statistics file (too short)"};
    }
    // Shared, so that the loads see what the server stores while it runs. The mapping outlives the
    // descriptor, which is needed after this only for the lock query.
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    // Whether the server that wrote it still runs: it holds the file's lock.
    bool running = statsWriterLock(fd) == F_WRLCK;
    ::close(fd);
    if (mapped == MAP_FAILED) return failure{systemError("map " + path)};

    // Word by word, each loaded whole: the server may be storing into any of them.
    const auto* words = static_cast<const std::uint64_t*>(mapped);
    // Relaxed order is enough because each word stands for itself: two counters in one reading may
    // be a few datagrams apart, but neither is torn. The mapping starts on a page boundary, so
    // every word is aligned.
    auto word = [&](std::size_t i) { return __atomic_load_n(&words[i], __ATOMIC_RELAXED); };
    // Noted instead of returned at once, so that the mapping is released first. The checks go from
    // magic to version to size, since the later words mean nothing until the earlier ones match.
    std::optional<failure> wrong;
    if (word(0) != statsMagic) {
        wrong = failure{path + ": not a quon-relay statistics file"};
    } else if (word(1) != statsVersion) {
        wrong = failure{path + ": statistics layout version " + std::to_string(word(1)) +
                        "; this quon-relay-stats reads version " + std::to_string(statsVersion)};
    } else if (word(2) != sizeof(statsBlock) || size < sizeof(statsBlock)) {
        wrong = failure{path + ": damaged statistics file (size " + std::to_string(size) + ", header says " +
                        std::to_string(word(2)) + ", version 1 has " + std::to_string(sizeof(statsBlock)) + ")"};
    }
    instanceStats read{};
    if (!wrong) {
        // Loaded into an array of words first, because a memcpy straight from the mapping would
        // not promise to load each word whole. The second copy is private memory, and the block is
        // trivially copyable.
        std::uint64_t copy[statsWords];
        for (std::size_t i = 0; i < statsWords; ++i) copy[i] = word(i);
        std::memcpy(&read.block, copy, sizeof read.block);
    }
    ::munmap(mapped, size);
    if (!wrong && (read.block.startedAt < 0 || read.block.startedAt > latestStart))
        wrong = failure{path + ": damaged statistics file (start time " + std::to_string(read.block.startedAt) + ")"};
    // The first return after munmap, so nothing read from the mapping is used beyond this point
    // except through the copy.
    if (wrong) return *wrong;

    read.directory = directory;
    // The same coarse clock the server reads, with the origin of slotExpiry, so the two compare
    // directly. It is read after the copy, and the difference between two readings also gives the
    // interval for the rates.
    read.monotonicNow = clockNanoseconds(CLOCK_MONOTONIC_COARSE);
    read.wallNow = clockNanoseconds(CLOCK_REALTIME) / 1'000'000'000;
    // A lock query that failed counts as not running, the same as no lock at all.
    read.running = running;
    return read;
}

// Lists the entries of base that hold a statistics file, ordered by port. The calls that report
// through error do not throw for a missing or unreadable base, which simply gives an empty list.
std::vector<std::string> instanceDirectories(const std::string& base) {
    std::vector<std::pair<std::int64_t, std::string>> found;
    std::error_code error;
    for (std::filesystem::directory_iterator each{base, error}, end; !error && each != end; each.increment(error)) {
        auto path = each->path();
        // Tests presence only; whether the file is a readable block is left to readInstance, which
        // can say what is wrong with it.
        if (!std::filesystem::exists(path / statsFileName, error)) continue;
        auto name = path.filename().string();
        std::int64_t port = 0;
        auto [end_, parsed] = std::from_chars(name.data(), name.data() + name.size(), port);
        // A name that is not wholly a number, or too large for one, sorts last by its path.
        // Numbers compare as numbers, so 9000 comes before 10000, which a comparison of texts
        // would turn round.
        found.emplace_back(parsed == std::errc{} && end_ == name.data() + name.size() ? port : INT64_MAX,
                           path.string());
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> directories;
    for (auto& [port, path] : found) directories.push_back(std::move(path));
    return directories;
}

// Counters start again with each server run, so an earlier reading is used only if pid and start
// time agree and the received count has not gone back. Otherwise the totals are divided by the
// uptime. For example, 1000 and then 1500 datagrams received, two seconds apart in one run, give
// 250 per second.
rates ratesOf(const instanceStats& now, const instanceStats* earlier) {
    bool sameRun = earlier != nullptr && earlier->block.pid == now.block.pid &&
                   earlier->block.startedAt == now.block.startedAt &&
                   earlier->block.datagramsReceived <= now.block.datagramsReceived;
    double seconds;
    std::uint64_t received = now.block.datagramsReceived, forwarded = now.block.datagramsForwarded;
    if (sameRun) {
        seconds = static_cast<double>(now.monotonicNow - earlier->monotonicNow) / 1e9;
        received -= earlier->block.datagramsReceived;
        forwarded -= earlier->block.datagramsForwarded;
    } else {
        seconds = static_cast<double>(now.uptimeSeconds());
    }
    // Two readings within one tick of the coarse clock, or a server started this very second,
    // leave no time to divide by.
    if (seconds <= 0) return {0, 0};
    return {static_cast<double>(received) / seconds, static_cast<double>(forwarded) / seconds};
}

std::string tableHeader() {
    // The widths match those in tableLine and have to change together with them.
    return format("%-6s %8s %10s %10s %8s %7s %9s\n", "PORT", "SESSIONS", "RECV/S", "FWD/S", "REFUSED", "ERRORS",
                  "UPTIME");
}

std::string tableLine(const instanceStats& s, const rates& r) {
    auto sessions = std::to_string(s.sessionsLive()) + "/" + std::to_string(s.block.sessionSlots);
    // The string from duration lives until the end of the whole return expression, so its c_str is
    // still valid while format copies it. A stopped instance has no uptime to show, since its
    // start time says nothing about when it ended.
    return format("%-6" PRId64 " %8s %10.1f %10.1f %8" PRIu64 " %7" PRIu64 " %9s\n", s.block.port, sessions.c_str(),
                  r.received, r.forwarded, s.refusals(), s.errors(),
                  s.running ? duration(s.uptimeSeconds()).c_str() : "stopped");
}

// One array for all instances, which is [] when none could be read. r must have an entry for each
// element of all, at the same index.
std::string jsonOf(const std::vector<instanceStats>& all, const std::vector<rates>& r) {
    std::string out = "[";
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& s = all[i];
        const auto& b = s.block;
        // Writes no comma itself: the calls below add the separators and braces, so a new field
        // needs its own. Integers go through to_string and keep all their digits, with no detour
        // through double.
        auto field = [&](const char* name, auto value) {
            out += jsonString(name) + ":" + std::to_string(value);
        };
        if (i > 0) out += ",";
        // Appended directly, because a long path would be cut by the fixed buffer of format and
        // leave the JSON string unclosed.
        out += "{\"directory\":" + jsonString(s.directory) + ",";
        field("port", b.port);
        out += ",\"running\":" + std::string{s.running ? "true" : "false"} + ",";
        field("pid", b.pid), out += ",";
        field("started_at", b.startedAt), out += ",";
        field("uptime_seconds", s.uptimeSeconds()), out += ",";
        field("sessions_live", s.sessionsLive()), out += ",";
        field("sessions_max", b.maxActiveSessions), out += ",";
        out += format("\"received_per_second\":%.3f,\"forwarded_per_second\":%.3f,", r[i].received, r[i].forwarded);
        out += "\"datagrams\":{";
        field("received", b.datagramsReceived), out += ",";
        field("forwarded", b.datagramsForwarded), out += ",";
        field("answered", b.datagramsAnswered), out += "},\"dropped\":{";
        field("no_session", b.droppedNoSession), out += ",";
        field("over_long", b.droppedOverLong), out += ",";
        field("own_address", b.droppedOwnAddress), out += "},\"bytes\":{";
        field("received", b.bytesReceived), out += ",";
        field("forwarded", b.bytesForwarded), out += "},\"requests\":{";
        field("host", b.requestsHost), out += ",";
        field("join", b.requestsJoin), out += ",";
        field("rjoin", b.requestsRJoin), out += ",";
        field("rping", b.requestsPing), out += "},\"refusals\":{";
        field("maxcn", b.refusedMaxcn), out += ",";
        field("nokey", b.refusedNokey), out += ",";
        field("joins_ignored", b.joinsIgnored), out += "},\"errors\":{";
        field("receive", b.receiveErrors), out += ",";
        field("send", b.sendErrors), out += "},\"log\":{";
        field("lines", b.logLines), out += ",";
        field("console_dropped", b.consoleLinesDropped), out += "},";
        field("store_entries", b.storeEntries);
        out += "}";
    }
    return out + "]\n";
}

// Returns nothing for a good name. The permitted characters include no quote, backslash or line
// break, which is what lets prometheusOf put the region into a label without escaping. The lambda
// takes unsigned char because isalnum is undefined for negative values.
std::optional<failure> checkRegion(std::string_view region) {
    auto allowed = [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.'; };
    if (!region.empty() && std::all_of(region.begin(), region.end(), allowed)) return std::nullopt;
    // The rejected text may hold anything, so it is quoted and its control characters are escaped
    // before it reaches a terminal or log.
    return failure{"the region " + jsonString(region) +
                   " is not a region name: one or more letters, digits, '-', '_' or '.', as in a pool map"};
}

// Writes the host series first and then one family after another, each with the samples of all
// instances, because the text format wants the lines of a metric together. With no instances the
// host series and the family headers remain.
std::string prometheusOf(const std::vector<instanceStats>& all, const prometheusHost& host) {
    std::string out;
    // The region is checked before it gets here; the version is ours.
    std::string hostLabels = host.region.empty() ? "" : ",region=\"" + host.region + "\"";
    auto help = [&](const char* name, const char* type, const char* text) {
        out += format("# HELP %s %s\n# TYPE %s %s\n", name, text, name, type);
    };
    help("quon_relay_build_info", "gauge", "Version of quon-relay-stats, the reader that writes these series.");
    out += "quon_relay_build_info{version=\"" + host.version + "\"" + hostLabels + "} 1\n";
    help("quon_relay_stats_timestamp_seconds", "gauge",
         "When quon-relay-stats read the statistics, since the Unix epoch; old when its timer stopped.");
    // This series has no other label, so the leading comma of hostLabels is cut off: ,region="eu"
    // becomes {region="eu"}. Without a region the braces are left out as well.
    out += "quon_relay_stats_timestamp_seconds" + (host.region.empty() ? "" : "{" + hostLabels.substr(1) + "}") +
           format(" %.3f\n", host.readAt);
    // One family: HELP, TYPE, then a sample per instance (and per label value).
    auto family = [&](const char* name, const char* type, const char* text, const char* label,
                      std::vector<std::pair<const char*, std::function<double(const instanceStats&)>>> values) {
        help(name, type, text);
        for (const auto& s : all) {
            for (const auto& [labelValue, valueOf] : values) {
                // The region is added outside format, so its length cannot cause a cut inside a
                // label.
                out += format("%s{port=\"%" PRId64 "\"", name, s.block.port) + hostLabels;
                if (label != nullptr) out += format(",%s=\"%s\"", label, labelValue);
                // Seventeen significant digits bring out a double exactly, so counters up to 2^53
                // print as whole numbers without rounding, and 1.0 prints as 1.
                out += format("} %.17g\n", valueOf(s));
            }
        }
    };
    // Turns a pointer to a block field into a function that reads it, for signed and unsigned
    // fields alike. Values that come from a method or need a choice get their own lambda instead.
    auto of = [](auto member) {
        return [member](const instanceStats& s) { return static_cast<double>(s.block.*member); };
    };
    // A stopped instance reports 0 here and still has samples in the families below, with the last
    // values its file holds.
    family("quon_relay_up", "gauge", "Whether the quon-relay process that writes the statistics is running.", nullptr,
           {{"", [](const instanceStats& s) { return s.running ? 1.0 : 0.0; }}});
    family("quon_relay_start_time_seconds", "gauge", "Start time of the quon-relay process since the Unix epoch.",
           nullptr, {{"", of(&statsBlock::startedAt)}});
    family("quon_relay_sessions_live", "gauge", "Sessions whose host entry is live, as a host request would count them.",
           nullptr, {{"", [](const instanceStats& s) { return static_cast<double>(s.sessionsLive()); }}});
    family("quon_relay_sessions_max", "gauge", "Most sessions the instance holds at once.", nullptr,
           {{"", of(&statsBlock::maxActiveSessions)}});
    family("quon_relay_datagrams_received_total", "counter", "Datagrams received, also those dropped.", nullptr,
           {{"", of(&statsBlock::datagramsReceived)}});
    family("quon_relay_datagrams_forwarded_total", "counter", "Datagrams relayed to the partner.", nullptr,
           {{"", of(&statsBlock::datagramsForwarded)}});
    family("quon_relay_datagrams_answered_total", "counter", "Requests answered by the server.", nullptr,
           {{"", of(&statsBlock::datagramsAnswered)}});
    // One sample per reason, so that a sum over the label gives all drops; the refusals further
    // down are split in the same way.
    family("quon_relay_datagrams_dropped_total", "counter", "Datagrams dropped without an answer, by reason.", "reason",
           {{"no_session", of(&statsBlock::droppedNoSession)},
            {"over_long", of(&statsBlock::droppedOverLong)},
            {"own_address", of(&statsBlock::droppedOwnAddress)}});
    family("quon_relay_received_bytes_total", "counter", "Bytes of the datagrams handled.", nullptr,
           {{"", of(&statsBlock::bytesReceived)}});
    family("quon_relay_forwarded_bytes_total", "counter", "Bytes relayed to partners.", nullptr,
           {{"", of(&statsBlock::bytesForwarded)}});
    family("quon_relay_requests_total", "counter", "Requests by kind.", "kind",
           {{"host", of(&statsBlock::requestsHost)},
            {"join", of(&statsBlock::requestsJoin)},
            {"rjoin", of(&statsBlock::requestsRJoin)},
            {"rping", of(&statsBlock::requestsPing)}});
    family("quon_relay_refusals_total", "counter",
           "Refused requests: MAXCN (sessions full), NOKEY (no such code), ignored (a join from a live guest or the "
           "host, unanswered).",
           "reason",
           {{"maxcn", of(&statsBlock::refusedMaxcn)},
            {"nokey", of(&statsBlock::refusedNokey)},
            {"ignored", of(&statsBlock::joinsIgnored)}});
    family("quon_relay_receive_errors_total", "counter", "Failed receives other than over-long datagrams.", nullptr,
           {{"", of(&statsBlock::receiveErrors)}});
    family("quon_relay_send_errors_total", "counter", "Failed sends.", nullptr, {{"", of(&statsBlock::sendErrors)}});
    family("quon_relay_log_lines_total", "counter", "Event-log lines written.", nullptr,
           {{"", of(&statsBlock::logLines)}});
    family("quon_relay_console_lines_dropped_total", "counter",
           "Event-log lines standard output could not take at once (relay.log has them).", nullptr,
           {{"", of(&statsBlock::consoleLinesDropped)}});
    family("quon_relay_store_entries", "gauge", "Entries held in the session store.", nullptr,
           {{"", of(&statsBlock::storeEntries)}});
    return out;
}

// Writes the text to a new file in the same directory and renames it over path. The rename
// replaces the old file in one step, so a reader finds the old text or the new one, never half of
// it; across file systems it would fail.
std::optional<failure> replaceFile(const std::string& path, const std::string& text) {
    // The temporary name does not end in .prom, so the textfile collector skips it.
    std::string temporary = path + ".XXXXXX";
    // Replaces the six X in place, so temporary holds the real name from here on for the messages,
    // the rename and the unlink.
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return failure{systemError("create " + temporary)};
    std::size_t written = 0;
    // mkostemp creates the file for its owner alone; the wider mode lets a collector under another
    // user read it.
    bool ok = ::fchmod(fd, 0644) == 0;
    // write may take only part of the text, so it goes on from what was accepted. An interrupted
    // call is repeated, and one that accepts nothing ends the loop as a failure instead of
    // spinning.
    while (ok && written < text.size()) {
        auto n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) written += static_cast<std::size_t>(n);
    }
    auto why = ok ? std::string{} : systemError("write " + temporary);
    // Closed in every case, but its error is reported only if nothing failed before, so the first
    // cause is kept. Some file systems report a failed write only here, hence the check before the
    // rename.
    if (::close(fd) != 0 && ok) {
        ok = false;
        why = systemError("close " + temporary);
    }
    if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
        ok = false;
        why = systemError("rename " + temporary + " to " + path);
    }
    // After any failure the temporary file is removed and path still has its former content.
    if (!ok) {
        ::unlink(temporary.c_str());
        return failure{why};
    }
    return std::nullopt;
}

}  // namespace quon
