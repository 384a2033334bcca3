/*
 * Keeps a bounded history of time-stamped metrics snapshots and moves it to and from one JSON
 * file. Loading reads the file up to a byte cap, parses it, then clamps and trims the result;
 * saving renders the whole history and replaces the file in one step. The overloads that take a
 * path only open the folder, then hand over to the ones that take an open folder. A missing folder
 * or file loads as the default history, while other failures come back as errors whose context
 * names the path.
 */
#include "client/stats/stats.hpp"

#include "client/stats/stats_record.hpp"
#include "common/log.hpp"

#include "platform/file.hpp"
#include "common/untrusted.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

namespace nolt::stats {

NOLT_LOG_TARGET("nolt::stats");

StatsEntry StatsEntry::make(metrics::MetricsSnapshot snapshot) {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 gives a negative count, which the cast alone would turn into a huge
    // one: -1 would become 18446744073709551615. Such a time is stored as 0.
    return StatsEntry{secs < 0 ? 0 : static_cast<std::uint64_t>(secs), std::move(snapshot)};
}

StatsHistory StatsHistory::with_max_size(std::uint64_t max_size) {
    StatsHistory h;
    h.max_size = max_size;
    h.collection_interval_secs = kCollectionIntervalSecs;
    return h;
}

void StatsHistory::add_entry(StatsEntry entry) {
    // One entry at most leaves per call, so a full history of 120 stays at 120. The empty check
    // covers a max_size of 0, where pop_front on an empty deque would be undefined; such a history
    // holds one entry after its first add.
    if (entries.size() >= max_size && !entries.empty()) entries.pop_front();
    entries.push_back(std::move(entry));
}

std::filesystem::path stats_file_path(const std::filesystem::path& directory) { return directory / kStatsFileName; }

std::string stats_history_to_json(const StatsHistory& history) { return record::to_json_pretty(history, 2); }

Result<StatsHistory> stats_history_from_json(std::string_view text) {
    auto parsed = record::from_json<StatsHistory>(text);
    if (!parsed) return parsed;
    // A reference into the result, so the changes below reach the caller. The cap is (16777216 -
    // 1024) / 4096 = 4095 entries: a file that asks for 10000 and holds 5000 loses its oldest 905.
    StatsHistory& history = *parsed;
    // A compact file just under the cap, or a max_size beyond what any file holds, would be
    // saved larger than the cap and then refused.
    history.max_size = std::min(history.max_size, kStatsMaxEntries);
    while (history.entries.size() > history.max_size) history.entries.pop_front();
    return parsed;
}

namespace {

Error system_error(std::error_code code) { return Error(code.message()); }

}  // namespace

Result<StatsHistory> load_stats_history(const platform::Folder& directory) {
    const auto path = stats_file_path(directory.path());
    // A failing read (a directory in the file's place, a link, an I/O error) reports the
    // system's reason instead of looking like an empty file.
    auto text = file::read_utf8_no_follow(directory, kStatsFileName, kStatsFileMaxBytes);
    if (!text) {
        // Absence is the one read failure that counts as an empty history; the rest are reported,
        // so a file that exists but cannot be read is not taken for a first run.
        if (file::is_not_found(text.error())) return StatsHistory::defaults();
        return fail(Error(file::read_error_message(text.error(), kStatsFileMaxBytes, "a statistics history"))
                        .context(fmt::format("Failed to read {}", untrusted_path(path))));
    }
    auto parsed = stats_history_from_json(*text);
    if (!parsed) return fail(std::move(parsed).error().context(fmt::format("Failed to parse {}", untrusted_path(path))));
    StatsHistory history = std::move(parsed).value();
    NOLT_INFO("Loaded {} stats entries from {}", history.entries.size(), untrusted_path(path));
    return history;
}

Result<StatsHistory> load_stats_history(const std::filesystem::path& directory) {
    // The last argument is false here and true when saving: loading must not create the folder.
    auto folder = platform::Folder::open(directory, platform::Folder::Links::Follow, false);
    if (!folder) {
        if (folder.error().error.code == platform::kErrorFileNotFound) return StatsHistory::defaults();
        return fail(Error(folder.error().text())
                        .context(fmt::format("Failed to read {}", untrusted_path(stats_file_path(directory)))));
    }
    return load_stats_history(*folder);
}

Status save_stats_history(const StatsHistory& history, const platform::Folder& directory) {
    const auto path = stats_file_path(directory.path());
    // Rendered in full before the file is touched.
    const std::string text = stats_history_to_json(history);
    // Replaced atomically, so a reader in another process sees either the previous
    // history or the new one, never a torn file, and a crash mid-write leaves the
    // previous history in place.
    auto written = file::replace(directory, kStatsFileName, text);
    if (!written) {
        const auto& e = written.error();
        // The message names the step that failed, so a failed rename is not reported as a failed
        // write.
        const char* step = e.step == file::WriteStep::Open    ? "Failed to open"
                           : e.step == file::WriteStep::Replace ? "Failed to replace"
                                                                : "Failed to write";
        return fail(system_error(e.code).context(fmt::format("{} {}", step, untrusted_path(path))));
    }
    NOLT_DEBUG("Stats saved to {}", untrusted_path(path));
    return {};
}

Status save_stats_history(const StatsHistory& history, const std::filesystem::path& directory) {
    auto folder = platform::Folder::open(directory, platform::Folder::Links::Follow, true);
    if (!folder) {
        return fail(make_error("{}: {}", untrusted_path(folder.error().at), folder.error().text())
                        .context(fmt::format("Failed to create {}", untrusted_path(directory))));
    }
    return save_stats_history(history, *folder);
}

}  // namespace nolt::stats
