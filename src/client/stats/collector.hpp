#pragma once
// The statistics store of a run: the history loaded from the data directory and the
// task that adds a registry snapshot to it every 180 s and saves the file.
#include "client/stats/stats.hpp"
#include "common/async.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

namespace nolt::stats {

// The history behind one lock; the collector holds it across the append and the save.
struct SharedHistory {
    std::mutex mu;
    StatsHistory history;
};

struct StatsCollector {
    // Where the history is saved; none when the data directory could not be opened (every
    // save then fails and says so).
    std::shared_ptr<const platform::Folder> data_dir;
    std::shared_ptr<SharedHistory> history;
    std::uint64_t interval_secs = kCollectionIntervalSecs;
    bool persist = true;
};

// Loads the history of the data directory held open; an unreadable file starts an empty
// history (kept aside when it is a file or a link). Never fails.
std::shared_ptr<StatsCollector> open_stats_store(std::shared_ptr<const platform::Folder> directory);
// The same for the folder at `directory` (the default data directory when none is given),
// opened following links and made when missing.
std::shared_ptr<StatsCollector> open_stats_store(std::optional<std::filesystem::path> directory);

// One collection: snapshot the global registry (skipped when there is none), append,
// save when persisting. Blocking: the save writes the file.
void collect_stats_once(const platform::Folder* data_dir, SharedHistory& history, bool persist);

// One last collection as a run stops cleanly: without it the traffic since the last
// period's entry would go with the process. The collection runs on `blocking`.
awaitable<void> collect_final_stats(std::shared_ptr<StatsCollector> store, asio::thread_pool& blocking);

// Starts the collector on `io`; each collection runs on `blocking`. The first runs at
// once, then every interval with missed ticks skipped. The task runs until the
// process (or the io context) ends. `period` overrides interval_secs for tests.
void spawn_stats_collector(const std::shared_ptr<StatsCollector>& store, Executor io, asio::thread_pool& blocking,
                           std::optional<std::chrono::steady_clock::duration> period = std::nullopt);

}  // namespace nolt::stats
