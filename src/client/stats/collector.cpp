#include "client/stats/collector.hpp"

#include "client/config/data_dir.hpp"
#include "common/log.hpp"
#include "client/metrics/registry.hpp"
#include "common/time.hpp"
#include "common/untrusted.hpp"
#include "platform/file.hpp"

#include <boost/asio/steady_timer.hpp>

namespace nolt::stats {

NOLT_LOG_TARGET("nolt::stats");

namespace {

// Left in place, the file would be replaced by the first save, and the whole history
// with it. A folder in its place is never replaced and stays where it is; a link is moved
// aside as itself, never followed.
void keep_unreadable_history(const platform::Folder& dir, const Error& why) {
    if (const auto kind = dir.kind_of(kStatsFileName); kind && *kind == platform::EntryKind::Folder) {
        NOLT_WARN("Could not load stats history ({}); starting an empty history", untrusted(why.one_line(), kUntrustedLineBytes));
        return;
    }
    auto kept = file::keep_aside(dir, kStatsFileName, UtcTime::now().secs);
    if (kept) {
        NOLT_WARN("Could not load stats history ({}); kept the file as {} and started an empty history",
                  untrusted(why.one_line(), kUntrustedLineBytes), untrusted_path(dir.path() / *kept));
        return;
    }
    NOLT_WARN("Could not load stats history ({}); could not keep the file aside ({}), so the next save replaces it",
              untrusted(why.one_line(), kUntrustedLineBytes), file::error_text(kept.error()));
}

}  // namespace

std::shared_ptr<StatsCollector> open_stats_store(std::shared_ptr<const platform::Folder> directory) {
    auto shared = std::make_shared<SharedHistory>();
    shared->history = StatsHistory::defaults();
    if (directory) {
        auto loaded = load_stats_history(*directory);
        if (loaded) {
            NOLT_INFO("Loaded {} historical stats entries", loaded->entries.size());
            shared->history = std::move(loaded).value();
        } else {
            keep_unreadable_history(*directory, loaded.error());
        }
    }
    return std::make_shared<StatsCollector>(
        StatsCollector{std::move(directory), std::move(shared), kCollectionIntervalSecs, true});
}

std::shared_ptr<StatsCollector> open_stats_store(std::optional<std::filesystem::path> directory) {
    const std::filesystem::path dir = directory ? *directory : client::default_data_dir();
    auto opened = platform::Folder::open(dir, platform::Folder::Links::Follow, true);
    if (!opened) {
        NOLT_WARN("Could not open the data directory {} ({}: {}); the stats history is not kept",
                  untrusted_path(dir), untrusted_path(opened.error().at), opened.error().text());
        return open_stats_store(std::shared_ptr<const platform::Folder>());
    }
    return open_stats_store(std::make_shared<const platform::Folder>(std::move(opened).value()));
}

void collect_stats_once(const platform::Folder* data_dir, SharedHistory& shared, bool persist) {
    auto registry = metrics::global_metrics();
    if (!registry) return;
    StatsEntry entry = StatsEntry::make(metrics::snapshot_metrics(*registry));
    {
        std::lock_guard lock(shared.mu);
        shared.history.add_entry(std::move(entry));
        if (persist && data_dir) {
            const Status saved = save_stats_history(shared.history, *data_dir);
            if (!saved) NOLT_WARN("Failed to save stats: {}", saved.error().one_line());
        }
    }
    NOLT_DEBUG("Stats collected and stored");
}

awaitable<void> collect_final_stats(std::shared_ptr<StatsCollector> store, asio::thread_pool& blocking) {
    co_await run_blocking(blocking,
                          [&store] { collect_stats_once(store->data_dir.get(), *store->history, store->persist); });
}

namespace {

awaitable<void> stats_collector(std::shared_ptr<const platform::Folder> data_dir, std::shared_ptr<SharedHistory> history,
                                bool persist,
                                std::chrono::steady_clock::duration period, asio::thread_pool& blocking) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point due = start;
    for (;;) {
        timer.expires_at(due);
        co_await timer.async_wait(use_awaitable);
        co_await run_blocking(blocking, [&] { collect_stats_once(data_dir.get(), *history, persist); });
        // Ticks missed while the cycle ran are skipped: the next one is the next whole
        // period after now, counted from the start.
        const auto now = std::chrono::steady_clock::now();
        const auto periods = (now - start) / period + 1;
        due = start + periods * period;
    }
}

}  // namespace

void spawn_stats_collector(const std::shared_ptr<StatsCollector>& store, Executor io, asio::thread_pool& blocking,
                           std::optional<std::chrono::steady_clock::duration> period) {
    auto p = period ? *period : std::chrono::steady_clock::duration(std::chrono::seconds(store->interval_secs));
    if (p <= std::chrono::steady_clock::duration::zero()) p = std::chrono::seconds(1);
    nolt::spawn(io, stats_collector(store->data_dir, store->history, store->persist, p, blocking), "stats collector");
}

}  // namespace nolt::stats
