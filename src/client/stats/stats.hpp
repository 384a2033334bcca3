#pragma once
// The statistics history: a bounded list of metrics snapshots, each stamped with the
// wall-clock second it was taken, kept in "nolt_stats.json" in the data directory.
// A running client rewrites the file after every collection; `nolt status` reads it
// from another process.
#include "client/metrics/snapshot.hpp"
#include "common/result.hpp"
#include "platform/folder.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>

namespace nolt::stats {

inline constexpr const char* kStatsFileName = "nolt_stats.json";
inline constexpr std::uint64_t kDefaultHistorySize = 120;
inline constexpr std::uint64_t kCollectionIntervalSecs = 180;
// The most the history file may hold: 16 MiB, where the default 120 entries take about
// 400 KiB. A larger file is refused unread, as a damaged one is.
inline constexpr std::size_t kStatsFileMaxBytes = std::size_t{16} << 20;
// The most one entry takes in the written form, every number at its longest (a test renders
// that entry), and the most the rest of the file takes.
inline constexpr std::size_t kStatsEntryMaxBytes = std::size_t{4} << 10;
inline constexpr std::size_t kStatsFrameMaxBytes = std::size_t{1} << 10;
// The most entries a history keeps, whatever max_size the file asks for: as many as the
// file's cap holds at their largest, so a history nolt saves is always one it reads back.
inline constexpr std::uint64_t kStatsMaxEntries = (kStatsFileMaxBytes - kStatsFrameMaxBytes) / kStatsEntryMaxBytes;

struct StatsEntry {
    std::uint64_t timestamp_secs = 0;  // Unix seconds, 0 before the epoch
    metrics::MetricsSnapshot snapshot;

    // Stamped with the current wall-clock time.
    static StatsEntry make(metrics::MetricsSnapshot snapshot);
    bool operator==(const StatsEntry&) const = default;
};

struct StatsHistory {
    std::deque<StatsEntry> entries;  // oldest first
    std::uint64_t max_size = kDefaultHistorySize;
    std::uint64_t collection_interval_secs = kCollectionIntervalSecs;

    static StatsHistory with_max_size(std::uint64_t max_size);
    // max_size 120, interval 180, no entries.
    static StatsHistory defaults() { return with_max_size(kDefaultHistorySize); }

    // Drops the oldest entry (one) when the history already holds max_size or more,
    // then appends.
    void add_entry(StatsEntry entry);
    bool operator==(const StatsHistory&) const = default;
};

// directory / "nolt_stats.json"
std::filesystem::path stats_file_path(const std::filesystem::path& directory);

// Pretty JSON, two-space indent, keys in field order, no trailing newline.
std::string stats_history_to_json(const StatsHistory& history);
// max_size as read is clamped to kStatsMaxEntries, and the oldest entries beyond it are
// dropped, so the next save fits the file's cap whatever the file asked for.
Result<StatsHistory> stats_history_from_json(std::string_view text);

// Missing file: the default history, nothing logged. Otherwise reads and parses
// the file (INFO "Loaded {} stats entries from {}"); errors carry the system's or the
// JSON reader's message. In a folder held open, a link at the file's name is not followed
// but fails the read.
Result<StatsHistory> load_stats_history(const platform::Folder& directory);
// The same in the folder at `directory`, opened following links; a missing folder holds
// no history.
Result<StatsHistory> load_stats_history(const std::filesystem::path& directory);
// Replaces the file through a temporary file and a rename, so a reader never sees a
// half-written history; a link at its name is replaced, never followed.
Status save_stats_history(const StatsHistory& history, const platform::Folder& directory);
// The same in the folder at `directory`, opened following links and made if needed.
Status save_stats_history(const StatsHistory& history, const std::filesystem::path& directory);

}  // namespace nolt::stats
