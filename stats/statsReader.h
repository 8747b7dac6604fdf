#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quon/result.h"
#include "relay/statsLayout.h"

namespace quon {

// Where the packaged unit keeps each instance: LogsDirectory=quon-relay/PORT.
inline constexpr const char* defaultInstancesDirectory = "/var/log/quon-relay";

// One reading of one instance's relay.stats.
struct instanceStats {
    std::string directory;
    statsBlock block;
    std::int64_t monotonicNow;  // CLOCK_MONOTONIC_COARSE ns at the reading, as the server reads it
    std::int64_t wallNow;       // Unix seconds at the reading
    bool running;               // the writing server still holds the file's lock

    std::int64_t sessionsLive() const { return running ? liveSessions(block, monotonicNow) : 0; }
    // Saturates rather than overflows: the start time comes from a file.
    std::int64_t uptimeSeconds() const {
        std::int64_t uptime;
        if (__builtin_sub_overflow(wallNow, block.startedAt, &uptime)) return block.startedAt < 0 ? INT64_MAX : INT64_MIN;
        return uptime;
    }
    std::uint64_t refusals() const { return block.refusedMaxcn + block.refusedNokey; }
    std::uint64_t errors() const { return block.receiveErrors + block.sendErrors; }
};

// Reads DIRECTORY/relay.stats, each word loaded whole while the server may be
// writing it, without blocking and without following a link. Fails with a
// message for a directory without the file, for a file of another kind or
// version, and for one whose start time no server could have written.
result<instanceStats> readInstance(const std::string& directory);

// The directories under `base` that hold a relay.stats, by port.
std::vector<std::string> instanceDirectories(const std::string& base);

// Datagrams per second: over the interval since `earlier` when it is a
// reading of the same run of the same instance, else since the start.
struct rates {
    double received, forwarded;
};
rates ratesOf(const instanceStats& now, const instanceStats* earlier);

std::string tableHeader();
std::string tableLine(const instanceStats& stats, const rates& r);
// One JSON array on one line.
std::string jsonOf(const std::vector<instanceStats>& all, const std::vector<rates>& r);
// What the host's series share: the reader's version for quon_relay_build_info,
// the host's region (empty: no region label) and when the files were read.
struct prometheusHost {
    std::string version;
    std::string region;
    double readAt = 0;  // Unix seconds
};
// A region becomes a label value on every series: the names a pool map allows
// (letters, digits, '-', '_', '.'), so that the two agree and need no escaping.
std::optional<failure> checkRegion(std::string_view region);
// The Prometheus text exposition format, every family once with HELP and TYPE.
// Each instance's series has a port label; quon_relay_build_info and
// quon_relay_stats_timestamp_seconds, one each, are the host's.
std::string prometheusOf(const std::vector<instanceStats>& all, const prometheusHost& host = {});

// Writes `text` to `path` through a temporary file in the same directory and
// a rename, so a scraper never sees half of it.
std::optional<failure> replaceFile(const std::string& path, const std::string& text);

}  // namespace quon
